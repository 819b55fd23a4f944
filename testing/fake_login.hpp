// The device-login side of the fake web service: one-time challenge nonces, the check of
// the session request's Ed25519 signature over the canonical login form, and the session
// tokens it hands out. The canonical form is rebuilt here from its definition (magic "WF1",
// then each field as a 16-bit big-endian length and its bytes: the login domain word, the
// host, the nonce's 32 bytes, the device id's 16 bytes), so the client's own builder is
// checked against an independent one. Key rotation (POST /api/v1/runner/rotate, behind a live
// session) takes a nonce of its own challenge and is checked the same way over the rotation
// form (rotate domain word, host, nonce, device id, new public key), signed by both the
// registered key and the new one; then the new key alone is accepted for logins. Thread-safe.
#pragma once

#include <array>
#include <initializer_list>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec/bytes.hpp"
#include "testing/fake_service.hpp"

namespace lk::testing {

inline constexpr std::string_view kLoginDomain = "lk-auth/v1";
inline constexpr std::string_view kRotateDomain = "lk-rotate/v1";

// The canonical signing form rebuilt independently of the client: "WF1", then each field as
// a 16-bit big-endian length and its bytes.
std::vector<std::uint8_t> signing_form(std::initializer_list<lk::ByteView> fields);

class FakeLogin {
 public:
  Reply challenge(const LoggedRequest& request);
  Reply session(const LoggedRequest& request);
  Reply rotate(const LoggedRequest& request);

  void register_device(std::string device_id, std::array<unsigned char, 32> public_key);
  void set_host(std::string host);
  void set_lifetime(std::optional<std::uint64_t> seconds);
  void set_base64_nonces(bool on);
  void expire_all();
  std::vector<std::string> issued() const;
  // True for "Bearer <token>" with a token handed out and not expired.
  bool token_live(std::string_view authorization) const;

 private:
  struct Pending {
    std::string device_id;
    std::vector<std::uint8_t> bytes;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::array<unsigned char, 32>> devices_;
  std::map<std::string, Pending> nonces_;  // by nonce text
  std::vector<std::string> issued_;
  std::set<std::string> live_;
  std::string host_ = "127.0.0.1";
  std::optional<std::uint64_t> lifetime_ = 3600;
  bool base64_ = false;
};

}  // namespace lk::testing
