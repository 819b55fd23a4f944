package com.bitwig.extension.controller.api;

import com.bitwig.extension.callback.DataReceivedCallback;
import com.bitwig.extension.callback.NoArgsCallback;
import java.io.IOException;

public interface RemoteConnection {
  void setReceiveCallback(DataReceivedCallback callback);
  void setDisconnectCallback(NoArgsCallback callback);
  void send(byte[] data) throws IOException;
  void disconnect();
}
