#include "runner/upload/uploader.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "common/async/blocking.hpp"
#include "common/codec/hex.hpp"
#include "common/json/json.hpp"
#include "runner/status/status.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/status/waits.hpp"
#include "runner/upload/after_upload.hpp"
#include "runner/upload/buffers.hpp"
#include "runner/upload/content_pass.hpp"
#include "runner/upload/hashing.hpp"
#include "runner/upload/upload_log.hpp"

namespace lk::upload {
namespace {

std::unexpected<UploadError> db_failure(const Error& e) { return upload_fail(UploadError::gave_up("state db: " + e.to_string())); }

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

bool stops_chunks(std::string_view state) {
  return state == "done" || state == "queued" || state == "failed" || state == "verifying" || state == "ingesting";
}

std::uint64_t chunk_count_for(std::uint64_t size, std::uint64_t chunk_bytes) {
  return size / chunk_bytes + (size % chunk_bytes != 0 ? 1 : 0);
}

// Length of chunk i (0 when it would start at or past the end).
std::uint64_t chunk_length(std::uint64_t i, std::uint64_t chunk_bytes, std::uint64_t size) {
  if (chunk_bytes != 0 && i > std::numeric_limits<std::uint64_t>::max() / chunk_bytes) return 0;
  const std::uint64_t offset = i * chunk_bytes;
  if (offset >= size) return 0;
  return std::min(chunk_bytes, size - offset);
}

struct ChunkRead {
  std::shared_ptr<const std::string> bytes;
  std::uint64_t check = 0;  // chunk_check of the bytes
};

void after_upload(const UploadContext& ctx, const UploadItem& item) {
  apply_after_upload(ctx.after_upload, item, [&ctx] { return ctx.now_unix(); });
}

// How sending the chunks ended when no request failed.
enum class ChunksEnd { Sent, ContentChanged };

// Sends the chunks the server lacks, one at a time, each under the SHA-256 the content pass gave
// it. Each is read again for sending; its check value must be the one the content pass found,
// so the bytes sent are the bytes of the announced hash. When one differs, nothing more is
// sent: ContentChanged. (The check is not a second SHA-256: hashing the chunk about to be sent
// while the previous one is on its way slowed the transfer by a tenth.)
asio::awaitable<UploadResult<ChunksEnd>> send_missing_chunks(const UploadContext& ctx, const UploadItem& item,
                                                             const std::string& upload_id, std::uint64_t chunk_bytes,
                                                             std::uint64_t chunk_count, std::uint64_t size,
                                                             const api::StatusResp& status,
                                                             const ContentDigests& content) {
  std::set<std::uint64_t> there;
  for (std::uint64_t i : status.received)
    if (i < chunk_count) there.insert(i);
  std::uint64_t there_bytes = 0;
  for (std::uint64_t i : there) there_bytes += chunk_length(i, chunk_bytes, size);
  ctx.hub->begin_chunks(chunk_count, there.size(), there_bytes);

  // A chunk is read and checked on the blocking pool. The next missing chunk's read starts while
  // the current one is being sent, so that reading overlaps the transfer: at most two chunks
  // are in memory.
  auto buffers = BufferPool::create(2);
  auto start_read = [&](std::uint64_t i) {
    auto job = [path = item.path, offset = i * chunk_bytes, length = chunk_length(i, chunk_bytes, size),
                buffers]() -> Result<Result<ChunkRead>> {
      std::string bytes = buffers->take(static_cast<std::size_t>(length));
      if (auto read = read_file_chunk_into(path, offset, std::span<char>(bytes.data(), bytes.size())); !read)
        return Result<ChunkRead>(std::unexpected(std::move(read.error())));
      ChunkRead out;
      out.check = chunk_check(bytes);
      out.bytes = buffers->share(std::move(bytes));
      return Result<ChunkRead>(std::move(out));
    };
    return async::start_blocking(std::move(job));
  };
  auto next_missing = [&](std::uint64_t from) {
    while (from < chunk_count && there.contains(from)) ++from;
    return from;
  };
  using Work = decltype(start_read(0));
  std::optional<Work> next_work;
  for (std::uint64_t i = next_missing(0); i < chunk_count; i = next_missing(i + 1)) {
    if (ctx.stop.get()) co_return upload_fail(UploadError::stopped());
    {
      async::StopReceiver stop = ctx.stop;
      if (co_await status::wait_while_paused(*ctx.hub, stop)) co_return upload_fail(UploadError::stopped());
    }
    if (i > std::numeric_limits<std::uint64_t>::max() / chunk_bytes || i * chunk_bytes >= size)
      co_return upload_fail(UploadError::failed("chunk index out of range"));
    const std::uint64_t length = std::min(chunk_bytes, size - i * chunk_bytes);

    Work work = next_work ? std::move(*next_work) : start_read(i);
    next_work.reset();
    auto read = co_await work.wait();
    if (!read) co_return upload_fail(UploadError::gave_up(read.error().to_string()));
    if (!*read) co_return upload_fail(UploadError::gave_up("reading chunk: " + read->error().to_string()));
    if (i >= content.chunks.size() || (*read)->check != content.chunks[i].check) co_return ChunksEnd::ContentChanged;
    if (const std::uint64_t next = next_missing(i + 1); next < chunk_count) next_work.emplace(start_read(next));

    const auto started = ctx.clock->now();
    {
      api::ApiRequest request = api::new_api_request("PUT", fmt::format("/api/v1/uploads/{}/chunks/{}", upload_id, i));
      request.headers.emplace_back("X-Chunk-SHA256", codec::hex_encode(content.chunks[i].sha256));
      request.headers.emplace_back("Content-Type", "application/octet-stream");
      request.body = std::move((*read)->bytes);
      request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.policy.request_timeout);
      auto sent = co_await send_with_retries(ctx, fmt::format("chunk {}/{}", i + 1, chunk_count), request);
      if (!sent) co_return upload_fail(std::move(sent.error()));
    }  // the chunk's bytes go here
    upload_log().info("uploaded chunk {}/{} ({} bytes)", i + 1, chunk_count, length);

    if (ctx.bandwidth_kbps && *ctx.bandwidth_kbps != 0) {
      const std::uint64_t bits = length > std::numeric_limits<std::uint64_t>::max() / 8
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : length * 8;
      const std::uint64_t target_ms = bits / *ctx.bandwidth_kbps;
      const auto target = std::chrono::milliseconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(target_ms, std::numeric_limits<std::int64_t>::max() / 1000000)));
      const auto spent = ctx.clock->now() - started;
      if (target > spent) {
        if (co_await sleep_unless_stopped(*ctx.clock, target - spent, ctx.stop) == SleepEnd::Stopped)
          co_return upload_fail(UploadError::stopped());
      }
    }
    const auto now = ctx.clock->now();
    ctx.hub->record_upload_rate(length, now - started, now);
  }
  co_return ChunksEnd::Sent;
}

