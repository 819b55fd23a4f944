// The extension's commands and take recording in the fake host, through an authenticated Java
// peer, on the host's test clock.
//   java ExtensionCommandsTest <archive> <link_labels.txt>     (HOME and XDG_STATE_HOME set, absolute)
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;

public final class ExtensionCommandsTest {
  static Path archive;
  static Path labels;
  static Path state;
  static final byte[] KEY = new byte[32];

  static {
    for (int i = 0; i < 32; i++) KEY[i] = (byte) (200 - i);
  }

  interface Case {
    void run(FakeBitwigHost h, LinkPeer p) throws Exception;
  }

  public static void main(String[] args) throws Exception {
    TestRoot.reset();
    archive = Paths.get(args[0]);
    labels = Paths.get(args[1]);
    state = Paths.get(System.getenv("XDG_STATE_HOME"), "larkspire");
    Object[][] cases = {
        {"take toggle twice", (Case) ExtensionCommandsTest::takeToggleTwice},
        {"take without a marker", (Case) ExtensionCommandsTest::takeWithoutMarker},
        {"next start after beat 13.5", (Case) ExtensionCommandsTest::nextStartRoundsToBars},
        {"record refusals", (Case) ExtensionCommandsTest::recordRefusals},
        {"another project resets the takes", (Case) ExtensionCommandsTest::projectChangeResets},
        {"save-as keeps a project managed", (Case) ExtensionCommandsTest::saveAsStaysManaged},
        {"tagged names", (Case) ExtensionCommandsTest::taggedNames},
        {"rename and delete guards", (Case) ExtensionCommandsTest::guards},
        {"add track", (Case) ExtensionCommandsTest::addTrack},
        {"save and end session", (Case) ExtensionCommandsTest::saveAndEnd},
        {"new project", (Case) ExtensionCommandsTest::newProject},
        {"listing, meters, inputs, engine", (Case) ExtensionCommandsTest::readers},
    };
    for (Object[] c : cases) {
      Check.begin((String) c[0]);
      try {
        TestRoot.wipe(state);
        Files.createDirectories(state);
        Files.write(state.resolve("program-link.key"), KEY);
        FakeBitwigHost h = new FakeBitwigHost(archive, false);
        try (LinkPeer p = new LinkPeer(state, labels, KEY)) {
          h.init();
          if (!p.awaitConnection(h, 5000)) throw new IllegalStateException("no connection");
          p.handshake(h);
          ((Case) c[1]).run(h, p);
        }
        Check.eq("host failures", List.of(), h.failures);
      } catch (Throwable t) {
        Check.fail("threw", t);
      }
    }
    Check.exit();
  }


  static String err(String word, String detail) {
    return "{\"ok\":false,\"error\":\"" + word + "\",\"detail\":\"" + detail + "\"}";
  }

  // Sends a request, lets `virtualMs` pass on the host clock, returns the reply (or null).
  static String after(FakeBitwigHost h, LinkPeer p, int cmd, String json, long virtualMs) throws Exception {
    int s = p.request(cmd, json);
    h.pump(() -> false, 50);  // the request arrives
    long end = h.now() + virtualMs;
    LinkPeer.Reply r = null;
    while (r == null && h.now() < end) {
      h.run(50);
      r = p.next(h, 5);
    }
    if (r == null) r = p.next(h, 300);
    if (r != null && (r.cmd != (cmd | 0x40) || r.seq != s)) throw new IllegalStateException("unexpected " + r);
    return r == null ? null : r.text;
  }

  static String now(FakeBitwigHost h, LinkPeer p, int cmd, String json) throws Exception {
    return p.command(h, cmd, json).text;
  }

  static void twoAudioTracks(FakeBitwigHost h) {
    h.setTrack(0, "Audio", "Bass", true);
    h.setTrack(1, "Audio", "Drums", false);
    h.setTrack(2, "Instrument", "Keys", false);
    h.run(0);
  }

