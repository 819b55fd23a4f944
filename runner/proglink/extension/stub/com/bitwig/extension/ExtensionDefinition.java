// Compile-only stand-in for the music program's extension interface (API 25): the types and
// calls the Larkspire extension uses, written from the interface's public documentation. It is
// never packed into the extension's archive; the real program supplies these classes.
package com.bitwig.extension;

import java.util.UUID;

public abstract class ExtensionDefinition {
  public abstract String getName();
  public abstract String getAuthor();
  public abstract String getVersion();
  public abstract UUID getId();
  public abstract int getRequiredAPIVersion();
}
