package com.bitwig.extension.controller.api;

public interface Application {
  StringValue projectName();
  BooleanValue hasActiveEngine();
  void activateEngine();
  void createAudioTrack(int position);
  Action getAction(String id);
}
