package com.bitwig.extension.controller.api;

public interface TimeSignatureValue extends Value {
  SettableIntegerValue numerator();
  SettableIntegerValue denominator();
}
