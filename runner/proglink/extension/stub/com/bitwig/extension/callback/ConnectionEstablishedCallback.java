package com.bitwig.extension.callback;

@FunctionalInterface
public interface ConnectionEstablishedCallback {
  void connectionEstablished(com.bitwig.extension.controller.api.RemoteConnection connection);
}