  static void takeToggleTwice(FakeBitwigHost h, LinkPeer p) throws Exception {
    twoAudioTracks(h);
    Check.eq("arm", "{\"ok\":true,\"armed\":2}", now(h, p, 10, ""));
    Check.eq("start", "{\"ok\":true,\"take\":1,\"start\":0.0,\"recording\":true}", after(h, p, 19, "", 1000));
    h.run(2000);  // about 5 beats at 2 beats a second: the next take starts two bars on, at 12
    String stop = after(h, p, 19, "", 3000);
    Check.that("stopped with the marker: " + stop, stop != null && stop.matches(
        "\\{\"ok\":true,\"take\":1,\"start\":0\\.0,\"end\":[0-9.]+,\"next_start\":12\\.0,\"marker\":\"Take 1\"\\}"));
    Check.eq("marker", "Take 1", h.markers[0].peekName());
    Check.eq("play start moved", 12.0, h.playStart.peek());
    Check.eq("playhead moved", 12.0, h.playPosition.peek());
    String st = now(h, p, 8, "");
    Check.that("status: " + st, st.contains("\"takes\":1,") && st.contains("\"take_active\":false")
        && st.endsWith(",\"next_start\":12.0}") && st.contains("\"session\":true"));
    Check.eq("second take", "{\"ok\":true,\"take\":2,\"start\":12.0,\"recording\":true}", after(h, p, 19, "", 1000));
  }

  static void takeWithoutMarker(FakeBitwigHost h, LinkPeer p) throws Exception {
    twoAudioTracks(h);
    h.delays.put("marker", -1L);
    now(h, p, 10, "");
    after(h, p, 19, "", 1000);
    h.run(1000);
    int s = p.request(19, "");
    h.pump(() -> false, 50);
    h.run(1900);
    Check.eq("nothing before 2 s", null, p.next(h, 100));
    h.run(400);
    LinkPeer.Reply r = p.next(h, 1000);
    Check.eq("timeout", err("timeout", "take 1 stopped; marker did not appear; next_start 8.0"), r == null ? null : r.text);
    Check.eq("sequence", s, r == null ? -1 : r.seq);
  }

  static void nextStartRoundsToBars(FakeBitwigHost h, LinkPeer p) throws Exception {
    twoAudioTracks(h);
    now(h, p, 10, "");
    after(h, p, 19, "", 1000);
    h.playPosition.set(13.5);
    h.run(0);
    String stop = after(h, p, 12, "", 3000);
    Check.that("stop: " + stop, stop != null && stop.contains("\"end\":13.5,\"next_start\":20.0"));
    // 3/4: a bar of 3 beats; 6/8: 3 beats as well.
    h.numerator.set(3);
    after(h, p, 19, "", 1000);
    h.playPosition.set(26.0);
    h.run(0);
    stop = after(h, p, 12, "", 3000);
    Check.that("3/4: " + stop, stop != null && stop.contains("\"start\":20.0,\"end\":26.0,\"next_start\":30.0"));
  }

  static void recordRefusals(FakeBitwigHost h, LinkPeer p) throws Exception {
    twoAudioTracks(h);
    now(h, p, 10, "");
    after(h, p, 11, "", 1000);
    Check.eq("record during a take", err("bad_state", "a take is already recording"), now(h, p, 11, ""));
    after(h, p, 12, "", 3000);
    Check.eq("stop with no take", "{\"ok\":true,\"take\":null,\"recording\":false}", now(h, p, 12, ""));
    h.engine.set(false);
    h.run(0);
    Check.eq("engine off", err("engine_inactive", "the audio engine is off for this project"), now(h, p, 11, ""));
    Check.eq("engine off, toggle", err("engine_inactive", "the audio engine is off for this project"), now(h, p, 19, ""));
  }

  static void projectChangeResets(FakeBitwigHost h, LinkPeer p) throws Exception {
    twoAudioTracks(h);
    now(h, p, 10, "");
    after(h, p, 19, "", 1000);
    after(h, p, 19, "", 3000);
    Check.that("one take", now(h, p, 8, "").contains("\"takes\":1,"));
    h.projectName.set("Another");
    h.run(0);
    String st = now(h, p, 8, "");
    Check.that("reset: " + st, st.contains("\"project\":\"Another\"") && st.contains("\"takes\":0,")
        && st.contains("\"session\":false") && !st.contains("next_start"));
  }

  static void saveAsStaysManaged(FakeBitwigHost h, LinkPeer p) throws Exception {
    h.newNames.add("Band practice");
    Check.eq("new", "{\"ok\":true,\"project\":\"Band practice\",\"managed\":true}", after(h, p, 6, "", 2000));
    h.saveAsName = "Band practice 2";
    Check.eq("save", "{\"ok\":true,\"saved\":true}", now(h, p, 13, ""));
    h.run(1000);
    Check.that("renamed by its save stays managed", now(h, p, 2, "").startsWith(
        "{\"ok\":true,\"project\":\"Band practice 2\",\"managed\":true"));
    // A rename to a name seen before is not adopted.
    h.projectName.set("Old song");
    h.run(0);
    h.projectName.set("Band practice 2");
    h.run(0);
    now(h, p, 8, "");
    h.saveAsName = "Old song";
    now(h, p, 13, "");
    h.run(1000);
    Check.that("seen name", now(h, p, 2, "").startsWith("{\"ok\":true,\"project\":\"Old song\",\"managed\":false"));
    // Outside the 10 minutes after a save request the new name is not adopted either.
    h.projectName.set("Band practice 2");
    h.run(0);
    now(h, p, 13, "");
    h.run(601_000);
    h.projectName.set("Band practice 3");
    h.run(0);
    Check.that("too late", now(h, p, 2, "").startsWith("{\"ok\":true,\"project\":\"Band practice 3\",\"managed\":false"));
  }

