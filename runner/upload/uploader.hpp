// The chunked, resumable upload of one item and its completion.
//
// `upload_recording` never sends content twice: a row already `done` is Skipped; a hash
// stored by an earlier run is reused; content whose SHA-256 is on another `done` row ends as
// DuplicateLocal without a request; a stored upload id and chunk size resume the upload
// after the chunks the server lists in `received`. Otherwise it creates the upload (the
// server may answer that it holds the content: DuplicateServer), stores the id and chunk
// size, sends the missing chunks one at a time (each read on the blocking pool with
// positioned reads while the chunk before it is being sent, hashed into "X-Chunk-SHA256",
// sent with the policy's time limit and paced to `bandwidth_kbps`), completes the upload and
// polls the server until it has ingested the recording ("done"), refused it ("failed") or the
// wait limit passed.
//
// Every byte sent is a byte of the announced hash: the whole-file hash comes from a content
// pass that also gives each chunk's digest from the same bytes (content_pass.hpp), and a
// chunk read again for sending must hash to that digest. A hash stored by an earlier run, or
// a plan whose chunks differ from the pass's, gets a new pass before the first chunk, whose
// whole-file hash must be the announced one. When either check fails the file was rewritten
// in a way the size and time check cannot see: nothing more is sent, the upload is not
// completed, the stored hash and upload id are forgotten and the call ends with GaveUp
// "file changed while uploading; will retry".
//
// Row and hub changes happen at each step as the upload goes; a failure undoes nothing, so
// the next attempt resumes. Every wait and request races the stop signal, which ends the call
// with Stopped and leaves the row as it was. At most two chunks are in memory at a time while
// sending (the one being sent and the next one, read ahead), and a few (about 16 MiB) during a content pass.
//
// Thread-safety: runs on the upload worker's task, one call at a time; context and item are
// borrowed for the call.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "runner/api/replies.hpp"
#include "runner/upload/retries.hpp"
#include "runner/upload/upload_item.hpp"
#include "runner/upload/upload_outcome.hpp"

namespace lk::upload {

// 1 to 128 characters, each an ASCII letter, digit, "-" or "_".
bool is_valid_upload_id(std::string_view id);

asio::awaitable<UploadResult<UploadOutcome>> upload_recording(const UploadContext& ctx, const UploadItem& item);

asio::awaitable<UploadResult<UploadOutcome>> finish_upload(const UploadContext& ctx, const UploadItem& item,
                                                           const std::string& upload_id);
asio::awaitable<UploadResult<UploadOutcome>> wait_for_ingest(const UploadContext& ctx, const UploadItem& item,
                                                             const std::string& upload_id, api::StatusResp status);

}  // namespace lk::upload
