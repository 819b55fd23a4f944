// The hermetic folder of a Java test program: CTest sets LK_JAVA_TEST_ROOT and points HOME and
// XDG_STATE_HOME inside it; `reset` empties it and creates HOME, so every run starts clean.
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Comparator;
import java.util.stream.Stream;

public final class TestRoot {
  private TestRoot() {}

  public static void reset() throws IOException {
    String root = System.getenv("LK_JAVA_TEST_ROOT");
    String home = System.getenv("HOME");
    String state = System.getenv("XDG_STATE_HOME");
    if (root == null || home == null || state == null || !home.startsWith(root + "/") || !state.startsWith(root + "/"))
      throw new IllegalStateException("run under CTest: LK_JAVA_TEST_ROOT with HOME and XDG_STATE_HOME inside it");
    wipe(Paths.get(root));
    Files.createDirectories(Paths.get(home));
  }

  // Removes a file or a folder with everything in it (links are removed, not followed).
  public static void wipe(Path p) throws IOException {
    if (!Files.exists(p, LinkOption.NOFOLLOW_LINKS)) return;
    try (Stream<Path> s = Files.walk(p)) {
      for (Path x : (Iterable<Path>) s.sorted(Comparator.reverseOrder())::iterator) Files.delete(x);
    }
  }
}
