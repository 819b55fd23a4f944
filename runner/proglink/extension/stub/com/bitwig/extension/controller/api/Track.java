package com.bitwig.extension.controller.api;

import com.bitwig.extension.callback.IntegerValueChangedCallback;

public interface Track {
  BooleanValue exists();
  SettableStringValue name();
  StringValue trackType();
  SettableBooleanValue arm();
  SourceSelector sourceSelector();
  void deleteObject();
  void addVuMeterObserver(int range, int channel, boolean peak, IntegerValueChangedCallback callback);
}
