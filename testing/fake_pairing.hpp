// The pairing side of the fake web service: POST /api/v1/pair/start, /api/v1/pair/token-start
// and /api/v1/pair/poll, answered from a per-test script.
//
// Start requests are checked as the real service checks them: a JSON body with the device's
// public key and its proof of possession, an Ed25519 signature over the canonical pairing
// form (magic "WF1", then each field as a 16-bit big-endian length and its bytes: the pairing
// domain word, the host, the 32-byte public key), rebuilt here independently of the client.
// A start that fails the check is answered 400 {"error":"bad_signature"}.
//
// Poll replies come from the script in order; once it is used up, the last reply repeats.
// `broken()` is a reply whose body breaks off after the head (a transport failure for the
// client, without curl's own re-send of a request that got no reply at all).
//
// Thread-safe; handlers run on the service's connection threads.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_service.hpp"

namespace lk::testing {

inline constexpr std::string_view kPairDomain = "lk-pair/v1";

class FakePairing {
 public:
  // Installs the three routes on `service`; starts are signed for `host`.
  explicit FakePairing(FakeService& service, std::string host = "127.0.0.1");

  // The replies of the start requests (defaults: a device code "dc-1", user code "abcd1234",
  // page "https://band.example/pair", expires_in 600, interval 5; the token start adds the
  // confirm code "K7Q-29" and the band name "The Wrens").
  void set_start_reply(Reply reply);
  void set_token_start_reply(Reply reply);
  void script_polls(std::vector<Reply> replies);
  // Called at every poll, before its reply is chosen.
  void on_poll(std::function<void(const LoggedRequest&)> hook);

  // The stand-in's mode: each device-code start gets a code of its own (poll interval 1 s,
  // `page` as its verification page), and the first poll of that code approves it for
  // `band_name`, not band-bound, under a fresh device id, with the started key registered on
  // the service for logins. Polls of codes it never handed out are answered "expired". With
  // `hold`, a code is approved only at its first poll after a `release_approvals` that came
  // once the code was handed out; its polls answer "pending" until then.
  void approve_every_pairing(std::string band_name, std::string page, bool hold = false);
  void release_approvals();

  static Reply broken();

  std::size_t polls() const;
  // Start requests whose proof of possession did not verify.
  std::size_t bad_signatures() const;

 private:
  Reply start(const LoggedRequest& request, bool token);
  Reply poll(const LoggedRequest& request);
  Reply approve(const LoggedRequest& request);

  mutable std::mutex mu_;
  FakeService& service_;
  std::string host_;
  // The stand-in's mode (`approve_every_pairing`): the band, the page, and the key of each
  // device code handed out and not yet approved.
  std::optional<std::string> approving_band_;
  std::string page_;
  bool hold_ = false;
  std::size_t releases_ = 0;
  struct Started {
    std::array<unsigned char, 32> key{};
    std::size_t releases = 0;  // `releases_` when the code was handed out
  };
  std::map<std::string, Started> started_;
  std::size_t starts_ = 0;
  Reply start_reply_;
  Reply token_start_reply_;
  std::vector<Reply> polls_;
  std::size_t next_poll_ = 0;
  std::size_t poll_count_ = 0;
  std::size_t bad_signatures_ = 0;
  std::function<void(const LoggedRequest&)> hook_;
};

}  // namespace lk::testing
