/*
 * Serves chunked uploads to tests from in-memory records plus one file on disk per upload. The
 * constructor installs just the create route; create then adds the status, chunk and complete
 * routes for the id it hands out. A chunk passes its length and checksum tests, is written at its
 * offset and, if it came in order, also feeds a running hash that lets complete skip rereading the
 * file. One mutex guards the records and test settings, and it is released for chunk writes,
 * whole-file hashing, route installation and the test's hook.
 */
#include "testing/fake_uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <vector>

#include "common/crypto/sha256.hpp"

namespace lk::testing {
namespace {

std::string json_error(std::string_view word) { return nlohmann::json{{"error", word}}.dump(); }

std::string hex_of(const crypto::Sha256Digest& sum) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : sum) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

std::uint64_t largest_stored_upload(const std::filesystem::path& store) {
  std::uint64_t largest = 0;
  std::error_code ec;
  // A missing or unreadable folder sets ec, which ends the loop and gives 0 instead of throwing.
  for (std::filesystem::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("up") || !name.ends_with(".bin")) continue;
    // Six characters are the fixed "up" and ".bin": "up12.bin" has 8, which leaves the 2 digits
    // "12".
    const std::string digits = name.substr(2, name.size() - 6);
    // The limit of 18 digits keeps stoull within 64 bits, so a stray file with a huge number is
    // skipped and can't make it throw.
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    largest = std::max<std::uint64_t>(largest, std::stoull(digits));
  }
  return largest;
}

// Running hash over chunks 0 to next-1 of one upload. It stands for the whole file only when next
// has reached the chunk count and broken is still false; otherwise complete hashes the file.
struct FakeUploads::InOrder {
  crypto::Sha256 hash;
  std::uint64_t next = 0;  // the index of the chunk that continues the hash
  bool broken = false;     // a chunk came again after it was hashed: read the file at the end
};

std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  crypto::Sha256 digest;
  std::vector<char> buffer(1 << 20);
  while (in) {
    // The last read is usually short and sets the fail bit, but gcount still reports its bytes, so
    // they are hashed before the loop ends.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = in.gcount();
    if (n > 0) digest.update(ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(n)));
  }
  return hex_of(digest.finish());
}

FakeUploads::FakeUploads(FakeService& service, std::filesystem::path store) : service_(service), store_(std::move(store)) {
  std::filesystem::create_directories(store_);
  // The scan needs the folder made above and must come before the create route can hand out ids.
  next_id_ = largest_stored_upload(store_) + 1;
  service_.route_authed("POST", "/api/v1/uploads", [this](const LoggedRequest& r) { return create(r); });
}

void FakeUploads::set_chunk_bytes(std::uint64_t n) {
  std::lock_guard lock(mu_);
  chunk_bytes_ = n;
}
void FakeUploads::add_known_content(std::string sha256, std::optional<std::string> session_id) {
  std::lock_guard lock(mu_);
  known_[std::move(sha256)] = std::move(session_id);
}
void FakeUploads::script_after_complete(std::vector<std::string> replies) {
  std::lock_guard lock(mu_);
  script_ = std::move(replies);
}
void FakeUploads::on_chunk(std::function<void(const std::string&, std::uint64_t)> hook) {
  std::lock_guard lock(mu_);
  on_chunk_ = std::move(hook);
}
void FakeUploads::answer_next_create(std::string body) {
  std::lock_guard lock(mu_);
  next_create_ = std::move(body);
}
void FakeUploads::mangle_next_chunk() {
  std::lock_guard lock(mu_);
  mangle_next_ = true;
}

