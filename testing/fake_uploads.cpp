#include "testing/fake_uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <vector>

#include "common/crypto/sha256.hpp"

namespace lk::testing {
namespace {

std::string json_error(std::string_view word) { return nlohmann::json{{"error", word}}.dump(); }

}  // namespace

std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  crypto::Sha256 digest;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = in.gcount();
    if (n > 0) digest.update(ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(n)));
  }
  const auto sum = digest.finish();
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : sum) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

FakeUploads::FakeUploads(FakeService& service, std::filesystem::path store) : service_(service), store_(std::move(store)) {
  std::filesystem::create_directories(store_);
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
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("size") || !body["size"].is_number_unsigned() || !body.contains("sha256") ||
      !body["sha256"].is_string())
    return Reply::json(json_error("bad_request"), 400);
  FakeUpload u;
  {
    std::lock_guard lock(mu_);
    if (next_create_) return Reply::json(*std::exchange(next_create_, std::nullopt));
    u.sha256 = body["sha256"].get<std::string>();
    if (auto it = known_.find(u.sha256); it != known_.end()) {
      nlohmann::json reply{{"duplicate", true}};
      reply["session_id"] = it->second ? nlohmann::json(*it->second) : nlohmann::json();
      return Reply::json(reply.dump());
    }
    u.id = "up" + std::to_string(next_id_++);
    u.kind = body.value("kind", "");
    u.display_name = body.value("display_name", "");
    u.create_body = r.body;
    u.size = body["size"].get<std::uint64_t>();
    u.chunk_bytes = chunk_bytes_;
    u.chunk_count = u.size / u.chunk_bytes + (u.size % u.chunk_bytes ? 1 : 0);
    u.assembled = store_ / (u.id + ".bin");
    std::ofstream(u.assembled, std::ios::binary | std::ios::trunc).close();
    uploads_[u.id] = u;
  }
  const std::string base = "/api/v1/uploads/" + u.id;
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
    const std::uint64_t expected = std::min(u.chunk_bytes, u.size - offset);
    if (r.body.size() != expected) return Reply::json(json_error("wrong_length"), 400);
    file = u.assembled;
  }
  if (r.header("X-Chunk-SHA256") != crypto::sha256_hex(as_bytes(r.body)))
    return Reply::json(json_error("checksum_mismatch"), 400);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Reply::json(json_error("store"), 500);
  std::size_t done = 0;
  while (done < r.body.size()) {
    const ssize_t n = ::pwrite(fd, r.body.data() + done, r.body.size() - done, static_cast<off_t>(offset + done));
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
    hook = on_chunk_;
  }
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
  } else if (script_.empty()) {
    reply = {{"state", "done"}, {"session_id", "session-" + id}};
  } else {
    std::size_t& pos = script_pos_[id];
    reply = nlohmann::json::parse(script_[std::min(pos, script_.size() - 1)]);
    ++pos;
  }
  if (!reply.contains("received")) reply["received"] = received;
  return Reply::json(reply.dump());
}

Reply FakeUploads::complete(const std::string& id) {
  std::lock_guard lock(mu_);
  FakeUpload& u = uploads_.at(id);
  if (u.received.size() != u.chunk_count) return Reply::json(json_error("missing_chunks"), 409);
  u.completed = true;
  known_[u.sha256] = "session-" + id;
  return Reply::json("{}");
}

}  // namespace lk::testing
