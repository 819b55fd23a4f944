// A minimal check recorder for the Java test programs run by CTest: each failed check prints
// its case and values; `exit` ends the program with 1 when any failed.
import java.util.Objects;

public final class Check {
  private static int failed;
  private static String current = "";

  private Check() {}

  public static void begin(String name) {
    current = name;
    System.out.println("[case] " + name);
  }

  public static void eq(String what, Object want, Object got) {
    if (Objects.equals(want, got)) return;
    failed++;
    System.out.println("FAIL " + current + ": " + what + "\n  want: " + want + "\n  got:  " + got);
  }

  public static void that(String what, boolean ok) {
    if (ok) return;
    failed++;
    System.out.println("FAIL " + current + ": " + what);
  }

  public static void fail(String what, Throwable t) {
    failed++;
    System.out.println("FAIL " + current + ": " + what + ": " + t);
    t.printStackTrace(System.out);
  }

  public static void exit() {
    System.out.println(failed == 0 ? "all checks passed" : failed + " check(s) failed");
    System.exit(failed == 0 ? 0 : 1);
  }
}
