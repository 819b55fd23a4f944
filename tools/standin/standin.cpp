// `larkspire-standin`: a stand-in for the band's web service, for trying the whole system on one
// computer without an account anywhere, and the server of the transfer benchmark.
//
//   larkspire-standin --store <folder> [--port <n>] [--hold]
// It listens on 127.0.0.1, port 8787 unless `--port` says otherwise (0: a free one), and
// prints its address and its process id. Every device-code pairing is approved at its first poll for the band
// "The Wrens" (not band-bound, poll interval 1 s) and the device's key is registered for
// logins; GET /api/v1/meta answers a version document that switches on no reports; uploads are
// stored in the folder, one line printed for each upload received and verified, and a finished
// upload's status names its session: the file's name without ".dawproject" as `title`, and one
// song. It serves until SIGINT or SIGTERM; standard input is not watched.
//
// With `--hold` the stand-in waits for a go-ahead at two points, so each step can be watched:
// a pairing is approved only at its first poll after a SIGUSR1 that came once its code was
// handed out, and the chunks of an upload are answered only after a SIGUSR1 that came once the
// upload was created. Each SIGUSR1 lets everything waiting at that moment go on.
//
// For the transfer benchmark it is the fake web service's upload routes as a lean process of
// its own, so that the benchmark measures the uploader (and `curl`), not the server:
//   larkspire-standin <device id> <public key hex> <store folder>
// prints the port on standard output, then serves until standard input closes.
//
// The upload routes are served here over plain sockets: HTTP/1.1 with kept-alive connections,
// Nagle off, a body read in large pieces straight into its chunk buffer and hashed as the
// pieces arrive. They answer as the test fake's upload routes do (testing/fake_uploads.hpp):
// a chunk is checked against its length and "X-Chunk-SHA256" before it is stored at its
// offset, upload ids continue after the uploads already in the store and a stored upload is
// never truncated, and `complete` verifies the assembled bytes against the `sha256` given at
// create (a mismatch ends in the failed state). The SHA-256 of the chunks received in order is
// kept by a thread of its own while the chunks arrive, so completing an upload sent front to
// back costs no second read; any other order reads the stored file at the end.
//
// Every other request (the device login) is relayed over loopback to the in-process test
// fake, which issues the session tokens the upload routes then accept. Requests with a
// chunked body or an "Expect" other than 100-continue are refused.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/codec/hex.hpp"
#include "common/crypto/sha256.hpp"
#include "testing/fake_pairing.hpp"
#include "testing/fake_service.hpp"
#include "testing/fake_uploads.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxHead = 64 << 10;
constexpr std::size_t kMaxSmallBody = 1 << 20;
constexpr std::size_t kBodyPiece = 256 << 10;
constexpr std::uint64_t kChunkBytes = 4 << 20;
constexpr std::size_t kHashQueue = 3;  // chunks waiting for the in-order hash, at most

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view v) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool pwrite_all(int fd, const char* p, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

struct Head {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string raw;  // request line and headers as received, without the blank line
  std::uint64_t content_length = 0;
  bool close = false;

  std::string_view header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (iequals(k, name)) return v;
    return {};
  }
};

// One client connection: bytes read ahead of the current request stay in `pending`.
struct Connection {
  int fd = -1;
  std::string pending;

