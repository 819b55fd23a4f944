package com.bitwig.extension.controller.api;

import com.bitwig.extension.callback.IntegerValueChangedCallback;

public interface IntegerValue extends Value {
  int get();
  void addValueObserver(IntegerValueChangedCallback callback);
}
