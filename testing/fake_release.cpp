/*
 * Publishes a release on a fake web service and serves it with the damage a test asks for.
 * `publish` works out the checksum list and its signature, stores them in a shared State and
 * installs the routes. The handlers read that State at request time, so the setters change later
 * downloads without new routes. They hold it weakly and answer 404 once the FakeRelease is gone.
 * File bodies are streamed from a copy, after State's mutex is let go.
 */
#include "testing/fake_release.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <thread>

#include "common/crypto/ed25519.hpp"
#include "common/crypto/sha256.hpp"

namespace lk::testing {

namespace {

// Both `sign` and `public_key` derive from this seed, so a list signed here verifies with the key
// handed to the test.
constexpr crypto::Ed25519Seed kSeed = {0x52, 0x65, 0x6c, 0x65, 0x61, 0x73, 0x65, 0x20, 0x74, 0x65, 0x73,
                                       0x74, 0x20, 0x73, 0x65, 0x65, 0x64, 0x20, 0x6f, 0x66, 0x20, 0x4c,
                                       0x61, 0x72, 0x6b, 0x73, 0x70, 0x69, 0x72, 0x65, 0x21, 0x00};

std::string sign(std::string_view text) {
  auto sig = crypto::ed25519_sign(kSeed, as_bytes(text));
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

}  // namespace

// `faults` and `stated` are keyed by file name and survive a new `publish`, which replaces the
// list and the signature.
struct FakeRelease::State {
  mutable std::mutex mutex;
  std::string version;
  std::vector<ReleaseFile> files;
  std::map<std::string, FileFaults, std::less<>> faults;
  std::map<std::string, std::string, std::less<>> stated;
  std::string sums;
  std::string signature;
  std::string base;

