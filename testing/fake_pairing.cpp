/*
 * Answers the pairing requests of the fake web service. A start passes one signature check and
 * then gets either a fixed reply or, once pairings are to be approved, a device code of its own
 * whose key is kept in `started_`. A poll runs the test's hook, then follows the script or looks
 * up its device code and registers that key on the service. Handlers and setters share this state
 * under `mu_`, which is let go around the hook and the registration.
 */
#include "testing/fake_pairing.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "common/codec/base64.hpp"
#include "common/codec/hex.hpp"
#include "common/crypto/random.hpp"
#include "common/crypto/ed25519.hpp"
#include "testing/fake_login.hpp"

namespace lk::testing {
namespace {

// A body that failed to parse is not an object, so it fails here like a missing field. The
// signature is checked with the key from the same body: it shows that the sender holds that key,
// not that the key is known.
bool signed_by_its_key(const nlohmann::json& body, const std::string& host) {
  if (!body.is_object() || !body.contains("pubkey") || !body.contains("pop_sig")) return false;
  if (!body["pubkey"].is_string() || !body["pop_sig"].is_string()) return false;
  auto key = lk::codec::base64_decode(body["pubkey"].get<std::string>());
  auto sig = lk::codec::base64_decode(body["pop_sig"].get<std::string>());
  // The exact sizes also protect the copies below, which write into fixed arrays and take their
  // length from the decoded bytes.
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
  const std::vector<std::uint8_t> message = signing_form({lk::as_bytes(kPairDomain), lk::as_bytes(host), *key});
  lk::crypto::Ed25519PublicKey pk;
  std::copy(key->begin(), key->end(), pk.begin());
  lk::crypto::Ed25519Signature signature;
  std::copy(sig->begin(), sig->end(), signature.begin());
  return lk::crypto::ed25519_verify(pk, message, signature);
}

}  // namespace

FakePairing::FakePairing(FakeService& service, std::string host) : service_(service), host_(std::move(host)) {
  start_reply_ = Reply::json(R"({"device_code":"dc-1","user_code":"abcd1234","verification_uri":"https://band.example/pair",)"
                             R"("expires_in":600,"interval":5})");
  token_start_reply_ = Reply::json(R"({"device_code":"dc-1","confirm_code":"K7Q-29","band_name":"The Wrens",)"
                                   R"("expires_in":600,"interval":5})");
  polls_ = {Reply::json(R"({"status":"pending"})")};
  // The routes go in after the default replies are set, since a request may arrive at once. They
  // capture `this`, so this object has to outlive the requests that reach them.
  service.route("POST", "/api/v1/pair/start", [this](const LoggedRequest& r) { return start(r, false); });
  service.route("POST", "/api/v1/pair/token-start", [this](const LoggedRequest& r) { return start(r, true); });
  service.route("POST", "/api/v1/pair/poll", [this](const LoggedRequest& r) { return poll(r); });
}

void FakePairing::set_start_reply(Reply reply) {
  std::lock_guard lock(mu_);
  start_reply_ = std::move(reply);
}
void FakePairing::set_token_start_reply(Reply reply) {
  std::lock_guard lock(mu_);
  token_start_reply_ = std::move(reply);
}
void FakePairing::script_polls(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  polls_ = std::move(replies);
  next_poll_ = 0;
}
void FakePairing::on_poll(std::function<void(const LoggedRequest&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakePairing::approve_every_pairing(std::string band_name, std::string page, bool hold) {
  std::lock_guard lock(mu_);
  approving_band_ = std::move(band_name);
  page_ = std::move(page);
  hold_ = hold;
}

void FakePairing::release_approvals() {
  std::lock_guard lock(mu_);
  // A counter, not a flag, lets one release cover the codes already handed out but not later ones:
  // a code started at count 2 is held until the count is 3, and one started at 3 waits for the
  // next release.
  ++releases_;
}

Reply FakePairing::broken() {
  Reply r;
  r.declared_length = 64;
  r.stream = [](const std::function<bool(std::string_view)>&) { return false; };
  return r;
}

std::size_t FakePairing::polls() const {
  std::lock_guard lock(mu_);
  return poll_count_;
}
std::size_t FakePairing::bad_signatures() const {
  std::lock_guard lock(mu_);
  return bad_signatures_;
}

Reply FakePairing::start(const LoggedRequest& request, bool token) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::lock_guard lock(mu_);
  if (!signed_by_its_key(body, host_)) {
    ++bad_signatures_;
    return Reply::json(R"({"error":"bad_signature"})", 400);
  }
  if (approving_band_ && !token) {
    std::array<unsigned char, 32> key{};
    const auto bytes = *lk::codec::base64_decode(body["pubkey"].get<std::string>());
    std::copy(bytes.begin(), bytes.end(), key.begin());
    const std::string code = "dc-" + std::to_string(++starts_);
    started_[code] = Started{key, releases_};
    char user_code[16];
    // The fifth start gives WREN0005. The modulo keeps four digits, so start 10000 gives WREN0000
    // while its device code, dc-10000, is still unique.
    std::snprintf(user_code, sizeof user_code, "WREN%04zu", starts_ % 10000);
    return Reply::json(nlohmann::json{{"device_code", code},
                                      {"user_code", user_code},
                                      {"verification_uri", page_},
                                      {"expires_in", 600},
                                      {"interval", 1}}
                           .dump());
  }
  return token ? token_start_reply_ : start_reply_;
}

Reply FakePairing::approve(const LoggedRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::array<unsigned char, 32> key{};
  std::string band;
  {
    std::lock_guard lock(mu_);
    ++poll_count_;
    const bool named = body.is_object() && body.contains("device_code") && body["device_code"].is_string();
    auto it = named ? started_.find(body["device_code"].get<std::string>()) : started_.end();
    if (it == started_.end()) return Reply::json(R"({"status":"expired"})");
    if (hold_ && releases_ == it->second.releases) return Reply::json(R"({"status":"pending"})");
    key = it->second.key;
    // Approval uses the code up: a second poll of it finds no entry and gets "expired".
    started_.erase(it);
    band = *approving_band_;
  }
  std::vector<std::uint8_t> id(16);
  if (!lk::crypto::random_bytes(id)) std::abort();
  const std::string device_id = lk::codec::hex_encode(id);
  service_.register_device(device_id, key);
  return Reply::json(nlohmann::json{{"status", "approved"},
                                    {"device_id", device_id},
                                    {"band_id", "band-1"},
                                    {"band_name", band},
                                    {"band_bound", false}}
                         .dump());
}

Reply FakePairing::poll(const LoggedRequest& request) {
  std::function<void(const LoggedRequest&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  // The hook runs without `mu_`, which is not recursive, so it may call the setters of this
  // object. It runs before the mode and the script are read, so what it sets already applies to
  // this poll.
  if (hook) hook(request);
  bool approving = false;
  {
    std::lock_guard lock(mu_);
    approving = approving_band_.has_value();
  }
  if (approving) return approve(request);
  std::lock_guard lock(mu_);
  ++poll_count_;
  if (polls_.empty()) return Reply::json(R"({"status":"pending"})");
  // With three replies the index runs 0, 1, 2, 2, because the minimum holds it to the last entry.
  // The empty script has to return first, as size() - 1 would wrap around.
  const Reply& r = polls_[std::min(next_poll_, polls_.size() - 1)];
  if (next_poll_ < polls_.size()) ++next_poll_;
  return r;
}

}  // namespace lk::testing
