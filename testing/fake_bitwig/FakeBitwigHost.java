// A fake of the music program for the Bitwig extension's tests: it implements the extension
// interface stub, loads the built archive through its service entry in a class loader of its
// own, and runs `init`, scheduled tasks and every callback on one thread (the caller of `run`,
// `pump` or `serve`), as the program does.
//
// Time: the host owns the extension's clock (it replaces the extension's one clock seam). In a
// test (`manual`) time moves only through `run(ms)`; under `serve` it follows the wall clock.
// Network: `connectToRemoteHost` makes a real TCP connection to 127.0.0.1 (unless scripted not
// to complete), sends the extension's bytes as given and delivers each incoming message
// without its 4-byte length. Reader threads only queue events; the host thread runs them.
//
// Simulated program: project name and modified flag, the engine, 64 track slots (type, name,
// audio input, arm, meters), the transport (play position advancing at 2 beats a second while
// playing), cue markers appearing a scripted delay after they are added, and the actions
// "New", "Save" and "export_project" with scripted delays. A value read without being marked
// interested throws, as in the program. Failures thrown out of the extension's callbacks are
// kept in `failures` (tests expect none).
//
// `main` runs the host as a child process with a line-based control channel (see `command`):
//   java -cp <stub:host> FakeBitwigHost <archive>
// It prints "ready" after init, then answers each line on standard input with its result lines
// and "ok" (or "error <text>"). End of input ends the process.
import com.bitwig.extension.ExtensionDefinition;
import com.bitwig.extension.callback.BooleanValueChangedCallback;
import com.bitwig.extension.callback.ConnectionEstablishedCallback;
import com.bitwig.extension.callback.DataReceivedCallback;
import com.bitwig.extension.callback.DoubleValueChangedCallback;
import com.bitwig.extension.callback.IntegerValueChangedCallback;
import com.bitwig.extension.callback.NoArgsCallback;
import com.bitwig.extension.callback.StringValueChangedCallback;
import com.bitwig.extension.controller.ControllerExtension;
import com.bitwig.extension.controller.ControllerExtensionDefinition;
import com.bitwig.extension.controller.api.Action;
import com.bitwig.extension.controller.api.Application;
import com.bitwig.extension.controller.api.Arranger;
import com.bitwig.extension.controller.api.BooleanValue;
import com.bitwig.extension.controller.api.ControllerHost;
import com.bitwig.extension.controller.api.CueMarker;
import com.bitwig.extension.controller.api.CueMarkerBank;
import com.bitwig.extension.controller.api.Project;
import com.bitwig.extension.controller.api.RemoteConnection;
import com.bitwig.extension.controller.api.SettableBeatTimeValue;
import com.bitwig.extension.controller.api.SettableBooleanValue;
import com.bitwig.extension.controller.api.SettableIntegerValue;
import com.bitwig.extension.controller.api.SettableStringValue;
import com.bitwig.extension.controller.api.SourceSelector;
import com.bitwig.extension.controller.api.StringValue;
import com.bitwig.extension.controller.api.TimeSignatureValue;
import com.bitwig.extension.controller.api.Track;
import com.bitwig.extension.controller.api.TrackBank;
import com.bitwig.extension.controller.api.Transport;
import java.io.BufferedReader;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.PrintStream;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.PriorityQueue;
import java.util.ServiceLoader;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.function.Consumer;
import java.util.function.LongSupplier;

public final class FakeBitwigHost implements ControllerHost {
  public static final int TRACKS = 64;
  public static final int CUES = 256;
  static final double BEATS_PER_MS = 0.002;

  // ---- values ----------------------------------------------------------------------------

  final class Val<T> {
    private final String what;
    private T v;
    private boolean interested;
    private final List<Consumer<T>> observers = new ArrayList<>();

    Val(String what, T initial) {
      this.what = what;
      this.v = initial;
    }

    public void markInterested() { interested = true; }

    T read() {
      if (!interested) throw new IllegalStateException("value not marked interested: " + what);
      return v;
    }

    T peek() { return v; }

    void observe(Consumer<T> o) { observers.add(o); }

    // Changes the value; observers hear of it in a task of their own, as in the program.
    void put(T nv) {
      if (v == null ? nv == null : v.equals(nv)) return;
      v = nv;
      for (Consumer<T> o : observers) post(() -> o.accept(nv));
    }
  }

