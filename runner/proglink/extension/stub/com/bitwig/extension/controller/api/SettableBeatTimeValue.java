package com.bitwig.extension.controller.api;

public interface SettableBeatTimeValue extends BeatTimeValue {
  void set(double beats);
}
