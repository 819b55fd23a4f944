package com.bitwig.extension.controller.api;

public interface CueMarker {
  BooleanValue exists();
  SettableStringValue name();
  BeatTimeValue position();
}
