package com.bitwig.extension.controller.api;

public interface SourceSelector {
  BooleanValue hasAudioInputSelected();
}