  final class Bool implements SettableBooleanValue {
    final Val<Boolean> val;
    Bool(String what, boolean initial) { val = new Val<>(what, initial); }
    @Override public void markInterested() { val.markInterested(); }
    @Override public boolean get() { return val.read(); }
    @Override public void addValueObserver(BooleanValueChangedCallback cb) { val.observe(cb::valueChanged); }
    @Override public void set(boolean value) { val.put(value); }
    boolean peek() { return val.peek(); }
  }

  final class Str implements SettableStringValue {
    final Val<String> val;
    Str(String what, String initial) { val = new Val<>(what, initial); }
    @Override public void markInterested() { val.markInterested(); }
    @Override public String get() { return val.read(); }
    @Override public void addValueObserver(StringValueChangedCallback cb) { val.observe(cb::valueChanged); }
    @Override public void set(String value) { val.put(value); }
    String peek() { return val.peek(); }
  }

  final class Dbl implements SettableBeatTimeValue {
    final Val<Double> val;
    Dbl(String what, double initial) { val = new Val<>(what, initial); }
    @Override public void markInterested() { val.markInterested(); }
    @Override public double get() { return val.read(); }
    @Override public void addValueObserver(DoubleValueChangedCallback cb) { val.observe(cb::valueChanged); }
    @Override public void set(double beats) { val.put(beats); }
    double peek() { return val.peek(); }
  }

  final class Int implements SettableIntegerValue {
    final Val<Integer> val;
    Int(String what, int initial) { val = new Val<>(what, initial); }
    @Override public void markInterested() { val.markInterested(); }
    @Override public int get() { return val.read(); }
    @Override public void addValueObserver(IntegerValueChangedCallback cb) { val.observe(cb::valueChanged); }
    @Override public void set(int value) { val.put(value); }
  }

  // ---- the simulated program -------------------------------------------------------------

  public final Str projectName = new Str("projectName", "Untitled");
  public final Bool engine = new Bool("hasActiveEngine", true);
  public final Bool modified = new Bool("isModified", false);
  public final Bool playing = new Bool("isPlaying", false);
  public final Bool arrangerRecord = new Bool("isArrangerRecordEnabled", false);
  public final Bool arrangerLoop = new Bool("isArrangerLoopEnabled", false);
  public final Bool punchIn = new Bool("isPunchInEnabled", false);
  public final Bool punchOut = new Bool("isPunchOutEnabled", false);
  public final Dbl playStart = new Dbl("playStartPosition", 0);
  public final Dbl playPosition = new Dbl("playPosition", 0);
  public final Int numerator = new Int("numerator", 4);
  public final Int denominator = new Int("denominator", 4);

  public final class Slot implements Track, SourceSelector {
    final int index;
    final Bool exists;
    final Str name;
    final Str type;
    final Bool arm;
    final Bool audioInput;
    final List<IntegerValueChangedCallback> peakObservers = new ArrayList<>();
    final List<IntegerValueChangedCallback> rmsObservers = new ArrayList<>();

    Slot(int i) {
      index = i;
      exists = new Bool("track exists", false);
      name = new Str("track name", "");
      type = new Str("trackType", "");
      arm = new Bool("arm", false);
      audioInput = new Bool("hasAudioInputSelected", false);
    }

    @Override public BooleanValue exists() { return exists; }
    @Override public SettableStringValue name() { return name; }
    @Override public StringValue trackType() { return type; }
    @Override public SettableBooleanValue arm() { return arm; }
    @Override public SourceSelector sourceSelector() { return this; }
    @Override public BooleanValue hasAudioInputSelected() { return audioInput; }
    @Override public void deleteObject() { deleteTrack(index); }

    @Override
    public void addVuMeterObserver(int range, int channel, boolean peak, IntegerValueChangedCallback cb) {
      if (range != 128 || channel != -1) throw new IllegalArgumentException("meter range " + range + " channel " + channel);
      (peak ? peakObservers : rmsObservers).add(cb);
    }

    void copyFrom(Slot o) {
      exists.set(o.exists.peek());
      name.set(o.name.peek());
      type.set(o.type.peek());
      arm.set(o.arm.peek());
      audioInput.set(o.audioInput.peek());
    }