// Returns copies, in the text order of the ids, so "up10" comes before "up2".
std::vector<FakeUpload> FakeUploads::uploads() const {
  std::lock_guard lock(mu_);
  std::vector<FakeUpload> out;
  for (const auto& [id, u] : uploads_) out.push_back(u);
  return out;
}
std::optional<FakeUpload> FakeUploads::upload(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

Reply FakeUploads::create(const LoggedRequest& r) {
  // With exceptions off, malformed JSON gives a discarded value that is not an object, so it ends
  // in the same 400 as a missing field.
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("size") || !body["size"].is_number_unsigned() || !body.contains("sha256") ||
      !body["sha256"].is_string())
    return Reply::json(json_error("bad_request"), 400);
  FakeUpload u;
  {
    std::lock_guard lock(mu_);
    // A canned reply is used up only by a well-formed request, and it creates no upload and takes
    // no id.
    if (next_create_) return Reply::json(*std::exchange(next_create_, std::nullopt));
    u.sha256 = body["sha256"].get<std::string>();
    if (auto it = known_.find(u.sha256); it != known_.end()) {
      nlohmann::json reply{{"duplicate", true}};
      reply["session_id"] = it->second ? nlohmann::json(*it->second) : nlohmann::json();
      return Reply::json(reply.dump());
    }
    // A new file for every upload: an earlier upload's bytes are never truncated.
    for (;;) {
      u.id = "up" + std::to_string(next_id_++);
      u.assembled = store_ / (u.id + ".bin");
      // O_EXCL makes the creation fail if the file already exists; the loop then tries the next
      // number. Any other error is reported as 500.
      const int fd = ::open(u.assembled.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (errno != EEXIST) return Reply::json(json_error("store"), 500);
    }
    u.kind = body.value("kind", "");
    u.display_name = body.value("display_name", "");
    u.create_body = r.body;
    u.size = body["size"].get<std::uint64_t>();
    u.chunk_bytes = chunk_bytes_;
    // Rounds up: 10 bytes in chunks of 4 give 2 + 1 = 3 chunks. A size of 0 gives no chunks, so
    // complete can be called at once.
    u.chunk_count = u.size / u.chunk_bytes + (u.size % u.chunk_bytes ? 1 : 0);
    uploads_[u.id] = u;
    in_order_[u.id] = std::make_shared<InOrder>();
  }
  const std::string base = "/api/v1/uploads/" + u.id;
  // The handlers keep their own copy of the id but only a pointer to this object, which must
  // therefore live as long as the service can call them.
  service_.route_authed("GET", base, [this, id = u.id](const LoggedRequest&) { return status(id); });
  service_.route_authed("POST", base + "/complete", [this, id = u.id](const LoggedRequest&) { return complete(id); });
  for (std::uint64_t i = 0; i < u.chunk_count; ++i)
    service_.route_authed("PUT", base + "/chunks/" + std::to_string(i),
                          [this, id = u.id, i](const LoggedRequest& req) { return chunk(id, i, req); });
  nlohmann::json reply{{"upload_id", u.id}, {"chunk_bytes", u.chunk_bytes}, {"chunk_count", u.chunk_count}};
  return Reply::json(reply.dump());
}

Reply FakeUploads::chunk(const std::string& id, std::uint64_t index, const LoggedRequest& r) {
  std::filesystem::path file;
  std::uint64_t offset = 0;
  {
    std::lock_guard lock(mu_);
    const FakeUpload& u = uploads_.at(id);
    offset = index * u.chunk_bytes;
    // The last chunk may be short: for size 10 and chunks of 4, index 2 starts at 8 and must hold
    // 2 bytes. The subtraction can't wrap, because routes exist only for indexes below the chunk
    // count.
    const std::uint64_t expected = std::min(u.chunk_bytes, u.size - offset);
    if (r.body.size() != expected) return Reply::json(json_error("wrong_length"), 400);
    file = u.assembled;
  }
  if (r.header("X-Chunk-SHA256") != crypto::sha256_hex(as_bytes(r.body)))
    return Reply::json(json_error("checksum_mismatch"), 400);
  std::string mangled;
  std::string_view stored = r.body;
  {
    std::lock_guard lock(mu_);
    // Taken after the checks, so a rejected chunk doesn't use up the request. The changed bytes go
    // both to the file and to the running hash, which is how complete comes to see the mismatch.
    if (std::exchange(mangle_next_, false) && !stored.empty()) {
      mangled = r.body;
      mangled[0] = static_cast<char>(mangled[0] ^ 0x5a);
      stored = mangled;
    }
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Reply::json(json_error("store"), 500);
  std::size_t done = 0;
  while (done < stored.size()) {
    // pwrite takes an absolute offset, so chunks can arrive in any order, and the loop carries on
    // after a partial write.
    const ssize_t n = ::pwrite(fd, stored.data() + done, stored.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      ::close(fd);
      return Reply::json(json_error("store"), 500);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::function<void(const std::string&, std::uint64_t)> hook;
  {
    std::lock_guard lock(mu_);
    FakeUpload& u = uploads_.at(id);
    u.received.insert(index);
    u.chunk_puts.push_back(index);
    InOrder& in_order = *in_order_.at(id);
    // A chunk ahead of next is left out of the hash: with the order 0, 2, 1 next stops at 2, short
    // of the 3 chunks, and complete reads the file. A chunk behind next may have replaced bytes
    // already hashed, so the hash is given up.
    if (index == in_order.next && !in_order.broken) {
      in_order.hash.update(as_bytes(stored));
      ++in_order.next;
    } else if (index < in_order.next) {
      in_order.broken = true;
    }
    hook = on_chunk_;
  }
  // Called on a copy and without the lock, so the hook may itself call methods that take mu_.
  if (hook) hook(id, index);
  return Reply::json("{}");
}

Reply FakeUploads::status(const std::string& id) {
  std::lock_guard lock(mu_);
  const FakeUpload& u = uploads_.at(id);
  nlohmann::json received = nlohmann::json::array();
  for (auto i : u.received) received.push_back(i);
  nlohmann::json reply;
  if (!u.completed) {
    reply = {{"state", "uploading"}};
  } else if (!u.verified) {
    reply = {{"state", "failed"}, {"reason", "sha256 mismatch"}};
  } else if (script_.empty()) {
    reply = {{"state", "done"}, {"session_id", "session-" + id}};
  } else {
    std::size_t& pos = script_pos_[id];
    // Each upload has its own position. With two replies the indexes used are 0, 1, 1 and so on.
    reply = nlohmann::json::parse(script_[std::min(pos, script_.size() - 1)]);
    ++pos;
  }
  if (!reply.contains("received")) reply["received"] = received;
  return Reply::json(reply.dump());
}

Reply FakeUploads::complete(const std::string& id) {
  std::filesystem::path file;
  std::string digest;
  {
    std::lock_guard lock(mu_);
    FakeUpload& u = uploads_.at(id);
    if (u.received.size() != u.chunk_count) return Reply::json(json_error("missing_chunks"), 409);
    // Once an upload is completed, a repeated call stops here, so it neither finishes the running
    // hash again nor changes the result.
    if (u.completed) return Reply::json("{}");
    InOrder& in_order = *in_order_.at(id);
    if (!in_order.broken && in_order.next == u.chunk_count) digest = hex_of(in_order.hash.finish());
    file = u.assembled;
  }
  // The server verifies the assembled bytes, then ingests them.
  if (digest.empty()) digest = file_sha256(file);
  // The file was hashed without the lock, so the record is looked up again; uploads are not
  // erased, so the id is still there.
  std::lock_guard lock(mu_);
  FakeUpload& u = uploads_.at(id);
  u.completed = true;
  // The digest is in lowercase hex, so the value given at create must be lowercase too in order to
  // match.
  u.verified = digest == u.sha256;
  // A later create with the same digest is now answered as a duplicate, naming the session that
  // the default status reply reports.
  if (u.verified) known_[u.sha256] = "session-" + id;
  return Reply::json("{}");
}

}  // namespace lk::testing
