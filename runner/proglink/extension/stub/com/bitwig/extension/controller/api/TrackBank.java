package com.bitwig.extension.controller.api;

public interface TrackBank {
  Track getItemAt(int index);
}