    void clear() {
      exists.set(false);
      name.set("");
      type.set("");
      arm.set(false);
      audioInput.set(false);
    }

    public String peekName() { return name.peek(); }
    public boolean peekExists() { return exists.peek(); }
    public boolean peekArm() { return arm.peek(); }
  }

  public final Slot[] tracks = new Slot[TRACKS];

  public final class Marker implements CueMarker {
    final Bool exists = new Bool("cue exists", false);
    final Str name = new Str("cue name", "");
    final Dbl position = new Dbl("cue position", 0);
    @Override public BooleanValue exists() { return exists; }
    @Override public SettableStringValue name() { return name; }
    @Override public SettableBeatTimeValue position() { return position; }
    public boolean peekExists() { return exists.peek(); }
    public String peekName() { return name.peek(); }
    public double peekPosition() { return position.peek(); }
  }

  public final Marker[] markers = new Marker[CUES];

  // Scripted delays in ms ("marker" below 0: markers never appear).
  public final Map<String, Long> delays = new HashMap<>(Map.of("new", 300L, "save", 200L, "marker", 300L,
      "track", 200L, "engine", 200L));
  public final ArrayDeque<String> newNames = new ArrayDeque<>();  // names "New" gives, in order
  public String saveAsName;                                      // the next "Save" renames to this
  public final List<String> actions = new ArrayList<>();
  public boolean completeConnections = true;
  public int connectRequests;
  public final List<Throwable> failures = new ArrayList<>();
  private int untitled;
  private long playTicks;

  // ---- time and tasks --------------------------------------------------------------------

  private final class Task implements Comparable<Task> {
    final long at;
    final long order;
    final Runnable run;
    Task(long at, long order, Runnable run) {
      this.at = at;
      this.order = order;
      this.run = run;
    }
    @Override public int compareTo(Task o) {
      return at != o.at ? Long.compare(at, o.at) : Long.compare(order, o.order);
    }
  }

  private final boolean realTime;
  private long now;
  private long order;
  private final PriorityQueue<Task> tasks = new PriorityQueue<>();
  private final LinkedBlockingQueue<Runnable> inbox = new LinkedBlockingQueue<>();
  private final List<Conn> connections = Collections.synchronizedList(new ArrayList<>());

  public final ControllerExtensionDefinition definition;
  public ControllerExtension extension;
  private final Path logFile;

  public FakeBitwigHost(Path archive, boolean realTime) throws Exception {
    this.realTime = realTime;
    this.now = System.currentTimeMillis();
    for (int i = 0; i < TRACKS; i++) tracks[i] = new Slot(i);
    for (int i = 0; i < CUES; i++) markers[i] = new Marker();
    URLClassLoader loader = new URLClassLoader(new URL[] {archive.toUri().toURL()}, FakeBitwigHost.class.getClassLoader());
    ControllerExtensionDefinition found = null;
    for (ExtensionDefinition d : ServiceLoader.load(ExtensionDefinition.class, loader)) {
      if (d.getClass().getClassLoader() == loader && d instanceof ControllerExtensionDefinition)
        found = (ControllerExtensionDefinition) d;
    }
    if (found == null) throw new IllegalStateException("no extension definition in " + archive);
    definition = found;
    Class<?> ext = loader.loadClass("LarkspireProgramLink");
    Field clock = ext.getDeclaredField("clock");
    clock.setAccessible(true);
    clock.set(null, (LongSupplier) this::now);
    Method stateDir = ext.getDeclaredMethod("stateDir");
    stateDir.setAccessible(true);
    logFile = ((Path) stateDir.invoke(null)).resolve("program-link.log");
  }

  public long now() {
    return realTime ? System.currentTimeMillis() : now;
  }

  // Runs the extension's `init` (on the calling thread, which is the host thread from now on).
  public void init() {
    extension = definition.createInstance(this);
    guarded(extension::init);
  }

  void post(Runnable r) {
    tasks.add(new Task(now(), order++, r));
  }

  private void guarded(Runnable r) {
    try {
      r.run();
    } catch (Throwable t) {
      failures.add(t);
    }
  }

  private void drainInbox() {
    Runnable r;
    while ((r = inbox.poll()) != null) guarded(r);
  }

