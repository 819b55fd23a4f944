package com.bitwig.extension.controller.api;

import com.bitwig.extension.callback.DoubleValueChangedCallback;

public interface BeatTimeValue extends Value {
  double get();
  void addValueObserver(DoubleValueChangedCallback callback);
}
