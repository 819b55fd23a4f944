// The `rotate-key` command: replaces this computer's device key without pairing again.
//
// The new key is written to `device.key.next` beside `device.key` before the server is asked,
// and replaces `device.key` (a rename) only after the server accepted it, so the old key stays
// usable until then. The server learns the new public key from one POST to
// "/api/v1/runner/rotate" signed by both keys over the rotation's signing form, sent with a
// session of the old key (one fresh login and resend after HTTP 401).
//
// What happens to the side file depends on what the server can have seen:
// - refused before the rotate request went out (challenge, nonce, login, the re-login after a
//   401) or refused by the server (a second 401, 403, any other 4xx): deleted, "rotation
//   failed, old key kept: <API error>";
// - the rotate request ended without a clear answer (a transport failure or a 5xx, on the
//   first send or the resend): the server may already hold the new key, so the side file is
//   kept and the error is "rotation outcome unknown; the new key stays in <path>: <API error>";
//   the next run refuses while it exists and says how to finish by hand;
// - the client cannot be built (for example plain http to another computer): the side file is
//   left in place, as after a crash.
// A device that is not paired, revoked or unconfirmed is refused before anything is written.
//
// Blocks its thread on file I/O and the web service; the async form runs it on the blocking
// pool. Prints "Key rotated." on `out` on success (exit code 0); every failure is the error.
#pragma once

#include <cstdio>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error/error.hpp"
#include "runner/api/api.hpp"
#include "runner/state/dirs.hpp"

namespace lk::cli {

inline constexpr std::string_view kRotatePath = "/api/v1/runner/rotate";
inline constexpr std::string_view kNextKeyName = "device.key.next";

Result<int> rotate_device_key_blocking(const state::RunnerDirs& dirs, std::FILE* out,
                                       const api::ClientOptions& options = {});

asio::awaitable<Result<int>> rotate_device_key(const state::RunnerDirs& dirs, std::FILE* out);

}  // namespace lk::cli