  // Manual time: runs every event and task due within the next `ms` milliseconds.
  public void run(long ms) {
    long end = now + ms;
    for (;;) {
      drainInbox();
      Task t = tasks.peek();
      if (t == null || t.at > end) break;
      tasks.poll();
      if (t.at > now) now = t.at;
      guarded(t.run);
    }
    now = end;
  }

  // Manual time: waits (really) up to `realMs` for network events until `done` holds, running
  // them and the tasks they make due now. True when `done` held.
  public boolean pump(BooleanSupplier done, long realMs) throws InterruptedException {
    long deadline = System.nanoTime() + realMs * 1_000_000;
    for (;;) {
      run(0);
      if (done.getAsBoolean()) return true;
      long left = deadline - System.nanoTime();
      if (left <= 0) return false;
      Runnable r = inbox.poll(Math.min(left, 20_000_000), TimeUnit.NANOSECONDS);
      if (r != null) guarded(r);
    }
  }

  // Real time: runs tasks when due and events as they come, forever.
  public void serve() throws InterruptedException {
    for (;;) {
      long wait = 50;
      Task t = tasks.peek();
      if (t != null) wait = Math.max(0, Math.min(wait, t.at - now()));
      Runnable r = inbox.poll(wait, TimeUnit.MILLISECONDS);
      if (r != null) guarded(r);
      drainInbox();
      while ((t = tasks.peek()) != null && t.at <= now()) {
        tasks.poll();
        guarded(t.run);
      }
    }
  }

  // ---- ControllerHost --------------------------------------------------------------------

  @Override
  public void scheduleTask(Runnable callback, long timeInMs) {
    tasks.add(new Task(now() + Math.max(0, timeInMs), order++, callback));
  }

  private void later(String delayName, Runnable r) {
    scheduleTask(r, delays.getOrDefault(delayName, 0L));
  }

  final class Conn implements RemoteConnection {
    final Socket socket;
    final OutputStream out;
    DataReceivedCallback receive;
    NoArgsCallback disconnect;
    final List<byte[]> sent = new ArrayList<>();

    Conn(Socket s) throws IOException {
      socket = s;
      out = s.getOutputStream();
    }

    @Override public void setReceiveCallback(DataReceivedCallback cb) { receive = cb; }
    @Override public void setDisconnectCallback(NoArgsCallback cb) { disconnect = cb; }

    @Override
    public void send(byte[] data) throws IOException {
      synchronized (out) {
        out.write(data);
        out.flush();
      }
    }

    @Override
    public void disconnect() {
      try {
        socket.close();
      } catch (IOException e) {
        // closed already
      }
    }

    void startReader() {
      Thread t = new Thread(() -> {
        try (DataInputStream in = new DataInputStream(socket.getInputStream())) {
          for (;;) {
            int n = in.readInt();
            if (n < 0 || n > (16 << 20)) break;
            byte[] body = new byte[n];
            in.readFully(body);
            inbox.add(() -> {
              if (receive != null) receive.dataReceived(body);
            });
          }
        } catch (IOException e) {
          // end of the connection
        }
        inbox.add(() -> {
          connections.remove(this);
          if (disconnect != null) disconnect.call();
        });
      }, "fake-host-reader");
      t.setDaemon(true);
      t.start();
    }
  }

  @Override
  public void connectToRemoteHost(String host, int port, ConnectionEstablishedCallback callback) {
    connectRequests++;
    if (!completeConnections) return;
    if (!"127.0.0.1".equals(host)) throw new IllegalArgumentException("host " + host);
    Socket s = new Socket();
    try {
      s.setTcpNoDelay(true);
      s.connect(new InetSocketAddress(host, port), 1000);
      Conn c = new Conn(s);
      connections.add(c);
      post(() -> {
        callback.connectionEstablished(c);
        c.startReader();
      });
    } catch (IOException e) {
      try {
        s.close();
      } catch (IOException ignored) {
        // nothing to do
      }
    }
  }

  // Drops every connection from the program's side.
  public void dropConnections() {
    synchronized (connections) {
      for (Conn c : connections) c.disconnect();
    }
  }

