package com.bitwig.extension.controller;

import com.bitwig.extension.controller.api.ControllerHost;

public abstract class ControllerExtension {
  private final ControllerExtensionDefinition definition;
  private final ControllerHost host;

  protected ControllerExtension(ControllerExtensionDefinition definition, ControllerHost host) {
    this.definition = definition;
    this.host = host;
  }

  public ControllerExtensionDefinition getExtensionDefinition() { return definition; }
  public ControllerHost getHost() { return host; }

  public abstract void init();
  public abstract void exit();
  public abstract void flush();
}
