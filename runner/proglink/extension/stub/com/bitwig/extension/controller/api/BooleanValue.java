package com.bitwig.extension.controller.api;

import com.bitwig.extension.callback.BooleanValueChangedCallback;

public interface BooleanValue extends Value {
  boolean get();
  void addValueObserver(BooleanValueChangedCallback callback);
}
