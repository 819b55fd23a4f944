/*
 * Takes jobs off the queue one at a time, packs stems and sessions, uploads the result and records
 * how it ended. The loop picks a handler by job kind; unless measuring or packing fails first,
 * each handler goes through upload_queued_item, which sets the row status and the hub. The
 * handler's JobEnd then tells the loop what to log, whether to show a problem and whether to stop.
 * A finished pack's path goes back to the loop, which deletes the file, and the in-flight key is
 * released last.
 */
#include "runner/upload/upload_worker.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "common/async/select.hpp"
#include "common/platform/files.hpp"
#include "common/text/path_key.hpp"
#include "common/text/utf8.hpp"
#include "runner/state/device.hpp"
#include "runner/state/state.hpp"
#include "runner/status/problems.hpp"
#include "runner/status/status.hpp"
#include "runner/status/waits.hpp"
#include "runner/upload/after_upload.hpp"
#include "runner/upload/hashing.hpp"
#include "runner/pack/path_names.hpp"
#include "runner/pack/session_pack.hpp"
#include "runner/pack/stems_pack.hpp"
#include "runner/upload/upload_log.hpp"
#include "runner/upload/uploader.hpp"

namespace lk::upload {
namespace {

namespace fs = std::filesystem;

std::string opt_text(const std::optional<std::string>& s) { return s ? "Some(" + text::debug_quote(*s) + ")" : "None"; }

UploadContext context_for(const UploadWorkerInputs& in) {
  UploadContext ctx(in.stop);
  ctx.bandwidth_kbps = in.bandwidth_kbps;
  ctx.after_upload = in.after_upload;
  ctx.policy = in.policy;
  ctx.send = in.send;
  ctx.db = in.db;
  ctx.hub = in.hub;
  ctx.clock = in.clock;
  ctx.unix_seconds = in.unix_seconds;
  ctx.jitter = in.jitter;
  return ctx;
}

// How one job ended, and whether the worker goes on.
struct JobEnd {
  UploadResult<UploadOutcome> result;
  bool end_worker = false;  // a pause wait saw the stop before anything was done
};

// A failed write is ignored: the job's result still reaches the loop, which logs it.
void row_status(const state::StateDb& db, std::string_view key, std::string_view status, std::string_view error) {
  (void)state::set_file_status(db, key, status, error);
}

// failure_kind needs this prefix to class a packing failure as "file"; without it `bad header`
// would count as "server". A text that has the prefix already is not given a second one.
std::string session_pack_failure_text(const Error& e) {
  const std::string text = e.to_string();
  if (text.starts_with("reading chunk:")) return text;
  return "reading chunk: " + text;
}

asio::awaitable<JobEnd> handle_file(const UploadContext& ctx, const FileJob& job) {
  auto item = stat_upload_item(job.path);
  if (!item) {
    // Only a refused file is marked failed. A failed stat leaves the row alone and goes back as a
    // temporary failure, so the loop sets a retry time.
    if (item.error().kind == UploadError::Kind::Failed)
      row_status(ctx.db, text::path_key(job.path), state::kStatusFailed, kNotRegularFile);
    co_return JobEnd{upload_fail(std::move(item.error()))};
  }
  auto result = co_await upload_queued_item(ctx, *item);  // never co_await inside braces (g++ 12)
  co_return JobEnd{std::move(result)};
}

asio::awaitable<JobEnd> handle_stems(const UploadContext& ctx, const UploadWorkerInputs& in, const StemsJob& job,
                                     std::optional<fs::path>& pack) {
  {
    async::StopReceiver stop = ctx.stop;
    // Waits out a pause before packing, so a paused worker doesn't write a large temporary file. A
    // stop seen here ends the worker before the hub or the row has been touched.
    if (co_await status::wait_while_paused(*ctx.hub, stop)) co_return JobEnd{upload_fail(UploadError::stopped()), true};
  }
  const StemSong& song = job.song;
  // Announced before packing, so the song is current during that time too; the failure branch
  // below therefore has to clear it.
  ctx.hub->begin_upload(song.name, song.total_size);
  ctx.hub->set_current_tracks(static_cast<std::uint32_t>(song.tracks.size()));
  const fs::path folder = in.data_dir / "stems-tmp";
  const fs::path file = folder / stems_pack_file_name(song.key);
  // Holds its own copies because it runs away from this coroutine. A folder that can't be made and
  // a failed pack both come back in the inner Result, which leaves the outer error to run_blocking
  // itself.
  auto pack_job = [folder, file, song]() -> Result<Result<std::uint64_t>> {
    if (auto made = platform::create_dir_all(folder); !made) return Result<std::uint64_t>(std::unexpected(std::move(made.error())));
    return Result<std::uint64_t>(pack_stems(song, file));
  };
  auto packed = co_await async::run_blocking(std::move(pack_job));
  if (!packed || !*packed) {
    const std::string text = !packed ? packed.error().to_string()
                                     : "reading chunk: could not pack the tracks: " + packed->error().to_string();
    (void)state::upsert_file(ctx.db, song.key, static_cast<std::int64_t>(song.total_size),
                             static_cast<std::int64_t>(song.fingerprint));
    // upload_queued_item isn't reached on this path, so the row and the hub are set here as it
    // would for GaveUp. The row gets the formatted text, while the returned error keeps the plain
    // one, whose prefix failure_kind reads.
    row_status(ctx.db, song.key, state::kStatusWaiting, status::fmt_upload_stop(UploadError::gave_up(text)));
    ctx.hub->clear_current();
    co_return JobEnd{upload_fail(UploadError::gave_up(text))};
  }
  // Set only once the pack is complete; from here on the loop deletes the file, however the upload
  // ends.
  pack = file;
  const UploadItem item = stems_upload_item(song, file);
  auto result = co_await upload_queued_item(ctx, item);
  co_return JobEnd{std::move(result)};
}

asio::awaitable<JobEnd> handle_session(const UploadContext& ctx, const UploadWorkerInputs& in, const SessionJob& job,
                                       const std::string& key, const std::string& display,
                                       std::optional<fs::path>& pack) {
  {
    async::StopReceiver stop = ctx.stop;
    if (co_await status::wait_while_paused(*ctx.hub, stop)) co_return JobEnd{upload_fail(UploadError::stopped()), true};
  }
  ctx.hub->begin_upload(display, 0);
  ctx.hub->set_current_program(job.program == SessionProgram::Reaper ? "Reaper" : "Ardour");
  const fs::path folder = in.data_dir / "session-tmp";
  const fs::path file = folder / (job.session_key + ".zip");
  auto progress = hash_progress_callback(ctx.hub);
  // The job is captured by reference, which holds only because this handler awaits the pack and
  // the loop keeps the job until the handler returns. Starting the pack without waiting for it
  // would leave the reference dangling.
  auto pack_job = [folder, file, &job, progress]() -> Result<Result<SessionPackStats>> {
    if (auto made = platform::create_dir_all(folder); !made)
      return Result<SessionPackStats>(fail(made.error().cause()));
    if (!job.session) return Result<SessionPackStats>(fail("reading chunk: the session record is missing"));
    return Result<SessionPackStats>(build_session_pack(*job.session, job.session_key, job.saved_at, file, folder, progress));
  };
  auto packed = co_await async::run_blocking(std::move(pack_job));
  if (!packed || !*packed) {
    std::string text;
    // On an inner error a partly written zip may remain. It is removed in the other branch because
    // `pack` is still empty, so the loop wouldn't delete it.
    if (!packed) {
      text = packed.error().to_string();
    } else {
      (void)platform::remove_file_if_present(file);
      text = session_pack_failure_text(packed->error());
    }
    (void)state::upsert_file(ctx.db, key, static_cast<std::int64_t>(job.size), static_cast<std::int64_t>(job.stamp));
    row_status(ctx.db, key, state::kStatusWaiting, status::fmt_upload_stop(UploadError::gave_up(text)));
    ctx.hub->clear_current();
    co_return JobEnd{upload_fail(UploadError::gave_up(text))};
  }
  const SessionPackStats& stats = **packed;
  worker_log().info("{}: packed {} recordings, {} -> {} bytes ({} older left out)", display, stats.recording_count,
                    stats.source_bytes, stats.pack_bytes, stats.older_count);
  pack = file;
  const UploadItem item = session_upload_item(job, file);
  auto result = co_await upload_queued_item(ctx, item);
  co_return JobEnd{std::move(result)};
}

void temporary_failure_problem(const UploadWorkerInputs& in, const std::string& text, const std::string& display,
                               const fs::path& key) {
  // A problem already on show is kept, so a later temporary failure doesn't replace it; the retry
  // time below is renewed in both cases.
  if (!in.hub->get_problem()) {
    const std::string_view kind = failure_kind(text);
    status::Problem problem;
    // A full or failing disk under the state database is this computer's trouble, not the
    // website's: the database's own code tells it (its texts name no system error).
    if (auto fault = state::db_storage_fault(text)) {
      problem = status::records_problem(*fault == state::DbStorageFault::Full);
    } else if (kind == "file" || ascii_lower(text).find("no space left") != std::string::npos) {
      std::optional<std::string> folder;
      // Names the folder that holds the recording: for `/music/Takes/a.dawproject` that is
      // `Takes`. The `session:` prefix sits at the front of the path, so it doesn't disturb this.
      if (auto name = final_component(key.parent_path())) folder = text::lossy_utf8(*name);
      problem = status::file_problem(text, display, folder ? std::optional<std::string_view>(*folder) : std::nullopt);
    } else {
      problem = status::problem_for_kind(kind, std::nullopt);
    }
    in.hub->set_problem(problem);
  }
  // Uses the injected clock if there is one. At 1000 with a retry wait of 60 seconds the hub is
  // given 1060.
  const std::int64_t now = in.unix_seconds ? in.unix_seconds() : system_unix_seconds();
  in.hub->set_problem_retry_at(now + static_cast<std::int64_t>(in.waiting_retry_secs));
}

asio::awaitable<void> revoke(const UploadWorkerInputs& in) {
  worker_log().error(
      "server refused this device (403): revoked or key replaced - this device may be compromised; re-pair. Uploads "
      "stopped.");
  // The refusal is stored on disk before anything else changes, so it outlasts this process. If no
  // device state can be loaded, the remaining steps still run.
  if (auto loaded = state::load_device_state(in.device_state_path); loaded && *loaded) {
    state::DeviceState device = **loaded;
    device.revoked = true;
    (void)state::save_device_state(device, in.device_state_path);
  }
  // The exit code and the hub's revoked state are set before the stop is raised, so whatever
  // reacts to the stop finds both in place.
  if (in.exit_code) in.exit_code->exchange(kExitDeviceRefused);
  in.hub->set_revoked();
  co_await async::sleep_for(*in.clock, async::kStopPause);  // not cut short by the stop
  if (in.stop_sender) async::raise_stop(*in.stop_sender);
}

}  // namespace

std::string debug_text(const UploadOutcome& o) {
  switch (o.kind) {
    case UploadOutcome::Kind::Done:
      // Doubled braces print as single ones: 3 songs and no texts give `Done { session_id: None,
      // songs: Some(3), title: None }`.
      return fmt::format("Done {{ session_id: {}, songs: {}, title: {} }}", opt_text(o.session_id),
                         o.songs ? fmt::format("Some({})", *o.songs) : std::string("None"), opt_text(o.title));
    case UploadOutcome::Kind::DuplicateLocal: return fmt::format("DuplicateLocal {{ session_id: {} }}", opt_text(o.session_id));
    case UploadOutcome::Kind::DuplicateServer: return fmt::format("DuplicateServer {{ session_id: {} }}", opt_text(o.session_id));
    case UploadOutcome::Kind::Skipped: break;
  }
  return "Skipped";
}

// Remembers a fingerprint in the database, as a done row of size and stamp 0, and in memory. The
// in-memory entry is added even if the database fails, so it holds at least while the process
// runs. The lock is taken after the database calls and so never waits on them.
void mark_session_fingerprint(const state::StateDb& db, KnownSessions& known, const std::string& fingerprint) {
  const std::string row = "sessionfp:" + fingerprint;
  if (state::upsert_file(db, row, 0, 0)) (void)state::mark_done(db, row, std::nullopt);
  std::lock_guard lock(known.mu);
  known.fingerprints.insert(fingerprint);
}

asio::awaitable<UploadResult<UploadOutcome>> upload_queued_item(const UploadContext& ctx, const UploadItem& item) {
  {
    async::StopReceiver stop = ctx.stop;
    if (co_await status::wait_while_paused(*ctx.hub, stop)) co_return upload_fail(UploadError::stopped());
  }
  auto result = co_await upload_recording(ctx, item);
  if (result) {
    // Skipped means the row was done before, so it says nothing new about the service and leaves
    // an update-required state standing. Done and both kinds of duplicate clear that state.
    if (result->kind == UploadOutcome::Kind::Skipped) {
      ctx.hub->clear_current();
    } else {
      (void)state::move_all_status(ctx.db);
      ctx.hub->clear_update_required();
    }
    co_return result;
  }
  const UploadError& e = result.error();
  using K = UploadError::Kind;
  // The kind decides the row's future: Failed and Http become failed, GaveUp becomes waiting, and
  // the plan, storage and update cases go on hold. Revoked and Stopped write no status here, since
  // they say nothing about the recording itself.
  switch (e.kind) {
    case K::Failed:
      row_status(ctx.db, item.key, state::kStatusFailed, e.text);
      ctx.hub->record_upload_failed(item.display_name, status::server_message_text(e.text));
      break;
    case K::Http:
      row_status(ctx.db, item.key, state::kStatusFailed, e.text);
      ctx.hub->record_upload_failed(item.display_name, status::server_message_text(e.text));
      break;
    // No problem is set here; the loop does that for GaveUp, so that packing and stat failures,
    // which bypass this function, are covered as well.
    case K::GaveUp:
      row_status(ctx.db, item.key, state::kStatusWaiting, e.text);
      ctx.hub->clear_current();
      break;
    case K::PlanHold:
      row_status(ctx.db, item.key, state::kStatusOnHold, e.text);
      ctx.hub->clear_current();
      ctx.hub->set_problem(status::plan_problem(e.text));
      break;
    case K::StorageFull:
      row_status(ctx.db, item.key, state::kStatusOnHold, e.text);
      ctx.hub->clear_current();
      ctx.hub->set_problem(status::storage_problem(e.text));
      break;
    case K::UpdateRequired:
      row_status(ctx.db, item.key, state::kStatusOnHold, e.text);
      ctx.hub->clear_current();
      break;
    case K::Revoked:
    case K::Stopped:
      ctx.hub->clear_current();
      break;
  }
  co_return result;
}

// Takes its inputs by value, so the coroutine's frame owns them while the handlers hold
// references. It ends on a closed queue, a stop or a revoked device; apart from these, an upload
// error ends only its own job.
asio::awaitable<void> run_upload_worker(UploadWorkerInputs in) {
  for (;;) {
    std::optional<UploadJob> job = co_await async::recv(in.queue);
    if (!job) co_return;
    // The stop may have been raised while recv was waiting, so a job received after it is dropped
    // unstarted, with its row unchanged.
    if (in.stop.get()) co_return;
    // Has to equal the key inserted when the job was queued; otherwise the removal below would
    // miss it and the recording would stay in flight.
    const fs::path key = in_flight_key(*job);
    const std::string row = row_key(*job);
    // While the flag is set the queue is drained without uploading. Each key is still released, so
    // the same recording can be queued again later.
    if (in.drop_queued && in.drop_queued->load()) {
      in.in_flight->remove(key);
      continue;
    }
    std::string display;
    if (auto* f = std::get_if<FileJob>(&*job)) display = file_name_text(f->path);
    if (auto* s = std::get_if<StemsJob>(&*job)) display = s->song.name;
    if (auto* s = std::get_if<SessionJob>(&*job)) display = s->session ? s->session->name : std::string();
    const UploadContext ctx = context_for(in);
    std::optional<fs::path> pack;

    JobEnd end;
    if (auto* f = std::get_if<FileJob>(&*job)) {
      end = co_await handle_file(ctx, *f);
    } else if (auto* s = std::get_if<StemsJob>(&*job)) {
      end = co_await handle_stems(ctx, in, *s, pack);
    } else {
      end = co_await handle_session(ctx, in, std::get<SessionJob>(*job), row, display, pack);
    }
    // Returning before the pack is deleted leaves nothing behind, because end_worker is only set
    // before packing starts.
    if (end.end_worker) co_return;
    // Runs before the result is examined, so the pack also goes after a stop, a refusal or a
    // failure, and a retry packs anew. File jobs leave `pack` empty, which keeps the user's own
    // file from being deleted here.
    if (pack) (void)platform::remove_file_if_present(*pack);

    if (end.result) {
      // Skipped and duplicate outcomes count as well: in each case the session needs no further
      // upload. Without a session record there is no fingerprint to store.
      if (auto* s = std::get_if<SessionJob>(&*job); s && in.known_sessions && s->session)
        mark_session_fingerprint(in.db, *in.known_sessions, s->session->key);
      worker_log().info("{}: {}", display, debug_text(*end.result));
    } else {
      const UploadError& e = end.result.error();
      using K = UploadError::Kind;
      switch (e.kind) {
        case K::Revoked:
          co_await revoke(in);
          co_return;
        // Ends without a log line or a problem, since a stop is not a failure of the job.
        case K::Stopped:
          co_return;
        case K::GaveUp:
          worker_log().error("{}: temporary failure: {}", display, e.text);
          temporary_failure_problem(in, e.text, display, key);
          break;
        case K::PlanHold:
          worker_log().warn("{}: uploads on hold for the band's plan: {}", display, e.text);
          break;
        case K::StorageFull:
          worker_log().warn("{}: held, the band's storage is full: {}", display, e.text);
          break;
        case K::UpdateRequired:
          worker_log().warn("{}: held until the runner is updated: {}", display, e.text);
          break;
        case K::Failed:
        case K::Http:
          worker_log().error("{}: {}", display, status::fmt_upload_stop(e));
          break;
      }
    }
    // Released only after the row, hub and log are settled. Until then an insert of the same key
    // returns false, which keeps a recording from being queued twice; afterwards even a failed one
    // can be queued again.
    in.in_flight->remove(key);
  }
}

}  // namespace lk::upload
