package com.bitwig.extension.callback;

@FunctionalInterface
public interface IntegerValueChangedCallback {
  void valueChanged(int newValue);
}
