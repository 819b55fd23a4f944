package com.bitwig.extension.callback;

@FunctionalInterface
public interface DataReceivedCallback {
  void dataReceived(byte[] data);
}