  @Override
  public Application createApplication() {
    return new Application() {
      @Override public StringValue projectName() { return projectName; }
      @Override public BooleanValue hasActiveEngine() { return engine; }
      @Override public void activateEngine() { later("engine", () -> engine.set(true)); }
      @Override public void createAudioTrack(int position) { later("track", () -> insertTrack(position)); }
      @Override public Action getAction(String id) {
        return () -> invokeAction(id);
      }
    };
  }

  @Override
  public Project getProject() {
    return () -> modified;
  }

  @Override
  public TrackBank createMainTrackBank(int numTracks, int numSends, int numScenes) {
    if (numTracks != TRACKS) throw new IllegalArgumentException("track bank of " + numTracks);
    return i -> tracks[i];
  }

  @Override
  public Transport createTransport() {
    return new Transport() {
      @Override public SettableBooleanValue isPlaying() { return playing; }
      @Override public void play() {
        if (!engine.peek() || playing.peek()) return;
        playing.set(true);
        long tick = ++playTicks;
        scheduleTask(() -> advance(tick), 100);
      }
      @Override public void stop() { playing.set(false); }
      @Override public void setPosition(double beats) { playPosition.set(beats); }
      @Override public SettableBeatTimeValue playStartPosition() { return playStart; }
      @Override public SettableBeatTimeValue playPosition() { return playPosition; }
      @Override public SettableBooleanValue isArrangerRecordEnabled() { return arrangerRecord; }
      @Override public SettableBooleanValue isArrangerLoopEnabled() { return arrangerLoop; }
      @Override public SettableBooleanValue isPunchInEnabled() { return punchIn; }
      @Override public SettableBooleanValue isPunchOutEnabled() { return punchOut; }
      @Override public void addCueMarkerAtPlaybackPosition() { addMarker(playPosition.peek()); }
      @Override public TimeSignatureValue timeSignature() {
        return new TimeSignatureValue() {
          @Override public void markInterested() {
            numerator.markInterested();
            denominator.markInterested();
          }
          @Override public SettableIntegerValue numerator() { return numerator; }
          @Override public SettableIntegerValue denominator() { return denominator; }
        };
      }
    };
  }

  @Override
  public Arranger createArranger() {
    return size -> {
      if (size != CUES) throw new IllegalArgumentException("cue marker bank of " + size);
      return (CueMarkerBank) i -> markers[i];
    };
  }

  // ---- behaviour of the simulated program ------------------------------------------------

  private void advance(long tick) {
    if (tick != playTicks || !playing.peek()) return;
    playPosition.set(playPosition.peek() + 100 * BEATS_PER_MS);
    scheduleTask(() -> advance(tick), 100);
  }

  private void addMarker(double position) {
    long delay = delays.getOrDefault("marker", 0L);
    if (delay < 0) return;
    scheduleTask(() -> {
      for (int i = 0; i < CUES; i++) {
        if (markers[i].exists.peek()) continue;
        markers[i].name.set("Marker " + (i + 1));
        markers[i].position.set(position);
        markers[i].exists.set(true);
        return;
      }
    }, delay);
  }

  private void invokeAction(String id) {
    actions.add(id);
    switch (id) {
      case "New":
        later("new", () -> {
          String n = newNames.isEmpty() ? "Untitled " + (++untitled) : newNames.poll();
          modified.set(false);
          projectName.set(n);
        });
        break;
      case "Save":
        later("save", () -> {
          modified.set(false);
          if (saveAsName != null) {
            projectName.set(saveAsName);
            saveAsName = null;
          }
        });
        break;
      case "export_project":
        break;
      default:
        throw new IllegalArgumentException("unknown action " + id);
    }
  }

  public void setTrack(int i, String type, String name, boolean audioInput) {
    Slot s = tracks[i];
    s.type.set(type);
    s.name.set(name);
    s.audioInput.set(audioInput);
    s.exists.set(true);
  }

  public void clearTrack(int i) {
    tracks[i].clear();
  }

  private void insertTrack(int position) {
    for (int i = TRACKS - 1; i > position; i--) tracks[i].copyFrom(tracks[i - 1]);
    setTrack(position, "Audio", "Audio " + (position + 1), false);
    tracks[position].arm.set(false);
  }

  private void deleteTrack(int index) {
    for (int i = index; i < TRACKS - 1; i++) tracks[i].copyFrom(tracks[i + 1]);
    tracks[TRACKS - 1].clear();
  }

