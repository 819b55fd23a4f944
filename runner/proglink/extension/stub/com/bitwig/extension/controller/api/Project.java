package com.bitwig.extension.controller.api;

public interface Project {
  BooleanValue isModified();
}