  // Reads the next request head; false at the end of the connection or on a malformed head.
  bool read_head(Head& head) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead) return false;
      char buf[16 << 10];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    head = Head{};
    head.raw = pending.substr(0, end);
    pending.erase(0, end + 4);
    std::string_view text = head.raw;
    const auto line_end = text.find("\r\n");
    std::string_view line = text.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || line.substr(sp2 + 1) != "HTTP/1.1") return false;
    head.method = line.substr(0, sp1);
    head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 2);
    while (!text.empty()) {
      const auto next = text.find("\r\n");
      std::string_view h = text.substr(0, next);
      text = next == std::string_view::npos ? std::string_view() : text.substr(next + 2);
      const auto colon = h.find(':');
      if (colon == std::string_view::npos) return false;
      head.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
    }
    if (!head.header("Transfer-Encoding").empty()) return false;
    const std::string_view expect = head.header("Expect");
    if (!expect.empty() && !iequals(expect, "100-continue")) return false;
    if (const std::string_view len = head.header("Content-Length"); !len.empty()) {
      auto n = parse_u64(len);
      if (!n) return false;
      head.content_length = *n;
    }
    head.close = iequals(head.header("Connection"), "close");
    if (!expect.empty() && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    return true;
  }

  // Fills `out` with the next bytes of the body, calling `piece` on each part as it lands.
  template <class F>
  bool read_body(char* out, std::size_t length, F&& piece) {
    std::size_t done = std::min(length, pending.size());
    std::memcpy(out, pending.data(), done);
    pending.erase(0, done);
    if (done) piece(out, done);
    while (done < length) {
      const ssize_t n = ::recv(fd, out + done, std::min(length - done, kBodyPiece), MSG_WAITALL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      piece(out + done, static_cast<std::size_t>(n));
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool reply(int status, std::string_view body, bool close) {
    const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 401 ? "Unauthorized"
                                            : status == 404 ? "Not Found" : status == 409 ? "Conflict"
                                                                          : "Error";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
    out += body;
    return send_all(fd, out);
  }
};

std::string json_error(std::string_view word) { return nlohmann::json{{"error", word}}.dump(); }

// The title a finished upload's session gets: the file's name without its export extension.
std::string session_title(std::string_view display_name) {
  constexpr std::string_view ext = ".dawproject";
  if (display_name.size() > ext.size() && display_name.ends_with(ext)) display_name.remove_suffix(ext.size());
  return std::string(display_name);
}

struct Upload {
  std::string id;
  std::string display_name;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t chunk_count = 0;
  fs::path file;
  std::set<std::uint64_t> received;
  bool completed = false;
  bool verified = false;
  // The hash of the chunks received in order, fed by the hashing thread.
  lk::crypto::Sha256 in_order;
  std::uint64_t next = 0;     // the chunk that continues it
  std::size_t queued = 0;     // chunks handed to the hashing thread and not yet hashed
  bool broken = false;        // a chunk came again after it was hashed: read the file at the end
  std::uint64_t releases = 0; // the go-aheads given before it was created (`--hold`)
};

using Buffer = std::unique_ptr<char[]>;

class UploadStore {
 public:
  // Called once for each upload whose assembled bytes matched, outside the store's lock.
  using Received = std::function<void(const std::string& display_name, std::uint64_t size, const fs::path& file)>;

  // With `hold`, an upload's chunks wait for a `release` given after its creation.
  explicit UploadStore(fs::path store, Received received = {}, bool hold = false)
      : store_(std::move(store)), received_(std::move(received)), hold_(hold) {
    fs::create_directories(store_);
    next_id_ = lk::testing::largest_stored_upload(store_) + 1;
    hasher_ = std::thread([this] { hash_in_order(); });
    hasher_.detach();  // ends with the process
  }

  // Handles one upload request (the body still unread); false when the connection must close.
  bool serve(Connection& c, const Head& head) {
    const std::string_view base = "/api/v1/uploads";
    std::string_view rest = std::string_view(head.target).substr(base.size());
    if (rest.empty() && head.method == "POST") return create(c, head);
    if (rest.size() < 2 || rest[0] != '/') return not_found(c, head);
    rest.remove_prefix(1);
    const auto slash = rest.find('/');
    const std::string id(rest.substr(0, slash));
    const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    {
      std::lock_guard lock(mu_);
      if (!uploads_.contains(id)) return not_found(c, head);
    }
    if (tail.empty() && head.method == "GET") return drain_then(c, head, status(id));
    if (tail == "/complete" && head.method == "POST") return drain_then(c, head, complete(id));
    if (tail.starts_with("/chunks/") && head.method == "PUT") {
      auto index = parse_u64(tail.substr(8));
      if (index) return chunk(c, head, id, *index);
    }
    return not_found(c, head);
  }

  void release() {
    std::lock_guard lock(mu_);
    ++releases_;
    released_.notify_all();
  }

 private:
  struct Answer {
    int status = 200;
    std::string body = "{}";
  };

  // Reads and drops a small body, then answers.
  bool drain_then(Connection& c, const Head& head, Answer a) {
    if (head.content_length > kMaxSmallBody) {
      c.reply(413, json_error("too_large"), true);
      return false;
    }
    std::string body(head.content_length, '\0');
    if (!c.read_body(body.data(), body.size(), [](const char*, std::size_t) {})) return false;
    return c.reply(a.status, a.body, head.close) && !head.close;
  }
  bool not_found(Connection& c, const Head& head) { return drain_then(c, head, {404, json_error("not_found")}); }

  bool create(Connection& c, const Head& head) {
    if (head.content_length > kMaxSmallBody) {
      c.reply(413, json_error("too_large"), true);
      return false;
    }
    std::string text(head.content_length, '\0');
    if (!c.read_body(text.data(), text.size(), [](const char*, std::size_t) {})) return false;
    const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("size") || !body["size"].is_number_unsigned() || !body.contains("sha256") ||
        !body["sha256"].is_string())
      return c.reply(400, json_error("bad_request"), head.close) && !head.close;
    auto u = std::make_unique<Upload>();
    u->sha256 = body["sha256"].get<std::string>();
    if (body.contains("display_name") && body["display_name"].is_string())
      u->display_name = body["display_name"].get<std::string>();
    u->size = body["size"].get<std::uint64_t>();
    u->chunk_count = u->size / kChunkBytes + (u->size % kChunkBytes ? 1 : 0);
    nlohmann::json reply;
    {
      std::lock_guard lock(mu_);
      if (auto it = known_.find(u->sha256); it != known_.end()) {
        reply = {{"duplicate", true}, {"session_id", it->second}};
      } else {
        // A new file for every upload: an earlier upload's bytes are never truncated.
        for (;;) {
          u->id = "up" + std::to_string(next_id_++);
          u->file = store_ / (u->id + ".bin");
          const int fd = ::open(u->file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (fd >= 0) {
            ::close(fd);
            break;
          }
          if (errno != EEXIST) return c.reply(500, json_error("store"), head.close) && !head.close;
        }
        reply = {{"upload_id", u->id}, {"chunk_bytes", kChunkBytes}, {"chunk_count", u->chunk_count}};
        u->releases = releases_;
        const std::string id = u->id;
        uploads_[id] = std::move(u);
      }
    }
    return c.reply(200, reply.dump(), head.close) && !head.close;
  }

  bool chunk(Connection& c, const Head& head, const std::string& id, std::uint64_t index) {
    fs::path file;
    std::uint64_t expected = 0;
    bool fresh = false;
    {
      std::unique_lock lock(mu_);
      const Upload& u = *uploads_.at(id);
      if (hold_) released_.wait(lock, [&] { return releases_ > u.releases; });
      fresh = !u.received.contains(index);
      if (index >= u.chunk_count) return drain_then(c, head, {404, json_error("not_found")});
      expected = std::min(kChunkBytes, u.size - index * kChunkBytes);
      file = u.file;
    }
    if (head.content_length != expected) {
      // The body is not read: the connection ends after the answer.
      c.reply(400, json_error("wrong_length"), true);
      return false;
    }
    Buffer buffer = take_buffer();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    bool stored = fd >= 0;
    const auto offset = static_cast<off_t>(index * kChunkBytes);
    // The chunk's own hash takes each piece as it arrives, while it is still in the cache. A
    // chunk not yet accepted is also stored piece by piece (its offset holds no accepted bytes
    // until it is verified); one sent again stays in memory until it is verified, so accepted
    // bytes are never overwritten with bad ones.
    lk::crypto::Sha256 sum;
    const bool read = c.read_body(buffer.get(), expected, [&](const char* p, std::size_t n) {
      sum.update(lk::ByteView(reinterpret_cast<const std::uint8_t*>(p), n));
      if (fresh && stored) stored = pwrite_all(fd, p, n, offset + (p - buffer.get()));
    });
    const auto digest = sum.finish();
    const bool matches =
        read && head.header("X-Chunk-SHA256") == lk::codec::hex_encode(lk::ByteView(digest.data(), digest.size()));
    if (matches && !fresh && stored) stored = pwrite_all(fd, buffer.get(), expected, offset);
    if (fd >= 0) ::close(fd);
    if (!read || !matches || !stored) {
      give_back(std::move(buffer));
      if (!read) return false;
      if (!matches) return c.reply(400, json_error("checksum_mismatch"), head.close) && !head.close;
      return c.reply(500, json_error("store"), head.close) && !head.close;
    }
    {
      std::unique_lock lock(mu_);
      Upload& u = *uploads_.at(id);
      u.received.insert(index);
      if (index == u.next && !u.broken) {
        // Handed over under the lock, so the hashing thread sees the chunks in file order.
        room_.wait(lock, [this] { return queue_.size() < kHashQueue; });
        queue_.push_back({&u, std::move(buffer), expected});
        ++u.queued;
        ++u.next;
        work_.notify_one();
      } else if (index < u.next) {
        u.broken = true;
      }
    }
    if (buffer) give_back(std::move(buffer));
    return c.reply(200, "{}", head.close) && !head.close;
  }

  Answer status(const std::string& id) {
    std::lock_guard lock(mu_);
    const Upload& u = *uploads_.at(id);
    nlohmann::json reply;
    if (!u.completed)
      reply = {{"state", "uploading"}};
    else if (!u.verified)
      reply = {{"state", "failed"}, {"reason", "sha256 mismatch"}};
    else
      reply = {{"state", "done"},
               {"session_id", "session-" + id},
               {"title", session_title(u.display_name)},
               {"songs", 1}};
    reply["received"] = u.received;
    return {200, reply.dump()};
  }

  Answer complete(const std::string& id) {
    std::string digest;
    fs::path file;
    {
      std::unique_lock lock(mu_);
      Upload& u = *uploads_.at(id);
      if (u.received.size() != u.chunk_count) return {409, json_error("missing_chunks")};
      if (u.completed) return {};
      hashed_.wait(lock, [&u] { return u.queued == 0; });
      if (!u.broken && u.next == u.chunk_count) {
        const auto sum = u.in_order.finish();
        digest = lk::codec::hex_encode(lk::ByteView(sum.data(), sum.size()));
      }
      file = u.file;
    }
    // The server verifies the assembled bytes, then ingests them.
    if (digest.empty()) digest = lk::testing::file_sha256(file);
    std::string name;
    std::uint64_t size = 0;
    bool fresh = false;
    {
      std::lock_guard lock(mu_);
      Upload& u = *uploads_.at(id);
      fresh = !u.completed;
      u.completed = true;
      u.verified = digest == u.sha256;
      if (!u.verified) return {};
      known_[u.sha256] = "session-" + id;
      name = u.display_name;
      size = u.size;
    }
    if (fresh && received_) received_(name, size, file);
    return {};
  }

  void hash_in_order() {
    for (;;) {
      Queued job;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_all();
      }
      // Only this thread touches the upload's in-order hash until `queued` falls to zero.
      job.upload->in_order.update(lk::ByteView(reinterpret_cast<const std::uint8_t*>(job.bytes.get()), job.length));
      give_back(std::move(job.bytes));
      std::lock_guard lock(mu_);
      --job.upload->queued;
      hashed_.notify_all();
    }
  }

  Buffer take_buffer() {
    {
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        Buffer b = std::move(pool_.back());
        pool_.pop_back();
        return b;
      }
    }
    return Buffer(new char[kChunkBytes]);
  }
  void give_back(Buffer b) {
    std::lock_guard lock(pool_mu_);
    if (pool_.size() < 8) pool_.push_back(std::move(b));
  }

  struct Queued {
    Upload* upload = nullptr;
    Buffer bytes;
    std::size_t length = 0;
  };

  fs::path store_;
  Received received_;
  std::mutex mu_;
  std::condition_variable work_, room_, hashed_, released_;
  std::deque<Queued> queue_;
  std::map<std::string, std::unique_ptr<Upload>> uploads_;
  std::map<std::string, std::string> known_;  // sha256 -> session id of a verified upload
  std::uint64_t next_id_ = 1;
  bool hold_ = false;
  std::uint64_t releases_ = 0;
  std::thread hasher_;
  std::mutex pool_mu_;
  std::vector<Buffer> pool_;
};

