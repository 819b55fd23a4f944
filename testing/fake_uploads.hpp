// The upload routes of the fake web service, installed on a `FakeService` (signed-in routes).
//
// - POST /api/v1/uploads reads {"kind","size","sha256","display_name",...}; content whose
//   SHA-256 the service already holds (`add_known_content`, or an upload that finished) gets
//   {"duplicate":true,"session_id":...}; otherwise a new upload "up<N>" with the service's
//   chunk size and the matching chunk count. N continues after the uploads already in the
//   store folder, and an upload's file is created new (never truncated), so a service
//   restarted on the same store never hands out an earlier upload's id or overwrites its
//   bytes. Its routes are added on the spot:
// - PUT /api/v1/uploads/<id>/chunks/<n> checks the index, the length and "X-Chunk-SHA256"
//   (400 on a mismatch) and writes the bytes at their offset into the upload's assembled file
//   on disk (in the folder given at construction), so tests can compare it with the original;
// - GET /api/v1/uploads/<id> answers {"received":[...],"state":"uploading"} until the upload is
//   completed, then the scripted status replies one per request (the last one repeats;
//   default {"state":"done","session_id":"session-<id>"}), "received" filled in;
// - POST /api/v1/uploads/<id>/complete needs every chunk (else 409), then verifies the
//   assembled bytes against the `sha256` given at create, as the real service does: on a
//   mismatch every later status answers {"state":"failed","reason":"sha256 mismatch"} and the
//   content is not recorded as held.
// Faults per request go through `FakeService::inject` on these exact paths.
//
// Thread-safe; handlers run on the service's connection threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_service.hpp"

namespace lk::testing {

struct FakeUpload {
  std::string id;
  std::string kind;
  std::string display_name;
  std::string create_body;  // the create request's JSON as received
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t chunk_bytes = 0;
  std::uint64_t chunk_count = 0;
  std::set<std::uint64_t> received;
  std::vector<std::uint64_t> chunk_puts;  // every accepted PUT, in arrival order
  bool completed = false;
  bool verified = false;            // completed, and the assembled bytes match `sha256`
  std::filesystem::path assembled;  // the bytes received, at their offsets
};

class FakeUploads {
 public:
  FakeUploads(FakeService& service, std::filesystem::path store);
  FakeUploads(const FakeUploads&) = delete;
  FakeUploads& operator=(const FakeUploads&) = delete;

  void set_chunk_bytes(std::uint64_t n);
  // A create request for this content is answered as a duplicate.
  void add_known_content(std::string sha256, std::optional<std::string> session_id);
  // The status replies after completion (JSON objects; "received" is added when missing).
  void script_after_complete(std::vector<std::string> replies);
  // Called after a chunk has been stored, with the upload id and the chunk index.
  void on_chunk(std::function<void(const std::string&, std::uint64_t)> hook);
  // The next create answers with this body instead (once).
  void answer_next_create(std::string body);
  // Test hook: the next accepted chunk is stored with its first byte changed, as if the
  // client had sent wrong bytes under a matching chunk checksum.
  void mangle_next_chunk();

  std::vector<FakeUpload> uploads() const;
  std::optional<FakeUpload> upload(const std::string& id) const;

 private:
  Reply create(const LoggedRequest& r);
  Reply chunk(const std::string& id, std::uint64_t index, const LoggedRequest& r);
  Reply status(const std::string& id);
  Reply complete(const std::string& id);

  FakeService& service_;
  std::filesystem::path store_;
  mutable std::mutex mu_;
  std::uint64_t chunk_bytes_ = 4 << 20;
  std::map<std::string, std::optional<std::string>> known_;
  std::vector<std::string> script_;
  std::map<std::string, std::size_t> script_pos_;
  std::function<void(const std::string&, std::uint64_t)> on_chunk_;
  std::optional<std::string> next_create_;
  std::map<std::string, FakeUpload> uploads_;
  // The SHA-256 of each upload's chunks received in order so far, so that completing an
  // upload sent front to back needs no second read of its file.
  struct InOrder;
  std::map<std::string, std::shared_ptr<InOrder>> in_order_;
  bool mangle_next_ = false;
  std::uint64_t next_id_ = 1;
};

// The N of the "up<N>.bin" files already in the store folder, or 0.
std::uint64_t largest_stored_upload(const std::filesystem::path& store);

// SHA-256 of a file as 64 lowercase hex digits (empty when it cannot be read).
std::string file_sha256(const std::filesystem::path& path);

}  // namespace lk::testing