// The file no longer has the content whose hash was announced (rewritten in place in a way
// the size and time check cannot see). Its chunks would mix old and new bytes, which the
// server refuses for good; the next attempt starts over from a fresh hash instead.
UploadResult<UploadOutcome> content_changed(const UploadContext& ctx, const UploadItem& item) {
  upload_log().info("{}: the content no longer matches its hash; hashing it again next time", item.display_name);
  if (auto forgot = state::forget_digest_and_upload(ctx.db, item.key); !forgot) return db_failure(forgot.error());
  return upload_fail(UploadError::gave_up(kFileChanged));
}

// The content pass of the file for a plan of `chunk_bytes`; `what` opens the text of a read
// failure.
asio::awaitable<UploadResult<ContentDigests>> content_of(std::filesystem::path path, std::uint64_t chunk_bytes,
                                                         std::string what) {
  auto hashed = co_await hash_content(std::move(path), chunk_bytes);
  if (!hashed) co_return upload_fail(UploadError::gave_up(hashed.error().to_string()));
  if (!*hashed) co_return upload_fail(UploadError::gave_up(what + ": " + hashed->error().to_string()));
  co_return std::move(**hashed);
}

}  // namespace

bool is_valid_upload_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

asio::awaitable<UploadResult<UploadOutcome>> upload_recording(const UploadContext& ctx, const UploadItem& item) {
  // 1. The file as it is now.
  auto st = lstat_path(item.path);
  if (!st) co_return upload_fail(UploadError::gave_up("stat: " + st.error().to_string()));
  if (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) co_return upload_fail(UploadError::failed(kNotRegularFile));
  const std::uint64_t size = static_cast<std::uint64_t>(st->st_size);

  // 2. Its row.
  auto row = state::upsert_file(ctx.db, item.key, static_cast<std::int64_t>(item.size), static_cast<std::int64_t>(item.stamp));
  if (!row) co_return upload_fail(UploadError::gave_up(row.error().to_string()));
  if (row->status == state::kStatusDone) co_return UploadOutcome::skipped();

  // 3. On the hub.
  ctx.hub->begin_upload(item.display_name, size);
  if (item.track_count) ctx.hub->set_current_tracks(*item.track_count);
  if (item.program) ctx.hub->set_current_program(*item.program);

  // 4. The content hash, once per unchanged file. A fresh one comes with the digests of the
  // chunks of the plan the server most likely gives (the stored one, on a resume).
  std::string sha256;
  std::optional<ContentDigests> content;
  if (row->sha256) {
    sha256 = *row->sha256;
  } else {
    const std::uint64_t likely = row->chunk_bytes && *row->chunk_bytes > 0 ? static_cast<std::uint64_t>(*row->chunk_bytes)
                                                                          : kLikelyChunkBytes;
    auto hashed = co_await content_of(item.path, likely, "hashing");
    if (!hashed) co_return upload_fail(std::move(hashed.error()));
    content = std::move(*hashed);
    sha256 = content->sha256;
    if (auto stored = state::set_file_sha256(ctx.db, item.key, sha256); !stored) co_return db_failure(stored.error());
  }

  // 5. Still the file that was queued?
  if (item.unchanged) {
    if (auto same = item.unchanged(); !same) co_return upload_fail(std::move(same.error()));
  }
  ctx.hub->set_phase(status::UploadPhase::Upload);

  // 6. Sent before from this computer?
  auto earlier = state::find_uploaded_session(ctx.db, sha256);
  if (!earlier) co_return db_failure(earlier.error());
  if (*earlier) {
    const std::optional<std::string> session_id = **earlier;
    upload_log().info("already uploaded earlier (same content): {}", item.display_name);
    if (auto done = state::mark_done(ctx.db, item.key, opt_view(session_id)); !done) co_return db_failure(done.error());
    after_upload(ctx, item);
    ctx.hub->record_upload_duplicate(item.display_name, session_id, std::nullopt);
    co_return UploadOutcome::duplicate_local(session_id);
  }

  std::string upload_id;
  std::uint64_t chunk_bytes = 0;
  std::optional<api::StatusResp> status;

  // 7. Resume an upload an earlier run began.
  if (row->upload_id && is_valid_upload_id(*row->upload_id) && row->chunk_bytes) {
    auto current = co_await fetch_upload_status(ctx, *row->upload_id);
    if (!current) {
      const UploadError& e = current.error();
      if (!(e.kind == UploadError::Kind::Http && (e.status == 404 || e.status == 410))) co_return upload_fail(e);
      upload_log().info("server forgot the upload; starting a fresh one");
      if (auto forgot = state::forget_upload_id(ctx.db, item.key); !forgot) co_return db_failure(forgot.error());
    } else if (*row->chunk_bytes != 0) {
      upload_log().info("resuming upload ({} chunks already on server)", current->received.size());
      upload_id = *row->upload_id;
      ctx.hub->set_upload_id(upload_id);
      chunk_bytes = static_cast<std::uint64_t>(*row->chunk_bytes);
      status = std::move(*current);
    }
  }

  // 8. Create a fresh upload.
  if (!status) {
    nlohmann::json body = nlohmann::json::object();
    body["kind"] = item.kind;
    body["size"] = size;
    body["sha256"] = sha256;
    body["display_name"] = item.display_name;
    for (const auto& [name, value] : item.meta) body[name] = value;
    const api::ApiRequest request = api::with_json_body(api::new_api_request("POST", "/api/v1/uploads"), body);
    auto created = co_await send_create_with_retries(ctx, request);
    if (!created) co_return upload_fail(std::move(created.error()));
    if (created->duplicate) {
      if (auto done = state::mark_done(ctx.db, item.key, opt_view(created->session_id)); !done)
        co_return db_failure(done.error());
      after_upload(ctx, item);
      ctx.hub->record_upload_duplicate(item.display_name, created->session_id, std::nullopt);
      co_return UploadOutcome::duplicate_server(created->session_id);
    }
    if (!created->upload_id || !is_valid_upload_id(*created->upload_id))
      co_return upload_fail(UploadError::failed("server gave no usable upload_id"));
    if (created->chunk_bytes == 0 || created->chunk_count != chunk_count_for(size, created->chunk_bytes))
      co_return upload_fail(UploadError::failed(fmt::format("inconsistent chunk plan (size {}, chunk_bytes {}, chunk_count {})",
                                                            size, created->chunk_bytes, created->chunk_count)));
    upload_id = *created->upload_id;
    chunk_bytes = created->chunk_bytes;
    if (auto marked = state::mark_uploading(ctx.db, item.key, upload_id, static_cast<std::int64_t>(chunk_bytes)); !marked)
      co_return db_failure(marked.error());
    ctx.hub->set_upload_id(upload_id);
    auto first = co_await fetch_upload_status(ctx, upload_id);
    if (!first) co_return upload_fail(std::move(first.error()));
    status = std::move(*first);
  }

  // 9. Chunks, unless the server needs none.
  if (stops_chunks(status->state)) {
    auto ended = co_await wait_for_ingest(ctx, item, upload_id, std::move(*status));
    co_return ended;
  }
  const std::uint64_t chunk_count = chunk_count_for(size, chunk_bytes);
  // Without digests for this plan (a hash stored by an earlier run, or a plan of another chunk
  // size), a pass over the file as it is now gives them; its whole-file hash must be the one
  // announced, or the file has changed since.
  if (!content || !content->covers(size, chunk_bytes)) {
    auto hashed = co_await content_of(item.path, chunk_bytes, "reading chunk");
    if (!hashed) co_return upload_fail(std::move(hashed.error()));
    content = std::move(*hashed);
    if (content->sha256 != sha256 || content->size != size) co_return content_changed(ctx, item);
  }
  auto sent = co_await send_missing_chunks(ctx, item, upload_id, chunk_bytes, chunk_count, size, *status, *content);
  if (!sent) co_return upload_fail(std::move(sent.error()));
  if (*sent == ChunksEnd::ContentChanged) co_return content_changed(ctx, item);
  auto finished = co_await finish_upload(ctx, item, upload_id);
  co_return finished;
}

