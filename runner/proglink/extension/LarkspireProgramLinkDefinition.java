// The definition the music program reads from the archive's service entry: names, version,
// the fixed id and the interface version the extension needs. No MIDI ports.
import com.bitwig.extension.api.PlatformType;
import com.bitwig.extension.controller.AutoDetectionMidiPortNamesList;
import com.bitwig.extension.controller.ControllerExtension;
import com.bitwig.extension.controller.ControllerExtensionDefinition;
import com.bitwig.extension.controller.api.ControllerHost;
import java.util.UUID;

public class LarkspireProgramLinkDefinition extends ControllerExtensionDefinition {
  // Fixed once: the program keeps the user's controller entry under this id across updates.
  private static final UUID ID = UUID.fromString("e2a42c7f-7bf9-4ac6-afb7-fc3318a7aec9");

  public LarkspireProgramLinkDefinition() {}

  @Override public String getName() { return "Program link"; }
  @Override public String getAuthor() { return "Larkspire"; }
  @Override public String getVersion() { return LarkspireProgramLink.VERSION; }
  @Override public UUID getId() { return ID; }
  @Override public String getHardwareVendor() { return "Larkspire"; }
  @Override public String getHardwareModel() { return "Program link"; }
  @Override public int getRequiredAPIVersion() { return LarkspireProgramLink.API; }
  @Override public int getNumMidiInPorts() { return 0; }
  @Override public int getNumMidiOutPorts() { return 0; }

  @Override
  public void listAutoDetectionMidiPortNames(AutoDetectionMidiPortNamesList list, PlatformType platformType) {}

  @Override
  public ControllerExtension createInstance(ControllerHost host) {
    return new LarkspireProgramLink(this, host);
  }
}
