package com.bitwig.extension.callback;

@FunctionalInterface
public interface NoArgsCallback {
  void call();
}
