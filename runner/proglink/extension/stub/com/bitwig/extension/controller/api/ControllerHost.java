package com.bitwig.extension.controller.api;

import com.bitwig.extension.callback.ConnectionEstablishedCallback;

public interface ControllerHost {
  void scheduleTask(Runnable callback, long timeInMs);
  void connectToRemoteHost(String host, int port, ConnectionEstablishedCallback callback);
  Application createApplication();
  Project getProject();
  TrackBank createMainTrackBank(int numTracks, int numSends, int numScenes);
  Transport createTransport();
  Arranger createArranger();
}