  static void taggedNames(FakeBitwigHost h, LinkPeer p) throws Exception {
    String base = "2026-12-17 Rehearsal";
    String tag = LinkPeer.hex(LinkPeer.hmac(KEY, (p.labels.get("name") + base).getBytes(StandardCharsets.UTF_8)))
        .substring(0, 10);
    String[][] table = {
        {base + " ~" + tag, "true"},
        {base + " ~" + (tag.charAt(0) == 'a' ? "b" : "a") + tag.substring(1), "false"},
        {base + " ~" + tag.toUpperCase(), tag.equals(tag.toUpperCase()) ? "true" : "false"},
        {base + " ~" + tag + "0", "false"},
        {"2026-12-17 ~" + tag, "false"},
        {"2026-1-17 Rehearsal ~" + tag, "false"},
    };
    for (String[] row : table) {
      h.projectName.set(row[0]);
      h.run(0);
      Check.that(row[0] + " managed " + row[1], now(h, p, 2, "").contains("\"managed\":" + row[1] + ","));
    }
  }

  static void guards(FakeBitwigHost h, LinkPeer p) throws Exception {
    twoAudioTracks(h);
    String[][] table = {
        {"3", "{\"expect\":\"Drums\",\"i\":0,\"name\":\"X\"}", err("mismatch", "track 0 is \\\"Bass\\\"")},
        {"5", "{\"expect\":\"Drums\",\"i\":0}", err("mismatch", "track 0 is \\\"Bass\\\"")},
        {"3", "{\"expect\":\"Bass\",\"i\":64,\"name\":\"X\"}", err("range", "i out of range")},
        {"5", "{\"expect\":\"Bass\",\"i\":-1}", err("range", "i out of range")},
        {"3", "{\"expect\":\"Bass\",\"i\":5,\"name\":\"X\"}", err("no_track", "no track at 5")},
        {"3", "{\"expect\":\"Bass\",\"i\":\"0\",\"name\":\"X\"}", err("bad_args", "need i (int) and expect (string)")},
        {"5", "{\"i\":0}", err("bad_args", "need i (int) and expect (string)")},
        {"3", "{\"expect\":\"Bass\",\"i\":0,\"name\":\"\"}", err("bad_args", "need name (non-empty string)")},
        {"3", "{\"expect\":\"Bass\",\"i\":0}", err("bad_args", "need name (non-empty string)")},
    };
    for (String[] row : table) Check.eq(row[0] + " " + row[1], row[2], now(h, p, Integer.parseInt(row[0]), row[1]));
    Check.eq("nothing changed", "Bass", h.tracks[0].peekName());
    Check.eq("still there", true, h.tracks[1].peekExists());
    Check.eq("rename", "{\"ok\":true,\"i\":0,\"name\":\"B\\u00e4ss \\ud834\\udd1e\"}",
        now(h, p, 3, "{\"expect\":\"Bass\",\"i\":0,\"name\":\"B\\u00e4ss \\ud834\\udd1e\"}"));
    Check.eq("renamed", "Bäss \uD834\uDD1E", h.tracks[0].peekName());
    h.run(0);
    Check.eq("delete", "{\"ok\":true,\"i\":1}", now(h, p, 5, "{\"expect\":\"Drums\",\"i\":1}"));
    Check.eq("deleted", "Keys", h.tracks[1].peekName());
  }

  static void addTrack(FakeBitwigHost h, LinkPeer p) throws Exception {
    twoAudioTracks(h);
    Check.eq("added", "{\"ok\":true,\"i\":3,\"name\":\"Vox\"}", after(h, p, 4, "{\"name\":\"Vox\"}", 1000));
    h.run(0);
    Check.eq("named", "Vox", h.tracks[3].peekName());
    h.delays.put("track", 10_000L);
    Check.eq("slow", err("timeout", "new track did not appear"), after(h, p, 4, "{\"name\":\"Gtr\"}", 3000));
    h.run(10_000);
    h.setTrack(63, "Audio", "Last", false);
    h.run(0);
    Check.eq("full", err("full", "track bank is full"), now(h, p, 4, "{\"name\":\"More\"}"));
  }

