package com.bitwig.extension.callback;

@FunctionalInterface
public interface DoubleValueChangedCallback {
  void valueChanged(double newValue);
}
