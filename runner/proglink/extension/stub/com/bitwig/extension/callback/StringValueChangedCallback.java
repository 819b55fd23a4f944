package com.bitwig.extension.callback;

@FunctionalInterface
public interface StringValueChangedCallback {
  void valueChanged(String newValue);
}
