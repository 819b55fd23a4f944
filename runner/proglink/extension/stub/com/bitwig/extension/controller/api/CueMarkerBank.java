package com.bitwig.extension.controller.api;

public interface CueMarkerBank {
  CueMarker getItemAt(int index);
}