class TokenCheck {
 public:
  explicit TokenCheck(lk::testing::FakeService& service) : service_(service) {}
  bool live(std::string_view authorization) {
    if (!authorization.starts_with("Bearer ")) return false;
    const std::string token(authorization.substr(7));
    std::lock_guard lock(mu_);
    if (tokens_.contains(token)) return true;
    for (auto& t : service_.issued_tokens()) tokens_.insert(std::move(t));
    return tokens_.contains(token);
  }

 private:
  lk::testing::FakeService& service_;
  std::mutex mu_;
  std::set<std::string> tokens_;
};

// Sends the request on to the test fake over a connection of its own and its reply back; the
// client's connection ends after it.
void relay(Connection& c, const Head& head, int upstream_port) {
  if (head.content_length > kMaxSmallBody) return;
  std::string body(head.content_length, '\0');
  if (!c.read_body(body.data(), body.size(), [](const char*, std::size_t) {})) return;
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (up < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request = head.raw.substr(0, head.raw.find("\r\n")) + "\r\n";
  for (const auto& [k, v] : head.headers)
    if (!iequals(k, "Connection") && !iequals(k, "Expect")) request += k + ": " + v + "\r\n";
  request += "Connection: close\r\n\r\n" + body;
  if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && send_all(up, request)) {
    char buf[16 << 10];
    for (;;) {
      const ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !send_all(c.fd, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
  }
  ::close(up);
}

void serve_connection(int fd, UploadStore& store, TokenCheck& tokens, int upstream_port) {
  Connection c{fd, {}};
  Head head;
  while (c.read_head(head)) {
    const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
    if (!path.starts_with("/api/v1/uploads") ||
        (path.size() > 15 && path[15] != '/')) {
      relay(c, head, upstream_port);
      break;
    }
    if (!tokens.live(head.header("Authorization"))) {
      if (head.content_length > 0) {
        c.reply(401, json_error("unauthorized"), true);
        break;
      }
      if (!c.reply(401, json_error("unauthorized"), head.close) || head.close) break;
      continue;
    }
    if (!store.serve(c, head)) break;
  }
  ::close(fd);
}

// A listening socket on 127.0.0.1 (`port` 0: a free one), or -1 with errno set.
int listen_loopback(int port, int& bound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int saved = errno;
    ::close(listener);
    errno = saved;
    return -1;
  }
  bound = ntohs(addr.sin_port);
  return listener;
}

// Accepts connections on a thread of its own, one thread per connection.
void accept_forever(int listener, UploadStore& store, TokenCheck& tokens, int upstream_port) {
  std::thread([=, &store, &tokens] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread(serve_connection, fd, std::ref(store), std::ref(tokens), upstream_port).detach();
    }
  }).detach();
}

