package com.bitwig.extension.controller.api;

public interface Transport {
  SettableBooleanValue isPlaying();
  void play();
  void stop();
  void setPosition(double beats);
  SettableBeatTimeValue playStartPosition();
  SettableBeatTimeValue playPosition();
  SettableBooleanValue isArrangerRecordEnabled();
  SettableBooleanValue isArrangerLoopEnabled();
  SettableBooleanValue isPunchInEnabled();
  SettableBooleanValue isPunchOutEnabled();
  void addCueMarkerAtPlaybackPosition();
  TimeSignatureValue timeSignature();
}
