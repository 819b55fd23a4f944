// The upload pipeline's policy: retry pacing, the ingest wait and the request time limit. The
// service's options record carries one as its upload block.
//
// Between attempts of one request the pipeline waits a uniformly random time between 0 and
// the smaller of `retry_base` × 2^attempt and `retry_cap`, and gives up after `max_attempts`;
// after completing an upload it asks for the server's processing state every `ingest_poll`
// until `ingest_limit` has passed; `request_timeout` limits each chunk request.
//
// A plain value, header-only.
#pragma once

#include <chrono>
#include <cstdint>

namespace lk::upload {

struct UploadPolicy {
  std::chrono::nanoseconds retry_base = std::chrono::seconds(1);
  std::chrono::nanoseconds retry_cap = std::chrono::seconds(300);
  std::chrono::nanoseconds ingest_poll = std::chrono::seconds(5);
  std::chrono::nanoseconds ingest_limit = std::chrono::seconds(1800);
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(300);
  std::uint32_t max_attempts = 8;

  friend bool operator==(const UploadPolicy&, const UploadPolicy&) = default;
};

}  // namespace lk::upload
