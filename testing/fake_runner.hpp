// A fake runner serving the window's pipe: a Unix stream socket at a given path.
//
// It accepts one client at a time, records every request line it receives (across all
// connections), and answers as scripted per command word: "ok", "error" with a code and a
// message, "late" (held until `release_late`), or never. "hello" gets the hello reply,
// "subscribe" and "snapshot" get the scripted snapshot (every reply echoes the request's id
// when it has one). Tests push raw lines or bytes to the client and close the connection on
// demand. Listening stops when the object is destroyed. `kPairedDevice` is the paired
// computer most snapshots in the tests describe.
//
// Thread-safety: one server thread; every public function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lk::testing {

// A snapshot's "device" member (a JSON member, no braces around it) for the window's tests: this
// computer, "Band Room", paired to the band "The Larks" on https://band.example and confirmed.
// A test splices it into the snapshot it scripts: `R"({"state":"idle",)" + kPairedDevice + "}"`.
inline const std::string kPairedDevice = R"("device":{"name":"Band Room","server":"https://band.example","band_name":"The Larks","paired":true,"band_confirmed":true})";

class FakeRunner {
 public:
  enum class Answer { Ok, Error, Late, Never };
  struct Script {
    Answer answer = Answer::Ok;
    std::string code;
    std::string message;
  };

  explicit FakeRunner(std::filesystem::path socket_path);
  ~FakeRunner();
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void script(const std::string& cmd, Script s);
  // The snapshot object sent for "subscribe" and "snapshot" (compact JSON, without "t"/"id").
  void set_snapshot(std::string object_json);
  // Answers held "late" requests now, with "ok".
  void release_late();
  // Writes these bytes to the connected client as they are (false when none is connected).
  bool push(const std::string& bytes);
  // Pushes a snapshot line of this object (compact JSON, without "t"): its text with "t" put
  // first and a line feed after, the way the runner sends each new snapshot to a subscriber.
  bool push_snapshot(const std::string& object_json);
  // Ends the current connection.
  void close_client();

  std::vector<std::string> requests() const;
  std::size_t connections() const;
  // Waits (real time) until at least `n` request lines arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void serve();
  void handle(int fd, const std::string& line);
  bool write_locked(int fd, const std::string& bytes);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Script> scripts_;
  std::string snapshot_ = "{}";
  std::vector<std::string> requests_;
  std::vector<std::string> late_ids_;
  std::size_t connections_ = 0;
  int client_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lk::testing
