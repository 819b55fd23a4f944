// The extension's definition, start-up, log, connection ticks and link replies, driven in the
// fake host on its test clock with a Java peer for frames and MACs.
//   java ExtensionLinkTest <archive> <link_labels.txt>     (HOME and XDG_STATE_HOME set, absolute)
//   java ExtensionLinkTest --init-only <archive>           (the child run of the folder cases)
import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;

public final class ExtensionLinkTest {
  static Path archive;
  static Path labels;
  static Path STATE;
  static final byte[] KEY = new byte[32];

  static {
    for (int i = 0; i < 32; i++) KEY[i] = (byte) (i * 7 + 3);
  }


  static FakeBitwigHost freshHost() throws Exception {
    TestRoot.wipe(STATE);
    return new FakeBitwigHost(archive, false);
  }

  static String log(Path state) throws IOException {
    Path f = state.resolve("program-link.log");
    return Files.exists(f) ? Files.readString(f, StandardCharsets.UTF_8) : "";
  }

  static List<String> logLines(Path state) throws IOException {
    List<String> out = new ArrayList<>();
    for (String l : log(state).split("\n")) {
      int sp = l.indexOf(' ');
      if (sp > 0) out.add(l.substring(sp + 1));
    }
    return out;
  }

  public static void main(String[] args) throws Exception {
    if (args[0].equals("--init-only")) {
      FakeBitwigHost h = new FakeBitwigHost(Paths.get(args[1]), false);
      h.init();
      System.exit(h.failures.isEmpty() ? 0 : 3);
    }
    STATE = Paths.get(System.getenv("XDG_STATE_HOME"), "larkspire");
    TestRoot.reset();
    archive = Paths.get(args[0]);
    labels = Paths.get(args[1]);
    Case[] cases = {ExtensionLinkTest::definition, ExtensionLinkTest::initAndStateFolder, ExtensionLinkTest::logTruncation,
        ExtensionLinkTest::badPortFilesGiveNoRequest, ExtensionLinkTest::incompleteConnectionsBackOff,
        ExtensionLinkTest::linkReplies, ExtensionLinkTest::replayedCountersDropTheSession,
        ExtensionLinkTest::droppedMessages};
    for (Case c : cases) {
      try {
        c.run();
      } catch (Throwable t) {
        Check.fail("threw", t);
      }
    }
    Check.exit();
  }

  interface Case {
    void run() throws Exception;
  }

  static void definition() throws Exception {
    Check.begin("definition");
    FakeBitwigHost h = freshHost();
    var d = h.definition;
    Check.eq("name", "Program link", d.getName());
    Check.eq("author", "Larkspire", d.getAuthor());
    Check.eq("version", "2.5", d.getVersion());
    Check.eq("id", "e2a42c7f-7bf9-4ac6-afb7-fc3318a7aec9", d.getId().toString());
    Check.eq("vendor", "Larkspire", d.getHardwareVendor());
    Check.eq("model", "Program link", d.getHardwareModel());
    Check.eq("api", 25, d.getRequiredAPIVersion());
    Check.eq("midi in", 0, d.getNumMidiInPorts());
    Check.eq("midi out", 0, d.getNumMidiOutPorts());
    var list = new com.bitwig.extension.controller.AutoDetectionMidiPortNamesList();
    d.listAutoDetectionMidiPortNames(list, com.bitwig.extension.api.PlatformType.LINUX);
    Check.eq("auto-detection names", 0, list.getCount());
  }

