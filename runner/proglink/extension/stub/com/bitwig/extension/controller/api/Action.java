package com.bitwig.extension.controller.api;

public interface Action {
  void invoke();
}
