// The runner's end of the program link for the extension's Java tests: a 127.0.0.1 listener
// published in the port file, frames, the handshake and MACed requests, built from the wire
// rules and labels the runner uses (the labels are read from link_labels.txt). Replies are
// collected by a reader thread; the test thread waits for them while it pumps the fake host.
import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;

public final class LinkPeer implements AutoCloseable {
  public static final class Reply {
    public final int cmd;
    public final int seq;
    public final String text;
    Reply(int cmd, int seq, String text) {
      this.cmd = cmd;
      this.seq = seq;
      this.text = text;
    }
    @Override public String toString() { return "reply " + cmd + "/" + seq + " " + text; }
  }

  public final Map<String, String> labels;
  public byte[] key;
  private final ServerSocket server;
  private volatile Socket socket;
  public final AtomicInteger accepted = new AtomicInteger();
  private final LinkedBlockingQueue<Reply> replies = new LinkedBlockingQueue<>();
  private String challenge;
  private byte[] sessionKey;
  public long counter;
  private int seq;

  public LinkPeer(Path stateDir, Path labelsFile, byte[] key) throws IOException {
    this.labels = readLabels(labelsFile);
    this.key = key;
    server = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
    Files.createDirectories(stateDir);
    Files.writeString(stateDir.resolve("program-link.port"), Integer.toString(server.getLocalPort()));
    Thread t = new Thread(this::acceptLoop, "peer-accept");
    t.setDaemon(true);
    t.start();
  }

  public static Map<String, String> readLabels(Path file) throws IOException {
    Map<String, String> m = new HashMap<>();
    for (String line : Files.readAllLines(file, StandardCharsets.US_ASCII)) {
      Matcher x = Pattern.compile("^([a-z]+)=(.*)$").matcher(line);
      if (x.matches()) m.put(x.group(1), x.group(2));
    }
    return m;
  }

  public int port() { return server.getLocalPort(); }

  private void acceptLoop() {
    try {
      for (;;) {
        Socket s = server.accept();
        socket = s;
        accepted.incrementAndGet();
        Thread t = new Thread(() -> readLoop(s), "peer-reader");
        t.setDaemon(true);
        t.start();
      }
    } catch (IOException e) {
      // closed
    }
  }

  private void readLoop(Socket s) {
    try (DataInputStream in = new DataInputStream(s.getInputStream())) {
      for (;;) {
        int n = in.readInt();
        byte[] b = new byte[n];
        in.readFully(b);
        if (n < 7 || (b[0] & 0xFF) != 0xF0 || b[1] != 0x7D || b[2] != 'L' || b[3] != 'S' || (b[n - 1] & 0xFF) != 0xF7) {
          replies.add(new Reply(-1, -1, "malformed"));
          continue;
        }
        replies.add(new Reply(b[4] & 0xFF, b[5] & 0xFF, new String(b, 6, n - 7, StandardCharsets.ISO_8859_1)));
      }
    } catch (IOException e) {
      // closed
    }
  }

  // Pumps the host until the extension's real connection (the one after its probe) is up.
  public boolean awaitConnection(FakeBitwigHost h, long virtualMs) throws InterruptedException {
    long end = h.now() + virtualMs;
    while (h.now() < end) {
      h.run(100);
      if (h.pump(() -> accepted.get() >= 2 && h.connectRequests > 0 && socket != null, 50)) {
        h.pump(() -> false, 100);  // the host's connection callback
        return true;
      }
    }
    return false;
  }

  public static byte[] frame(int cmd, int seq, byte[] payload) {
    int body = payload.length + 7;
    byte[] out = new byte[body + 4];
    out[0] = (byte) (body >>> 24);
    out[1] = (byte) (body >>> 16);
    out[2] = (byte) (body >>> 8);
    out[3] = (byte) body;
    out[4] = (byte) 0xF0;
    out[5] = 0x7D;
    out[6] = 'L';
    out[7] = 'S';
    out[8] = (byte) cmd;
    out[9] = (byte) seq;
    System.arraycopy(payload, 0, out, 10, payload.length);
    out[out.length - 1] = (byte) 0xF7;
    return out;
  }

  public void sendRaw(byte[] bytes) throws IOException {
    OutputStream o = socket.getOutputStream();
    o.write(bytes);
    o.flush();
  }

