/*
 * Acts as the server of a device login: a registered device asks for a nonce, signs it with its
 * Ed25519 key and gets a bearer token, or uses a nonce to replace its key. `challenge` must come
 * before each `session` or `rotate`, since both consume the nonce it stored. Signatures cover a
 * length-prefixed message that includes the host, so `set_host` has to match what the client
 * signs. One mutex guards devices, nonces and tokens.
 */
#include "testing/fake_login.hpp"

#include <nlohmann/json.hpp>

#include "common/codec/base64.hpp"
#include "common/codec/hex.hpp"
#include "common/crypto/ed25519.hpp"
#include "common/crypto/random.hpp"

namespace lk::testing {
namespace {

// A two-byte big-endian length and then the bytes, so 32 bytes start with 00 20. The lengths keep
// "ab","c" distinct from "a","bc". A field must be shorter than 65,536 bytes.
void put_field(std::vector<std::uint8_t>& out, lk::ByteView field) {
  out.push_back(static_cast<std::uint8_t>(field.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(field.size() & 0xff));
  out.insert(out.end(), field.begin(), field.end());
}

// The handlers parse without exceptions; a body that is not JSON gives a discarded value, which is
// no object and so yields none here.
std::optional<std::string> text_member(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

// The 16 bytes of a device id written as hex digits, "-" ignored (a UUID in either case).
std::optional<std::vector<std::uint8_t>> device_id_bytes(const std::string& id) {
  std::string hex_id;
  for (char c : id)
    if (c != '-') hex_id += c;
  auto bytes = lk::codec::hex_decode(hex_id);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// The word is pasted in unescaped, so it must need no JSON escaping.
Reply refuse(int status, const char* word) { return Reply::json(std::string(R"({"error":")") + word + "\"}", status); }

}  // namespace

// Starts with the three bytes "WF1"; a single field "ab" gives 57 46 31 00 02 61 62.
std::vector<std::uint8_t> signing_form(std::initializer_list<lk::ByteView> fields) {
  std::vector<std::uint8_t> out = {'W', 'F', '1'};
  for (lk::ByteView field : fields) put_field(out, field);
  return out;
}

Reply FakeLogin::challenge(const LoggedRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  auto id = text_member(body, "device_id");
  if (!id) return refuse(400, "bad_request");
  std::lock_guard lock(mu_);
  if (!devices_.count(*id)) return refuse(403, "unknown_device");
  std::vector<std::uint8_t> bytes(32);
  if (!lk::crypto::random_bytes(bytes)) std::abort();
  std::string text = base64_ ? lk::codec::base64_encode(bytes) : lk::codec::hex_encode(bytes);
  // Keyed by the text the client sends back, but holding the raw bytes, because those are what
  // gets signed whichever encoding is on. A device may have several nonces open.
  nonces_[text] = Pending{*id, bytes};
  return Reply::json(nlohmann::json{{"nonce", text}}.dump());
}

Reply FakeLogin::session(const LoggedRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  auto id = text_member(body, "device_id");
  auto nonce = text_member(body, "nonce");
  auto sig_text = text_member(body, "sig");
  if (!id || !nonce || !sig_text) return refuse(400, "bad_request");
  std::lock_guard lock(mu_);
  auto device = devices_.find(*id);
  if (device == devices_.end()) return refuse(403, "unknown_device");
  auto pending = nonces_.find(*nonce);
  // A nonce answers only to the device it was issued for; a request from another device leaves it
  // unspent.
  if (pending == nonces_.end() || pending->second.device_id != *id) return refuse(401, "bad_nonce");
  // Copied first, because the erase destroys the entry `pending` points to.
  const std::vector<std::uint8_t> nonce_bytes = pending->second.bytes;
  nonces_.erase(pending);  // one use only, whatever the outcome

  auto sig = lk::codec::base64_decode(*sig_text);
  // The size must be checked before the copy into the fixed 64-byte array, as std::copy does no
  // bounds check.
  if (!sig || sig->size() != 64) return refuse(401, "bad_signature");
  auto id_bytes = device_id_bytes(*id);
  if (!id_bytes) return refuse(401, "bad_device_id");

  const std::vector<std::uint8_t> message =
      signing_form({lk::as_bytes(kLoginDomain), lk::as_bytes(host_), nonce_bytes, *id_bytes});
  lk::crypto::Ed25519Signature signature;
  std::copy(sig->begin(), sig->end(), signature.begin());
  lk::crypto::Ed25519PublicKey key;
  std::copy(device->second.begin(), device->second.end(), key.begin());
  if (!lk::crypto::ed25519_verify(key, message, signature)) return refuse(401, "bad_signature");

  std::vector<std::uint8_t> rnd(8);
  if (!lk::crypto::random_bytes(rnd)) std::abort();
  // The running number makes each token unique and easy to tell apart: the first is "session-1-"
  // and 16 hex digits.
  std::string token = "session-" + std::to_string(issued_.size() + 1) + "-" + lk::codec::hex_encode(rnd);
  issued_.push_back(token);
  // `issued_` keeps the full history, while `live_` alone decides whether a token is accepted.
  live_.insert(token);
  nlohmann::json reply{{"session_token", token}};
  // The lifetime is only reported to the client; tokens here end through `expire_all`, not by the
  // clock.
  if (lifetime_) reply["expires_in"] = *lifetime_;
  return Reply::json(reply.dump());
}

// Replaces a device's key once the old and the new key have both signed the same message, which
// contains the new key.
Reply FakeLogin::rotate(const LoggedRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  auto id = text_member(body, "device_id");
  auto nonce = text_member(body, "nonce");
  auto new_key = text_member(body, "new_pubkey");
  auto sig_old = text_member(body, "sig_old");
  auto sig_new = text_member(body, "sig_new");
  if (!id || !nonce || !new_key || !sig_old || !sig_new) return refuse(400, "bad_request");
  std::lock_guard lock(mu_);
  auto device = devices_.find(*id);
  if (device == devices_.end()) return refuse(403, "unknown_device");
  auto pending = nonces_.find(*nonce);
  if (pending == nonces_.end() || pending->second.device_id != *id) return refuse(400, "bad_nonce");
  const std::vector<std::uint8_t> nonce_bytes = pending->second.bytes;
  // Spent before the remaining checks, so a malformed key or a bad signature also costs the nonce.
  nonces_.erase(pending);

  auto key_bytes = lk::codec::base64_decode(*new_key);
  auto old_bytes = lk::codec::base64_decode(*sig_old);
  auto new_bytes = lk::codec::base64_decode(*sig_new);
  auto id_bytes = device_id_bytes(*id);
  if (!key_bytes || key_bytes->size() != 32 || !old_bytes || old_bytes->size() != 64 || !new_bytes ||
      new_bytes->size() != 64 || !id_bytes)
    return refuse(400, "bad_request");
  const std::vector<std::uint8_t> message =
      signing_form({lk::as_bytes(kRotateDomain), lk::as_bytes(host_), nonce_bytes, *id_bytes, *key_bytes});
  lk::crypto::Ed25519PublicKey old_key, next_key;
  std::copy(device->second.begin(), device->second.end(), old_key.begin());
  std::copy(key_bytes->begin(), key_bytes->end(), next_key.begin());
  lk::crypto::Ed25519Signature by_old, by_new;
  std::copy(old_bytes->begin(), old_bytes->end(), by_old.begin());
  std::copy(new_bytes->begin(), new_bytes->end(), by_new.begin());
  // The old key's signature shows that the registered device agrees, the new one's that the sender
  // holds the matching private key.
  if (!lk::crypto::ed25519_verify(old_key, message, by_old) || !lk::crypto::ed25519_verify(next_key, message, by_new))
    return refuse(400, "bad_signature");
  // The stored key changes only after every check has passed. Tokens already issued stay live.
  std::copy(next_key.begin(), next_key.end(), device->second.begin());
  return Reply::json("{}");
}

void FakeLogin::register_device(std::string device_id, std::array<unsigned char, 32> public_key) {
  std::lock_guard lock(mu_);
  // Registering an id again replaces its key.
  devices_[std::move(device_id)] = public_key;
}
void FakeLogin::set_host(std::string host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}
void FakeLogin::set_lifetime(std::optional<std::uint64_t> seconds) {
  std::lock_guard lock(mu_);
  lifetime_ = seconds;
}
void FakeLogin::set_base64_nonces(bool on) {
  std::lock_guard lock(mu_);
  base64_ = on;
}
// Later requests with old tokens fail, but `issued` still lists them and open nonces stay usable.
void FakeLogin::expire_all() {
  std::lock_guard lock(mu_);
  live_.clear();
}
std::vector<std::string> FakeLogin::issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}
// The prefix is matched exactly, including case and the single space; the rest must equal a live
// token in full.
bool FakeLogin::token_live(std::string_view authorization) const {
  constexpr std::string_view prefix = "Bearer ";
  if (!authorization.starts_with(prefix)) return false;
  std::lock_guard lock(mu_);
  return live_.count(std::string(authorization.substr(prefix.size()))) > 0;
}

}  // namespace lk::testing
