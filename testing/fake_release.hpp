// A release on the fake web service, for the self-update tests.
//
// `FakeRelease` adds to a `FakeService`:
// - GET /api/v1/meta with `latest_runner` naming the release's files under the platform keys
//   the test gives (for example "linux/x86_64", "linux/x86_64/window");
// - GET /releases/<version>/SHA256SUMS: a `sha256sum`-layout list of every file (or a text
//   the test sets), and /releases/<version>/SHA256SUMS.sig: its 64-byte Ed25519 signature by
//   a fixed test seed (or raw bytes the test sets);
// - GET /releases/<version>/<name>: each file streamed in pieces, with the faults of
//   `FileFaults` (status, cut short, a changed byte, a declared length, a pause per piece).
// `program_script` makes a file that runs on this machine and prints a version line.
//
// Thread-safe: the state is read by the service's threads under a lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_service.hpp"

namespace lk::testing {

struct ReleaseFile {
  std::string key;    // the platform key in `downloads`
  std::string name;   // the file name in the address and in the list
  std::string bytes;  // the content
};

struct FileFaults {
  int status = 0;                            // answer with this status and a short body instead
  std::optional<std::size_t> cut_after;      // break the connection after this many bytes
  bool change_byte = false;                  // flip the last byte's low bit
  std::optional<std::uint64_t> declared_length;  // Content-Length to send; chunked when absent
  bool chunked = false;                      // send without Content-Length even without a declared one
  std::chrono::milliseconds piece_delay{0};  // pause before each piece
  std::size_t piece = 65'536;
};

class FakeRelease {
 public:
  explicit FakeRelease(FakeService& service);
  ~FakeRelease();

  // The key that verifies the list's signature.
  static std::array<std::uint8_t, 32> public_key();
  // "#!/bin/sh" printing "larkspire <version>" and exiting 0.
  static std::string program_script(std::string_view version);

  // Publishes the release (list and signature computed from the files).
  void publish(std::string version, std::vector<ReleaseFile> files);
  // Replaces the list text and signs it (`sign` false keeps the earlier signature).
  void set_sums(std::string text, bool sign = true);
  void set_signature(std::string raw);
  void set_faults(std::string_view name, FileFaults faults);
  // The `sha256` the meta document gives for a file ("" to leave it empty).
  void set_stated_sha256(std::string_view name, std::string hex);

  std::string version() const;
  std::string sums() const;
  // "/releases/<version>/<name>"
  std::string file_path(std::string_view name) const;
  // The release record as the meta document gives it, in the web-service client's form.
  std::string meta_json() const;

  struct State;

 private:
  FakeService& service_;
  std::shared_ptr<State> state_;
};

}  // namespace lk::testing
