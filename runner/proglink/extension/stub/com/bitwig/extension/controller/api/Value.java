package com.bitwig.extension.controller.api;

public interface Value {
  void markInterested();
}