// A name sent by the client, shown on the terminal: control characters become "?".
std::string printable(std::string_view name) {
  std::string out;
  for (char c : name) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

constexpr const char* kStandInUsage = "usage: larkspire-standin --store <folder> [--port <n>] [--hold]\n"
                                      "       larkspire-standin <device id> <public key hex> <store folder>\n";

int stand_in(int argc, char** argv) {
  std::optional<std::string> store_dir;
  int port = 8787;
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--hold") {
      hold = true;
      continue;
    }
    if ((arg == "--store" || arg == "--port") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (arg == "--store") {
        store_dir = std::string(value);
      } else {
        auto n = parse_u64(value);
        if (!n || *n > 65535) {
          std::fprintf(stderr, "error: --port takes a number from 0 to 65535\n");
          return 2;
        }
        port = static_cast<int>(*n);
      }
      continue;
    }
    std::fputs(kStandInUsage, stderr);
    return 2;
  }
  if (!store_dir || store_dir->empty()) {
    std::fputs(kStandInUsage, stderr);
    return 2;
  }
  std::error_code ec;
  fs::create_directories(*store_dir, ec);
  if (ec) {
    std::fprintf(stderr, "error: cannot create %s: %s\n", store_dir->c_str(), ec.message().c_str());
    return 1;
  }
  // Every thread started from here on leaves the stop and go-ahead signals to `sigwait` below.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  int bound = 0;
  const int listener = listen_loopback(port, bound);
  if (listener < 0) {
    std::fprintf(stderr, "error: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(bound);
  lk::testing::FakeService service;
  service.set_logged_body_limit(0);
  lk::testing::FakePairing pairing(service);
  pairing.approve_every_pairing("The Wrens", url + "/pair", hold);
  service.route("GET", "/api/v1/meta", [](const lk::testing::LoggedRequest&) {
    return lk::testing::Reply::json(R"({"server_version":"0.0.0","api_version":3,"min_runner_version":"0.1.0",)"
                                    R"("capabilities":[],"upload_kinds":["dawproject"]})");
  });
  std::mutex print_mu;
  UploadStore store(*store_dir, [&print_mu](const std::string& name, std::uint64_t size, const fs::path& file) {
    std::lock_guard lock(print_mu);
    std::printf("received %s (%llu bytes) -> %s\n", printable(name).c_str(), static_cast<unsigned long long>(size),
                file.c_str());
    std::fflush(stdout);
  }, hold);
  TokenCheck tokens(service);
  accept_forever(listener, store, tokens, service.port());
  {
    std::lock_guard lock(print_mu);
    // The process id is printed for `kill -USR1`, the go-ahead of `--hold`.
    std::printf("Larkspire stand-in web service on %s (process %d); uploads are stored in %s. Ctrl-C ends it.\n",
                url.c_str(), static_cast<int>(::getpid()), store_dir->c_str());
    std::fflush(stdout);
  }
  for (;;) {
    int signal = 0;
    if (sigwait(&stops, &signal) != 0) continue;
    if (signal != SIGUSR1) break;
    pairing.release_approvals();
    store.release();
  }
  // Connection threads may still be running: end without unwinding what they use.
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Chunk buffers are kept in the heap and reused, never mapped and unmapped each time.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  if (argc > 1 && std::string_view(argv[1]).starts_with("--")) return stand_in(argc, argv);
  if (argc != 4) {
    std::fputs(kStandInUsage, stderr);
    return 2;
  }
  auto key = lk::codec::hex_decode(argv[2]);
  if (!key || key->size() != 32) return 2;
  std::array<unsigned char, 32> pub{};
  std::copy(key->begin(), key->end(), pub.begin());
  lk::testing::FakeService service;
  service.set_logged_body_limit(0);
  service.register_device(argv[1], pub);
  UploadStore store(argv[3]);
  TokenCheck tokens(service);

  int bound = 0;
  const int listener = listen_loopback(0, bound);
  if (listener < 0) return 1;
  accept_forever(listener, store, tokens, service.port());

  std::printf("%d\n", bound);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Connection threads may still be running: end without unwinding what they use.
  std::fflush(stdout);
  ::_exit(0);
}