  static void saveAndEnd(FakeBitwigHost h, LinkPeer p) throws Exception {
    Check.eq("save unmanaged", err("not_managed", "project is not a Larkspire session"), now(h, p, 13, ""));
    Check.eq("end unmanaged", "{\"ok\":true,\"saved\":false,\"project\":\"Untitled\",\"export\":\"dialog\"}",
        after(h, p, 14, "", 2000));
    Check.eq("actions", List.of("export_project"), h.actions);
    h.actions.clear();
    h.newNames.add("Session A");
    after(h, p, 6, "", 2000);
    h.actions.clear();
    h.modified.set(true);
    h.delays.put("save", 3000L);
    long t0 = h.now();
    String end = after(h, p, 14, "", 10_000);
    Check.eq("end managed", "{\"ok\":true,\"saved\":true,\"project\":\"Session A\",\"export\":\"dialog\"}", end);
    Check.that("waited for the save", h.now() - t0 >= 3000);
    Check.eq("actions", List.of("Save", "export_project"), h.actions);
    String st = now(h, p, 8, "");
    Check.that("session off: " + st, st.contains("\"session\":false"));
  }

  static void newProject(FakeBitwigHost h, LinkPeer p) throws Exception {
    h.delays.put("new", 7000L);
    h.newNames.add("Late one");
    int s = p.request(6, "");
    h.pump(() -> false, 50);
    h.run(6900);
    Check.eq("not before the name", null, p.next(h, 100));
    h.run(400);
    LinkPeer.Reply r = p.next(h, 1000);
    Check.eq("after 7 s", "{\"ok\":true,\"project\":\"Late one\",\"managed\":true}", r == null ? null : r.text);
    Check.eq("sequence", s, r == null ? -1 : r.seq);
    h.delays.put("new", 20_000L);
    Check.eq("never", err("timeout", "no new project appeared"), after(h, p, 6, "", 12_000));
  }

  static void readers(FakeBitwigHost h, LinkPeer p) throws Exception {
    twoAudioTracks(h);
    h.meter(1, 90, 40);
    h.run(0);
    Check.eq("list", "{\"ok\":true,\"project\":\"Untitled\",\"managed\":false,\"tracks\":[{\"i\":0,\"name\":\"Bass\","
        + "\"audioInput\":true},{\"i\":1,\"name\":\"Drums\",\"audioInput\":false},{\"i\":2,\"name\":\"Keys\","
        + "\"audioInput\":false}]}", now(h, p, 2, ""));
    Check.eq("meters", "{\"ok\":true,\"engine\":true,\"tracks\":[{\"i\":0,\"peak\":0,\"rms\":0,\"armed\":false},"
        + "{\"i\":1,\"peak\":90,\"rms\":40,\"armed\":false}]}", now(h, p, 15, ""));
    Check.eq("inputs", "{\"ok\":true,\"engine\":true,\"tracks\":[{\"i\":0,\"name\":\"Bass\",\"type\":\"Audio\","
        + "\"audioInput\":true,\"armed\":false},{\"i\":1,\"name\":\"Drums\",\"type\":\"Audio\",\"audioInput\":false,"
        + "\"armed\":false},{\"i\":2,\"name\":\"Keys\",\"type\":\"Instrument\",\"audioInput\":false,\"armed\":false}]}",
        now(h, p, 16, ""));
    Check.eq("status", "{\"ok\":true,\"project\":\"Untitled\",\"engine\":true,\"modified\":false,\"managed\":false,"
        + "\"takes\":0,\"playing\":false,\"recording\":false,\"session\":false,\"loop\":false,\"take_active\":false}",
        now(h, p, 8, ""));
    h.arrangerLoop.set(true);
    Check.eq("session on", "{\"ok\":true,\"session\":true}", now(h, p, 17, ""));
    Check.eq("loop off", false, h.arrangerLoop.peek());
    Check.eq("record on", true, h.arrangerRecord.peek());
    Check.eq("session off", "{\"ok\":true,\"session\":false}", now(h, p, 18, ""));
    h.engine.set(false);
    h.run(0);
    Check.eq("engine comes on", "{\"ok\":true,\"engine\":true}", after(h, p, 7, "", 2000));
    h.engine.set(false);
    h.delays.put("engine", 5000L);
    Check.eq("engine stays off", "{\"ok\":false,\"engine\":false,\"error\":\"engine_inactive\"}", after(h, p, 7, "", 2000));
  }
}