  std::string path(std::string_view name) const { return "/releases/" + version + "/" + std::string(name); }
  std::string meta_json() const;  // under the lock
};

FakeRelease::FakeRelease(FakeService& service) : service_(service), state_(std::make_shared<State>()) {
  state_->base = service.url();
}

FakeRelease::~FakeRelease() = default;

std::array<std::uint8_t, 32> FakeRelease::public_key() { return crypto::ed25519_public_key(kSeed); }

std::string FakeRelease::program_script(std::string_view version) {
  return "#!/bin/sh\necho larkspire " + std::string(version) + "\n";
}

void FakeRelease::publish(std::string version, std::vector<ReleaseFile> files) {
  std::string sums;
  for (const auto& f : files) sums += crypto::sha256_hex(as_bytes(f.bytes)) + "  " + f.name + "\n";
  {
    std::lock_guard lock(state_->mutex);
    state_->version = std::move(version);
    state_->files = std::move(files);
    state_->sums = sums;
    state_->signature = sign(sums);
  }
  std::weak_ptr<State> weak = state_;
  service_.route("GET", "/api/v1/meta", [weak](const LoggedRequest&) {
    // This pointer keeps State alive for the request. It is declared before the guard, so the
    // mutex is unlocked before State can be freed.
    auto s = weak.lock();
    if (!s) return Reply::json(R"({"error":"not_found"})", 404);
    std::lock_guard lock(s->mutex);
    return Reply::json(s->meta_json());
  });
  service_.route("GET", state_->path("SHA256SUMS"), [weak](const LoggedRequest&) {
    auto s = weak.lock();
    if (!s) return Reply::json(R"({"error":"not_found"})", 404);
    std::lock_guard lock(s->mutex);
    return Reply{200, s->sums, "text/plain"};
  });
  service_.route("GET", state_->path("SHA256SUMS.sig"), [weak](const LoggedRequest&) {
    auto s = weak.lock();
    if (!s) return Reply::json(R"({"error":"not_found"})", 404);
    std::lock_guard lock(s->mutex);
    return Reply{200, s->signature, "application/octet-stream"};
  });
  for (const auto& f : state_->files) {
    service_.route("GET", state_->path(f.name), [weak, name = f.name](const LoggedRequest&) {
      auto s = weak.lock();
      if (!s) return Reply::json(R"({"error":"not_found"})", 404);
      std::string bytes;
      FileFaults faults;
      {
        std::lock_guard lock(s->mutex);
        for (const auto& file : s->files)
          if (file.name == name) bytes = file.bytes;
        if (auto it = s->faults.find(name); it != s->faults.end()) faults = it->second;
      }
      if (faults.status) return Reply{faults.status, "refused", "text/plain"};
      // Flipping one bit keeps the length, so a size check does not notice it. The list from
      // `publish` was computed from the unchanged bytes and no longer matches.
      if (faults.change_byte && !bytes.empty()) bytes.back() = static_cast<char>(bytes.back() ^ 1);
      Reply r{200, "", "application/octet-stream"};
      // A declared length wins even over `chunked`; with neither set, the true size is sent. The
      // size has to be read before the bytes move into the stream below.
      if (faults.declared_length) r.declared_length = faults.declared_length;
      else if (!faults.chunked) r.declared_length = bytes.size();
      r.stream = [bytes = std::move(bytes), faults](const std::function<bool(std::string_view)>& write) {
        // For 100 bytes, `cut_after` 70 and `piece` 32, the writes are 32, 32 and 6 bytes, and
        // then false marks the body as broken off. A cut at or past the end sends everything and
        // still returns false. `piece` has to be above zero, as the loop advances by it.
        const std::size_t end = std::min(bytes.size(), faults.cut_after.value_or(bytes.size()));
        for (std::size_t at = 0; at < end; at += faults.piece) {
          if (faults.piece_delay.count() > 0) std::this_thread::sleep_for(faults.piece_delay);
          if (!write(std::string_view(bytes).substr(at, std::min(faults.piece, end - at)))) return false;
        }
        return !faults.cut_after;
      };
      return r;
    });
  }
}

void FakeRelease::set_sums(std::string text, bool sign_it) {
  std::lock_guard lock(state_->mutex);
  // Signing comes before the move below, which takes the content out of `text`.
  if (sign_it) state_->signature = sign(text);
  state_->sums = std::move(text);
}

void FakeRelease::set_signature(std::string raw) {
  std::lock_guard lock(state_->mutex);
  state_->signature = std::move(raw);
}

void FakeRelease::set_faults(std::string_view name, FileFaults faults) {
  std::lock_guard lock(state_->mutex);
  state_->faults.insert_or_assign(std::string(name), faults);
}

void FakeRelease::set_stated_sha256(std::string_view name, std::string hex) {
  std::lock_guard lock(state_->mutex);
  state_->stated.insert_or_assign(std::string(name), std::move(hex));
}

std::string FakeRelease::version() const {
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

std::string FakeRelease::sums() const {
  std::lock_guard lock(state_->mutex);
  return state_->sums;
}

std::string FakeRelease::file_path(std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  return state_->path(name);
}

// Gives the whole meta document, built the same way as for the route, with the release under
// `latest_runner`.
std::string FakeRelease::meta_json() const {
  std::lock_guard lock(state_->mutex);
  return state_->meta_json();
}

std::string FakeRelease::State::meta_json() const {
  const State& s = *this;
  nlohmann::json downloads = nlohmann::json::object();
  for (const auto& f : s.files) {
    std::string sha = crypto::sha256_hex(as_bytes(f.bytes));
    // A stated hash replaces the computed one in this document alone, so a test can make it
    // disagree with SHA256SUMS.
    if (auto it = s.stated.find(f.name); it != s.stated.end()) sha = it->second;
    // Files are entered by `key` but addressed by `name`; of two files with the same key, the
    // later one stays.
    downloads[f.key] = {{"url", s.base + s.path(f.name)}, {"sha256", sha}};
  }
  nlohmann::json latest = {{"version", s.version},
                           {"notes", "Test release."},
                           {"downloads", downloads},
                           {"sums_url", s.base + s.path("SHA256SUMS")},
                           {"sig_url", s.base + s.path("SHA256SUMS.sig")}};
  nlohmann::json meta = {{"server_version", "2.1.0"},
                         {"api_version", 1},
                         {"min_runner_version", ""},
                         {"latest_runner", latest},
                         {"capabilities", nlohmann::json::array()},
                         {"upload_kinds", nlohmann::json::array()}};
  return meta.dump();
}

}  // namespace lk::testing