  public void meter(int i, int peak, int rms) {
    for (IntegerValueChangedCallback cb : tracks[i].peakObservers) post(() -> cb.valueChanged(peak));
    for (IntegerValueChangedCallback cb : tracks[i].rmsObservers) post(() -> cb.valueChanged(rms));
  }

  // ---- control channel -------------------------------------------------------------------

  // One control line; returns the result lines (without the closing "ok").
  //   project <name> | modified 0|1 | engine 0|1 | track <i> <type> <input 0|1> <name>
  //   clear <i> | meter <i> <peak> <rms> | delay <new|save|marker|track|engine> <ms>
  //   newname <name> | saveas <name> | drop
  //   tracks -> "track <i> <type> <arm 0|1> <input 0|1> <name>" per existing track
  //   markers -> "marker <i> <position> <name>" | actions -> "action <id>"
  //   log -> "log <line>" per line of the extension's program-link.log
  //   state -> "state playing=<b> record=<b> loop=<b> start=<beats> failures=<n>"
  List<String> command(String line) {
    String[] w = line.split(" ", 2);
    String rest = w.length > 1 ? w[1] : "";
    List<String> out = new ArrayList<>();
    switch (w[0]) {
      case "project": projectName.set(rest); break;
      case "modified": modified.set(rest.equals("1")); break;
      case "engine": engine.set(rest.equals("1")); break;
      case "track": {
        String[] p = rest.split(" ", 4);
        setTrack(Integer.parseInt(p[0]), p[1], p.length > 3 ? p[3] : "", p[2].equals("1"));
        break;
      }
      case "clear": clearTrack(Integer.parseInt(rest)); break;
      case "meter": {
        String[] p = rest.split(" ");
        meter(Integer.parseInt(p[0]), Integer.parseInt(p[1]), Integer.parseInt(p[2]));
        break;
      }
      case "delay": {
        String[] p = rest.split(" ");
        delays.put(p[0], Long.parseLong(p[1]));
        break;
      }
      case "newname": newNames.add(rest); break;
      case "saveas": saveAsName = rest; break;
      case "drop": dropConnections(); break;
      case "tracks":
        for (Slot s : tracks) {
          if (s.exists.peek()) out.add("track " + s.index + " " + s.type.peek() + " " + (s.arm.peek() ? 1 : 0) + " "
              + (s.audioInput.peek() ? 1 : 0) + " " + s.name.peek());
        }
        break;
      case "markers":
        for (int i = 0; i < CUES; i++) {
          if (markers[i].exists.peek()) out.add("marker " + i + " " + markers[i].position.peek() + " " + markers[i].name.peek());
        }
        break;
      case "actions":
        for (String a : actions) out.add("action " + a);
        break;
      case "log":
        try {
          if (Files.exists(logFile)) {
            for (String l : Files.readAllLines(logFile, StandardCharsets.UTF_8)) out.add("log " + l);
          }
        } catch (IOException e) {
          throw new IllegalStateException("cannot read " + logFile + ": " + e);
        }
        break;
      case "state":
        out.add("state playing=" + playing.peek() + " record=" + arrangerRecord.peek() + " loop=" + arrangerLoop.peek()
            + " start=" + playStart.peek() + " failures=" + failures.size());
        for (Throwable t : failures) out.add("failure " + t);
        break;
      default: throw new IllegalArgumentException("unknown control line: " + line);
    }
    return out;
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 1) {
      System.err.println("usage: FakeBitwigHost <archive>");
      System.exit(2);
    }
    PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
    FakeBitwigHost h = new FakeBitwigHost(Paths.get(args[0]), true);
    h.init();
    out.println("ready");
    Thread control = new Thread(() -> {
      try (BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8))) {
        String line;
        while ((line = in.readLine()) != null) {
          String l = line;
          h.inbox.add(() -> {
            try {
              for (String r : h.command(l)) out.println(r);
              out.println("ok");
            } catch (RuntimeException e) {
              out.println("error " + e);
            }
          });
        }
      } catch (IOException e) {
        // treated as end of input
      }
      h.inbox.add(() -> {
        h.extension.exit();
        System.exit(0);
      });
    }, "fake-host-control");
    control.setDaemon(true);
    control.start();
    h.serve();
  }
}