  // The folder is the runner's data folder: $XDG_STATE_HOME/larkspire when that is absolute,
  // else <home>/.local/state/larkspire with home = $HOME when absolute, else user.home.
  static void initAndStateFolder() throws Exception {
    Check.begin("init and the state folder");
    FakeBitwigHost h = freshHost();
    h.init();
    Check.eq("init log", List.of("init (Program link 2.5, state " + STATE + ")"), logLines(STATE));
    Check.eq("folder mode", "rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(STATE)));
    Check.eq("failures", List.of(), h.failures);

    Path root = Files.createTempDirectory(Paths.get(System.getenv("HOME")), "env");
    Path home = root.resolve("home");
    Files.createDirectories(home);
    Path userHome = root.resolve("user.home");
    Files.createDirectories(userHome);
    // {case, HOME, XDG_STATE_HOME}; null: unset. "user.home" is set on the child's command line
    // (Java otherwise takes it from the password database).
    String[][] envs = {
        {"XDG_STATE_HOME unset", home.toString(), null},
        {"XDG_STATE_HOME relative", home.toString(), "relative/state"},
        {"XDG_STATE_HOME empty", home.toString(), ""},
        {"HOME relative", "relative/home", null},
        {"HOME unset", null, null},
    };
    for (String[] e : envs) {
      Path base = e[1] != null && e[1].startsWith("/") ? home : userHome;
      Path expectHome = base.resolve(".local/state/larkspire");
      TestRoot.wipe(base.resolve(".local"));
      ProcessBuilder pb = new ProcessBuilder(Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
          "-Duser.home=" + userHome, "-cp", System.getProperty("java.class.path"), "ExtensionLinkTest", "--init-only",
          archive.toString());
      Map<String, String> env = pb.environment();
      if (e[1] == null) env.remove("HOME");
      else env.put("HOME", e[1]);
      if (e[2] == null) env.remove("XDG_STATE_HOME");
      else env.put("XDG_STATE_HOME", e[2]);
      pb.directory(root.toFile());
      pb.inheritIO();
      Check.eq(e[0] + ": exit", 0, pb.start().waitFor());
      Check.eq(e[0] + ": log", List.of("init (Program link 2.5, state " + expectHome + ")"), logLines(expectHome));
      Check.eq(e[0] + ": mode of the created folders", "rwx------",
          PosixFilePermissions.toString(Files.getPosixFilePermissions(base.resolve(".local"))));
    }
  }

  static void logTruncation() throws Exception {
    Check.begin("log truncation");
    TestRoot.wipe(STATE);
    Files.createDirectories(STATE);
    byte[] big = new byte[262145];
    Arrays.fill(big, (byte) 'x');
    Files.write(STATE.resolve("program-link.log"), big);
    FakeBitwigHost h = new FakeBitwigHost(archive, false);
    h.init();
    String text = log(STATE);
    Check.that("truncated: " + text, text.startsWith("(log truncated)\n") && text.endsWith("init (Program link 2.5, state "
        + STATE + ")\n") && text.split("\n").length == 2);

    // Exactly at the limit the log is kept.
    TestRoot.wipe(STATE);
    Files.createDirectories(STATE);
    Files.write(STATE.resolve("program-link.log"), Arrays.copyOf(big, 262144));
    h = new FakeBitwigHost(archive, false);
    h.init();
    Check.that("kept at the limit", log(STATE).startsWith("xxxx"));
  }

  static void badPortFilesGiveNoRequest() throws Exception {
    Check.begin("bad port files");
    try (ServerSocket listener = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"))) {
      String good = Integer.toString(listener.getLocalPort());
      String[] contents = {"0", "65536", "port", "-1", " " + good + "           x", "00000000000000000" + good,
          "<folder>", "<fifo>"};
      for (String c : contents) {
        FakeBitwigHost h = freshHost();
        h.completeConnections = false;
        Files.createDirectories(STATE);
        Path port = STATE.resolve("program-link.port");
        if (c.equals("<folder>")) {
          Files.createDirectory(port);
        } else if (c.equals("<fifo>")) {
          Check.eq("mkfifo", 0, new ProcessBuilder("mkfifo", port.toString()).inheritIO().start().waitFor());
        } else {
          Files.writeString(port, c);
        }
        long started = System.nanoTime();
        h.init();
        h.run(500 + 3000 * 3);
        Check.eq(c + ": requests", 0, h.connectRequests);
        Check.that(c + ": ticks never block", System.nanoTime() - started < 5_000_000_000L);
        // The ticks go on every 3 s: a good port is picked up within one tick.
        TestRoot.wipe(port);
        Files.writeString(port, " " + good + "\n");
        h.run(3000);
        Check.eq(c + ": requests after the fix", 1, h.connectRequests);
        Check.eq(c + ": failures", List.of(), h.failures);
      }
    }
  }

  static void incompleteConnectionsBackOff() throws Exception {
    Check.begin("connections that never complete");
    FakeBitwigHost h = freshHost();
    h.completeConnections = false;
    try (ServerSocket listener = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"))) {
      Files.createDirectories(STATE);
      Files.writeString(STATE.resolve("program-link.port"), Integer.toString(listener.getLocalPort()));
      h.init();
      List<Long> times = new ArrayList<>();
      long start = h.now();
      int seen = 0;
      while (h.now() - start < 900_000) {
        h.run(100);
        if (h.connectRequests > seen) {
          seen = h.connectRequests;
          times.add(h.now() - start);
        }
      }
      long[] waits = {4, 8, 16, 32, 64, 128, 256, 300, 300};
      List<Long> gaps = new ArrayList<>();
      for (int i = 1; i < times.size(); i++) gaps.add(times.get(i) - times.get(i - 1));
      List<Long> want = new ArrayList<>();
      for (int i = 0; i < gaps.size(); i++) want.add(5000 + waits[i] * 1000);
      Check.that("requests: " + times, times.size() >= 8 && times.get(0) == 500);
      Check.eq("gaps between requests", want, gaps);
      List<String> lines = new ArrayList<>();
      for (String l : logLines(STATE)) if (l.startsWith("tcp:")) lines.add(l);
      for (int i = 0; i < 8; i++) {
        Check.eq("log " + (i + 1), "tcp: connect did not complete (failure " + (i + 1) + ", next try in " + waits[i] + " s)",
            i < lines.size() ? lines.get(i) : null);
      }
      Check.eq("failures", List.of(), h.failures);
    }
  }

  static FakeBitwigHost connected(LinkPeer[] peerOut, boolean withKey) throws Exception {
    FakeBitwigHost h = freshHost();
    Files.createDirectories(STATE);
    if (withKey) Files.write(STATE.resolve("program-link.key"), KEY);
    LinkPeer p = new LinkPeer(STATE, labels, KEY);
    peerOut[0] = p;
    h.init();
    if (!p.awaitConnection(h, 5000)) throw new IllegalStateException("the extension did not connect");
    return h;
  }

  static String err(String word, String detail) {
    return "{\"ok\":false,\"error\":\"" + word + "\",\"detail\":\"" + detail + "\"}";
  }

  static void linkReplies() throws Exception {
    Check.begin("link replies");
    LinkPeer[] pp = new LinkPeer[1];
    FakeBitwigHost h = connected(pp, false);
    try (LinkPeer p = pp[0]) {
      Check.that("logged connected", logLines(STATE).contains("tcp connected"));
      Check.eq("hello without a key", err("auth", "key missing or unreadable"), p.hello(h).text);
      Check.eq("command without a key", err("auth", "key missing or unreadable"), p.call(h, 8, "1.00.").text);

      Files.write(STATE.resolve("program-link.key"), KEY);
      Check.eq("proof before hello", err("auth", "key missing or unreadable"), p.proof(h).text);
      LinkPeer.Reply hello = p.hello(h);
      Check.that("hello reply: " + hello.text, hello.text.matches(
          "\\{\"ok\":true,\"name\":\"Program link\",\"version\":\"2\\.5\",\"api\":25,\"challenge\":\"[0-9a-f]{32}\"\\}"));
      Check.eq("proof", true, p.proof(h).text.startsWith("{\"ok\":true,\"srv\":"));
      Check.eq("second proof", err("auth", "no challenge: send hello first"), p.proof(h).text);

      p.hello(h);
      Check.eq("wrong proof", err("auth", "bad proof"), p.call(h, 9, "{\"proof\":\"" + p.proofFor("x") + "\"}").text);
      Check.eq("proof after a wrong one", err("auth", "no challenge: send hello first"), p.proof(h).text);

      p.handshake(h);
      int s = p.nextSeq();
      p.sendRaw(LinkPeer.frame(8, s, new byte[] {'1', '.', (byte) 128, '.'}));
      Check.eq("8-bit payload", err("bad_payload", "non-7-bit byte"), p.next(h, 3000).text);
      Check.eq("unknown command", err("unknown", "command 42"), p.command(h, 42, "").text);
      Check.eq("nested arguments", err("internal", "bad JSON at 5"), p.command(h, 3, "{\"i\":{\"x\":1}}").text);
      Check.that("logged", logLines(STATE).contains("command 3 error: bad JSON at 5"));
      Check.eq("not an object", err("internal", "bad JSON: expected {"), p.command(h, 3, "[1]").text);
      Check.eq("cut short", err("internal", "bad JSON: end"), p.command(h, 3, "{\"i\":").text);
      LinkPeer.Reply escaped = p.command(h, 16, "");
      Check.that("still answering: " + escaped.text, escaped.text.startsWith("{\"ok\":true"));
      p.handshake(h);
      Check.that("after all", p.command(h, 8, "").text.startsWith("{\"ok\":true"));
      Check.eq("failures", List.of(), h.failures);
    }
  }

  static void replayedCountersDropTheSession() throws Exception {
    Check.begin("replayed counters");
    LinkPeer[] pp = new LinkPeer[1];
    FakeBitwigHost h = connected(pp, true);
    try (LinkPeer p = pp[0]) {
      p.handshake(h);
      Check.that("first", p.command(h, 8, "").text.startsWith("{\"ok\":true"));
      String bad = err("auth", "bad or replayed command mac");
      for (int i = 0; i < 5; i++) {
        int s = p.nextSeq();
        p.send(8, s, p.payload(8, s, 1, ""));  // counter 1 again
        Check.eq("replay " + (i + 1), bad, p.next(h, 3000).text);
      }
      Check.eq("a correct request after five", bad, p.command(h, 8, "").text);
      // Unparsable counters are rejected without counting.
      p.handshake(h);
      for (String payload : new String[] {"x.00.", "1234567890123456.00.", ".00.", "1.00"}) {
        Check.eq("malformed " + payload, bad, p.call(h, 8, payload).text);
      }
      for (int i = 0; i < 4; i++) Check.eq("wrong mac " + (i + 1), bad, p.call(h, 8, "5." + "0".repeat(64) + ".").text);
      Check.that("four counted failures keep the session", p.command(h, 8, "").text.startsWith("{\"ok\":true"));
      Check.eq("failures", List.of(), h.failures);
    }
  }

  static void droppedMessages() throws Exception {
    Check.begin("messages without a reply");
    LinkPeer[] pp = new LinkPeer[1];
    FakeBitwigHost h = connected(pp, true);
    try (LinkPeer p = pp[0]) {
      p.handshake(h);
      byte[] six = {0, 0, 0, 6, (byte) 0xF0, 0x7D, 'L', 'S', 8, 1};
      byte[] huge = LinkPeer.frame(1, 1, new byte[1048577 - 7]);
      byte[] noEnd = LinkPeer.frame(1, 1, new byte[0]);
      noEnd[noEnd.length - 1] = 0x7F;
      byte[] seq128 = LinkPeer.frame(1, 128, new byte[0]);
      byte[] cmd64 = LinkPeer.frame(64, 1, new byte[0]);
      byte[][] all = {six, huge, noEnd, seq128, cmd64};
      String[] names = {"6 bytes", "over 1048576 bytes", "no F7", "sequence 128", "command 64"};
      for (int i = 0; i < all.length; i++) {
        p.sendRaw(all[i]);
        LinkPeer.Reply r = p.next(h, 300);
        Check.eq(names[i] + ": reply", null, r == null ? null : r.toString());
        Check.that(names[i] + ": hello still works", p.hello(h).text.startsWith("{\"ok\":true"));
      }
      p.handshake(h);
      Check.that("after all", p.command(h, 8, "").text.startsWith("{\"ok\":true"));
      Check.eq("failures", List.of(), h.failures);
    }
  }
}
