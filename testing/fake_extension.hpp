// A fake of the runner's Bitwig extension for tests: the extension's side of the program link,
// spoken over real loopback TCP.
//
// `connect` reads `program-link.port` from the data folder and connects to 127.0.0.1 on that
// port (the runner's listener queues it until its next accept window); a thread then answers
// every frame as the extension does:
// - hello (1): forgets the session, reads its key file (exactly 32 bytes, else no key: replies
//   "auth" "key missing or unreadable"), replies {"ok":true,"name":"Program link","version":…,
//   "api":25,"challenge":32 lowercase hex digits}.
// - proof (9): checks "proof" against HMAC-SHA256(key, proof label + challenge) ("auth" "bad
//   proof", "auth" "no challenge: send hello first"), derives the session key and replies
//   {"ok":true,"srv":…}.
// - every other command: without a key "auth" "key missing or unreadable"; otherwise the
//   counter and MAC are checked ("auth" "bad or replayed command mac"; five rejections in a
//   row drop the session key), then the command's scripted reply is sent.
// - a payload byte above 0x7F: "bad_payload" "non-7-bit byte"; a malformed frame: no reply.
// Replies are 7-bit: every byte of the scripted text is masked to 7 bits, as the extension does.
//
// Faults are scripted per command (`ExtensionReply`) and per handshake (`challenge`, `version`,
// `server_proof`). Every frame received is recorded (`requests`). Methods are thread-safe; the
// destructor closes the connection and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lk::testing {

// A frame the runner must drop, sent before the real reply.
enum class Junk {
  late,       // a reply to the same command with the previous sequence number
  foreign,    // a reply to another command with this sequence number
  echo,       // the request's command without the reply bit
  bad_start,  // a body not starting with F0 7D "LS"
  bad_end,    // a body not ending in F7
  high_byte,  // a payload byte above 0x7F
  not_json,   // a payload that is not JSON
};

struct ExtensionReply {
  std::string json = R"({"ok":true})";
  std::vector<Junk> junk_first;
  std::chrono::milliseconds delay{0};  // before anything is sent (the thread reads nothing meanwhile)
  bool no_reply = false;               // say nothing
  bool close = false;                  // close the connection instead of replying
  bool oversize = false;               // announce a 1,048,577-byte body and send nothing more
  bool empty_payload = false;          // a matching reply with no payload at all
};

struct ExtensionRequest {
  std::uint8_t command = 0;
  std::uint8_t sequence = 0;
  std::string payload;  // as received
  // Authenticated commands: the payload's parts and whether the MAC and counter were accepted.
  std::uint64_t counter = 0;
  std::string mac;
  std::string json;
  bool verified = false;
};

class FakeExtension {
 public:
  // Reads its key from `<data_dir>/program-link.key` unless `use_key_file` names another.
  explicit FakeExtension(std::filesystem::path data_dir);
  ~FakeExtension();
  FakeExtension(const FakeExtension&) = delete;
  FakeExtension& operator=(const FakeExtension&) = delete;

  void use_key_file(std::filesystem::path path);
  void set_version(std::optional<std::string> version);   // "2.5" unless set; none: no member
  void set_challenge(std::string challenge);              // sent as is; proofs use it lowercased
  void set_server_proof(std::string srv);                 // a wrong "srv"
  void reply_always(std::uint8_t command, ExtensionReply reply);  // every later request
  void reply_once(std::uint8_t command, ExtensionReply reply);    // the next request only

  // Connects to the port in the port file; false when there is none or the connect failed.
  bool connect();
  // Closes the connection from this side.
  void close();

  std::vector<ExtensionRequest> requests() const;
  // Waits until `n` requests have been recorded; false when `timeout` passed first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the runner closed the connection (this side read end of file).
  bool wait_closed(std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void handle(std::uint8_t cmd, std::uint8_t seq, const std::string& payload);
  void send_reply(std::uint8_t cmd, std::uint8_t seq, const std::string& text);
  void send_raw(const std::string& bytes);

  std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::filesystem::path key_path_;
  std::optional<std::string> version_ = "2.5";
  std::optional<std::string> challenge_override_;
  std::optional<std::string> srv_override_;
  std::map<std::uint8_t, ExtensionReply> always_;
  std::map<std::uint8_t, std::deque<ExtensionReply>> once_;
  std::vector<ExtensionRequest> requests_;
  bool closed_by_peer_ = false;

  // Extension state, touched by the serving thread only.
  std::optional<std::string> key_;
  std::optional<std::string> challenge_;
  std::optional<std::string> session_key_;
  std::uint64_t last_counter_ = 0;
  int failures_ = 0;

  int fd_ = -1;
  std::thread thread_;
};

}  // namespace lk::testing
