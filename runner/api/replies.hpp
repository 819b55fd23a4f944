// The web service's reply records and their readers.
//
// Two reading rules:
// - Pairing and login replies (`PairStart`, `TokenStart`, `ChallengeResp`, `SessionResp`):
//   the body is one JSON object (white space around it only); keys of the record are read
//   with strict types (a text only from a JSON string; an unsigned integer only from a
//   non-negative whole number that fits 64 bits; "or null" fields take null as absent); a
//   record key given twice is refused; every other key is skipped whatever it holds.
// - Version, band and upload replies (`Meta`/`Latest`/`Download`, `R`, `ShareLink`,
//   `CreateResp`, `StatusResp`): the same, and a record may also come as an array listing
//   the field values in field order (a shorter array leaves the trailing fields at their
//   defaults, a longer one is refused); null only where a field allows it; unsigned 32-bit
//   fields stop at 4294967295; nesting deeper than 128 levels is refused.
// Each reader takes the whole body and yields the record or a failure whose message is for
// debugging only: callers report every failure as Protocol "error decoding response body"
// (`read_reply`), keeping nothing of a refused body.
//
// Plain value records and pure functions; thread-safe.
#pragma once

#include "runner/status/meta.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/json/json.hpp"
#include "runner/api/api_error.hpp"

namespace lk::api {

// POST /api/v1/pair/start
struct PairStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 600;
  std::uint64_t interval = 5;
  friend bool operator==(const PairStart&, const PairStart&) = default;
};

// POST /api/v1/pair/token-start
struct TokenStart {
  std::string device_code;
  std::string confirm_code;
  std::uint64_t interval = 5;
  std::uint64_t expires_in = 600;
  std::optional<std::string> band_name;
  friend bool operator==(const TokenStart&, const TokenStart&) = default;
};

// POST /api/v1/runner/challenge
struct ChallengeResp {
  std::string nonce;
  friend bool operator==(const ChallengeResp&, const ChallengeResp&) = default;
};

// POST /api/v1/runner/session
struct SessionResp {
  std::string session_token;
  std::optional<std::uint64_t> expires_in;
  friend bool operator==(const SessionResp&, const SessionResp&) = default;
};

// GET /api/v1/band/pending-joins
struct R {
  std::uint32_t count = 0;
  friend bool operator==(const R&, const R&) = default;
};

// GET /api/v1/band/share
struct ShareLink {
  std::string url;
  std::string text;
  friend bool operator==(const ShareLink&, const ShareLink&) = default;
};

// POST /api/v1/uploads
struct CreateResp {
  bool duplicate = false;
  std::optional<std::string> session_id;
  std::optional<std::string> upload_id;
  std::uint64_t chunk_bytes = 0;
  std::uint64_t chunk_count = 0;
  friend bool operator==(const CreateResp&, const CreateResp&) = default;
};

// GET /api/v1/uploads/{id}
struct StatusResp {
  std::vector<std::uint64_t> received;  // as sent: order and repeats kept
  std::string state;
  std::optional<std::string> session_id;
  std::optional<std::string> reason;
  // Whatever JSON the server sent (object keys given twice keep the later value); absent for
  // a missing key or null. The uploader checks their types when it takes them.
  std::optional<lk::json::Value> songs;
  std::optional<lk::json::Value> title;
  bool duplicate = false;
  bool updated = false;
  std::optional<lk::json::Value> message;
};

Result<PairStart> read_pair_start(std::string_view body);
Result<TokenStart> read_token_start(std::string_view body);
Result<ChallengeResp> read_challenge(std::string_view body);
Result<SessionResp> read_session(std::string_view body);
Result<Meta> read_meta(std::string_view body);
Result<R> read_pending_joins(std::string_view body);
Result<ShareLink> read_share_link(std::string_view body);
Result<CreateResp> read_create(std::string_view body);
Result<StatusResp> read_status(std::string_view body);

// Reads a successful reply's body with `reader`: a body that broke off is Protocol with the
// HTTP client's text, a body that does not read is Protocol "error decoding response body".
template <class T>
ApiResult<T> read_reply(const HttpResponse& response, Result<T> (*reader)(std::string_view)) {
  if (response.body_error) return api_fail(ProtocolError{*response.body_error});
  auto r = reader(response.body);
  if (!r) return api_fail(ProtocolError{std::string(kDecodeFailure)});
  return std::move(*r);
}

}  // namespace lk::api
