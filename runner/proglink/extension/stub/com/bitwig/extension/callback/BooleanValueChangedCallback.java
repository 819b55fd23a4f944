package com.bitwig.extension.callback;

@FunctionalInterface
public interface BooleanValueChangedCallback {
  void valueChanged(boolean newValue);
}