  public int nextSeq() {
    seq = (seq + 1) & 0x7F;
    return seq;
  }

  public void send(int cmd, int s, String payload) throws IOException {
    sendRaw(frame(cmd, s, payload.getBytes(StandardCharsets.US_ASCII)));
  }

  // The next reply, pumping the host meanwhile (no virtual time passes); null after realMs.
  public Reply next(FakeBitwigHost h, long realMs) throws InterruptedException {
    h.pump(() -> !replies.isEmpty(), realMs);
    return replies.poll();
  }

  public boolean quiet() {
    return replies.isEmpty();
  }

  public Reply call(FakeBitwigHost h, int cmd, String payload) throws Exception {
    int s = nextSeq();
    send(cmd, s, payload);
    Reply r = next(h, 3000);
    if (r == null) throw new IllegalStateException("no reply to command " + cmd);
    if (r.cmd != (cmd | 0x40) || r.seq != s) throw new IllegalStateException("unexpected " + r + " to " + cmd + "/" + s);
    return r;
  }

  public static byte[] hmac(byte[] k, byte[] message) throws Exception {
    Mac mac = Mac.getInstance("HmacSHA256");
    mac.init(new SecretKeySpec(k, "HmacSHA256"));
    return mac.doFinal(message);
  }

  public static String hex(byte[] b) {
    StringBuilder sb = new StringBuilder();
    for (byte x : b) sb.append(String.format("%02x", x & 0xFF));
    return sb.toString();
  }

  public Reply hello(FakeBitwigHost h) throws Exception {
    Reply r = call(h, 1, "");
    Matcher m = Pattern.compile("\"challenge\":\"([0-9a-f]{32})\"").matcher(r.text);
    challenge = m.find() ? m.group(1) : null;
    return r;
  }

  public String proofFor(String c) throws Exception {
    return hex(hmac(key, (labels.get("proof") + c).getBytes(StandardCharsets.US_ASCII)));
  }

  public Reply proof(FakeBitwigHost h) throws Exception {
    String c = challenge == null ? "00000000000000000000000000000000" : challenge;
    Reply r = call(h, 9, "{\"proof\":\"" + proofFor(c) + "\"}");
    if (r.text.startsWith("{\"ok\":true")) {
      String srv = hex(hmac(key, (labels.get("server") + c).getBytes(StandardCharsets.US_ASCII)));
      if (!r.text.equals("{\"ok\":true,\"srv\":\"" + srv + "\"}")) throw new IllegalStateException("bad srv " + r.text);
      sessionKey = hmac(key, (labels.get("session") + c).getBytes(StandardCharsets.US_ASCII));
      counter = 0;
    }
    return r;
  }

  public void handshake(FakeBitwigHost h) throws Exception {
    Reply a = hello(h);
    if (!a.text.startsWith("{\"ok\":true")) throw new IllegalStateException("hello: " + a.text);
    Reply b = proof(h);
    if (!b.text.startsWith("{\"ok\":true")) throw new IllegalStateException("proof: " + b.text);
  }

  public String payload(int cmd, int s, long c, String json) throws Exception {
    byte[] tail = (c + "." + json).getBytes(StandardCharsets.US_ASCII);
    byte[] msg = new byte[tail.length + 2];
    msg[0] = (byte) s;
    msg[1] = (byte) cmd;
    System.arraycopy(tail, 0, msg, 2, tail.length);
    return c + "." + hex(hmac(sessionKey, msg)) + "." + json;
  }

  // Sends an authenticated request with the next counter; the reply is read with `next`.
  public int request(int cmd, String json) throws Exception {
    int s = nextSeq();
    send(cmd, s, payload(cmd, s, ++counter, json));
    return s;
  }

  // An authenticated request answered at once.
  public Reply command(FakeBitwigHost h, int cmd, String json) throws Exception {
    int s = request(cmd, json);
    Reply r = next(h, 3000);
    if (r == null) throw new IllegalStateException("no reply to command " + cmd);
    if (r.cmd != (cmd | 0x40) || r.seq != s) throw new IllegalStateException("unexpected " + r + " to " + cmd + "/" + s);
    return r;
  }

  @Override
  public void close() throws IOException {
    server.close();
    Socket s = socket;
    if (s != null) s.close();
  }
}