asio::awaitable<UploadResult<UploadOutcome>> finish_upload(const UploadContext& ctx, const UploadItem& item,
                                                           const std::string& upload_id) {
  if (item.unchanged) {
    if (auto same = item.unchanged(); !same) co_return upload_fail(std::move(same.error()));
  }
  const api::ApiRequest request = api::new_api_request("POST", fmt::format("/api/v1/uploads/{}/complete", upload_id));
  auto completed = co_await send_with_retries(ctx, "complete upload", request);
  if (!completed) co_return upload_fail(std::move(completed.error()));
  upload_log().info("upload complete, waiting for server verification");
  ctx.hub->set_phase(status::UploadPhase::Verify);
  auto first = co_await fetch_upload_status(ctx, upload_id);
  api::StatusResp status;  // the empty status stands in for a first status that failed
  if (first) status = std::move(*first);
  auto ended = co_await wait_for_ingest(ctx, item, upload_id, std::move(status));
  co_return ended;
}

asio::awaitable<UploadResult<UploadOutcome>> wait_for_ingest(const UploadContext& ctx, const UploadItem& item,
                                                             const std::string& upload_id, api::StatusResp status) {
  const auto start = ctx.clock->now();
  for (;;) {
    const std::string& state = status.state;
    if (state == "ingesting" || state == "queued") {
      ctx.hub->set_phase(status::UploadPhase::Ingest);
    } else if (state == "verifying") {
      ctx.hub->set_phase(status::UploadPhase::Verify);
    } else if (state == "failed") {
      co_return upload_fail(UploadError::failed(
          fmt::format("server rejected the upload: {}", status.reason ? *status.reason : std::string("no reason given"))));
    } else if (state == "done") {
      break;
    }
    const auto waited = ctx.clock->now() - start;
    if (waited > ctx.policy.ingest_limit)
      co_return upload_fail(UploadError::gave_up("server still processing; will check again later"));
    if (co_await sleep_unless_stopped(*ctx.clock, ctx.policy.ingest_poll, ctx.stop) == SleepEnd::Stopped)
      co_return upload_fail(UploadError::stopped());
    auto next = co_await fetch_upload_status(ctx, upload_id);
    if (!next) co_return upload_fail(std::move(next.error()));
    status = std::move(*next);
  }

  // Done.
  if (auto done = state::mark_done(ctx.db, item.key, opt_view(status.session_id)); !done) co_return db_failure(done.error());
  upload_log().info("server finished ingesting {}", item.display_name);
  after_upload(ctx, item);
  std::optional<std::uint32_t> songs;
  if (status.songs && status.songs->kind == json::Value::Kind::Unsigned &&
      status.songs->unsigned_number <= std::numeric_limits<std::uint32_t>::max())
    songs = static_cast<std::uint32_t>(status.songs->unsigned_number);
  std::optional<std::string> title;
  if (status.title && status.title->kind == json::Value::Kind::String) title = status.title->string;
  std::optional<std::string> message;
  if (status.message && status.message->kind == json::Value::Kind::String) message = status.message->string;

  if (status.duplicate) {
    ctx.hub->record_upload_duplicate(item.display_name, status.session_id, message);
    co_return UploadOutcome::duplicate_server(status.session_id);
  }
  if (!status.updated) message.reset();
  if (auto counts = state::status_counts(ctx.db)) {
    std::int64_t done_rows = 0;
    for (const auto& [word, n] : *counts)
      if (word == state::kStatusDone) done_rows += n;
    ctx.hub->set_pending_count(done_rows > 0 ? static_cast<std::uint32_t>(std::min<std::int64_t>(done_rows, UINT32_MAX)) : 0);
  }
  ctx.hub->record_upload_done(item.display_name, status.session_id, songs, title, message);
  co_return UploadOutcome::done(status.session_id, songs, title);
}

}  // namespace lk::upload
