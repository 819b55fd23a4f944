// The hub's upload progress and results.
#include <cmath>
#include <filesystem>
#include <limits>

#include "common/text/utf8.hpp"
#include "runner/status/status.hpp"

namespace lk::status {
namespace {

// Bytes per second from the samples' totals: truncated to an integer, 0 for a negative or
// not-a-number result, the largest value for anything above it.
std::uint64_t rate_from(double bytes, double seconds) {
  const double r = bytes / seconds;
  // Zero bytes over zero seconds gives not-a-number, which every comparison would let through, so
  // it is tested first.
  if (std::isnan(r) || r <= 0) return 0;
  // The limit is 2^64, the first value that does not fit. It has to be caught before the cast,
  // whose result is undefined for values out of range. Some bytes over zero seconds give infinity
  // and end here too.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// The last component of a path, lossily as text; the whole text when it has none.
std::string last_component(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::filesystem::path last;
  // Skipping empty parts and "." makes "a/b/" give "b" and "a/." give "a". For "/", "." or "a/.."
  // no usable name is left, so the whole text is returned.
  for (const auto& part : p)
    if (!part.empty() && part != ".") last = part;
  if (last.empty() || last == ".." || last == "/") return text::lossy_utf8(path);
  return text::path_lossy(last);
}

// ASCII ranges are spelled out so that the result does not depend on the locale. Bytes of
// multi-byte characters fail the test and get escaped.
bool form_byte_kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

// Gives no link without an id or a base. The id is form-encoded: "a b/c" ends up as "a+b%2Fc", the
// slash being byte 0x2F, with high half 2 and low half 15, or F.
std::optional<std::string> practice_link_for(std::string_view base,
                                             const std::optional<std::string>& session_id) {
  if (!session_id || base.empty()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(base);
  out += "/?s=";
  // The unsigned type matters: a negative char would shift to a negative index into kHex.
  for (unsigned char c : *session_id) {
    if (form_byte_kept(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- locked helpers ----

void StatusHub::progress_locked(async::Clock::time_point now) {
  if (state_.last_progress_at) {
    // A clock that went backwards counts as no time at all.
    const auto since = now > *state_.last_progress_at ? now - *state_.last_progress_at : async::Clock::duration{0};
    if (since < kProgressInterval) return;
  }
  const auto& c = state_.snapshot.current;
  if (!c) return;
  // Set only when an event really goes out, so dropped calls do not push the next one further
  // away.
  state_.last_progress_at = now;
  publish_locked(ProgressEvent{c->file, c->phase, c->chunk, c->chunks, c->bytes_sent, c->rate_bps, c->eta_s});
}

std::optional<std::string> StatusHub::practice_link_locked(const std::optional<std::string>& session_id) const {
  return practice_link_for(state_.server_base, session_id);
}

// Shared by the three upload results. It moves the current upload into `last` and clears any
// problem, but leaves publishing to the caller, which then runs finish_locked. The caller holds
// mutex_.
Last StatusHub::record_result_locked(std::string file, ResultSpec r) {
  auto& snap = state_.snapshot;
  Last last;
  // Built before session_id is moved out of `r` further down.
  last.practice_url = r.link ? practice_link_locked(r.session_id) : std::nullopt;
  // Tracks and program exist only in the current upload, so they are copied before it is reset.
  // Without a current upload they stay unset.
  if (snap.current) {
    last.tracks = snap.current->tracks;
    last.program = snap.current->program;
  }
  // Taking the count also empties it, so it is reported with one result. Results that do not ask
  // for it leave it waiting.
  if (r.take_count) last.count = std::exchange(state_.pending_count, std::nullopt);
  snap.current.reset();
  last.file = std::move(file);
  last.outcome = std::move(r.outcome);
  last.session_id = std::move(r.session_id);
  last.songs = r.songs;
  last.title = std::move(r.title);
  last.finished_at = timestamp_text(std::max<std::int64_t>(0, unix_seconds_()));
  last.message = std::move(r.message);
  snap.last = last;
  clear_problem_locked();
  return last;
}

// ---- detection ----

void StatusHub::file_detected(std::string file, std::uint64_t size, std::optional<std::uint32_t> tracks) {
  std::lock_guard lock(mutex_);
  auto& snap = state_.snapshot;
  // Every detection is announced, even when the hub is busy and the snapshot stays as it is. The
  // name is copied here because it is moved into the snapshot below.
  publish_locked(DetectedEvent{file, size, tracks});
  if ((snap.state != RunnerState::Idle && snap.state != RunnerState::Detected) || snap.current) return;
  Current c;
  c.file = std::move(file);
  c.size = size;
  c.tracks = tracks;
  c.phase = UploadPhase::Settle;
  snap.current = std::move(c);
  // While paused the file is recorded as current, but the state does not change.
  if (!snap.paused && snap.state != RunnerState::Detected) set_state_locked(RunnerState::Detected);
}

void StatusHub::forget_detected_file(std::string_view file) {
  std::lock_guard lock(mutex_);
  auto& snap = state_.snapshot;
  // Acts only on the same file while it is still settling, so a late call cannot drop an upload
  // that has started.
  if (!snap.current || snap.current->file != file || snap.current->phase != UploadPhase::Settle) return;
  snap.current.reset();
  if (snap.state == RunnerState::Detected) recompute_state_locked();
}

// ---- the upload's course ----

void StatusHub::begin_upload(std::string file, std::uint64_t size) {
  // A completely new Current replaces the detected one, including its tracks. set_current_tracks,
  // set_current_program and set_upload_id therefore have to be called after this; with no current
  // upload they do nothing.
  std::lock_guard lock(mutex_);
  state_.rate_samples.clear();
  Current c;
  c.file = std::move(file);
  c.size = size;
  c.phase = UploadPhase::Hash;
  state_.snapshot.current = std::move(c);
  set_state_locked(RunnerState::Uploading);
}

void StatusHub::set_current_tracks(std::uint32_t tracks) {
  std::lock_guard lock(mutex_);
  if (auto& c = state_.snapshot.current) c->tracks = tracks;
}

void StatusHub::set_current_program(std::string program) {
  std::lock_guard lock(mutex_);
  if (auto& c = state_.snapshot.current) c->program = std::move(program);
}

void StatusHub::set_upload_id(std::string upload_id) {
  std::lock_guard lock(mutex_);
  if (auto& c = state_.snapshot.current) c->upload_id = std::move(upload_id);
}

void StatusHub::set_hash_progress(std::uint64_t hashed, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  auto& c = state_.snapshot.current;
  if (!c) return;
  c->phase = UploadPhase::Hash;
  c->size = size;
  // Hashing reports through the same field as sending. begin_chunks overwrites it, so hashed bytes
  // do not count as sent.
  c->bytes_sent = std::min(hashed, size);
  progress_locked(clock_.now());
}

void StatusHub::begin_chunks(std::uint64_t chunks, std::uint64_t chunk, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  state_.rate_samples.clear();
  // Forgetting the last event time makes the progress call at the end publish at once instead of
  // waiting out the interval.
  state_.last_progress_at.reset();
  if (auto& c = state_.snapshot.current) {
    c->phase = UploadPhase::Upload;
    // Chunk and byte positions come from the caller and need not be zero, so an upload can start
    // partway through.
    c->chunks = chunks;
    c->chunk = chunk;
    c->bytes_sent = bytes;
    c->rate_bps.reset();
    c->eta_s.reset();
  }
  set_state_locked(RunnerState::Uploading);
  progress_locked(clock_.now());
}

void StatusHub::record_upload_rate(std::uint64_t bytes, async::Clock::duration elapsed,
                                   async::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A negative duration would turn into a huge number in the unsigned conversion below.
  if (elapsed < async::Clock::duration{0}) elapsed = async::Clock::duration{0};
  const auto ns = static_cast<std::uint64_t>(elapsed.count());
  auto& samples = state_.rate_samples;
  // Split into whole seconds and the rest: 2,500,000,000 ns is stored as 2 s and 500,000,000 ns.
  // The oldest samples are then dropped beyond kRateSamples.
  samples.push_back({bytes, ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)});
  while (samples.size() > kRateSamples) samples.pop_front();

  std::optional<std::uint64_t> rate;
  // One sample is not enough for a rate. With more, bytes and times are summed before dividing:
  // 1000 bytes in 1 s and 2000 bytes in 2 s give 3000 / 3 = 1000 bytes per second.
  if (samples.size() >= 2) {
    std::uint64_t total_bytes = 0;
    double total_time = 0;
    for (const auto& s : samples) {
      total_bytes += s.bytes;
      total_time += static_cast<double>(s.seconds) + static_cast<double>(s.nanos) / 1e9;
    }
    const std::uint64_t r = rate_from(static_cast<double>(total_bytes), total_time);
    // A zero rate is treated as unknown because the estimate below divides by it. Zero total time
    // is refused too, as its rate would be the largest value.
    if (total_time > 0 && r != 0) rate = r;
  }

  if (auto& c = state_.snapshot.current) {
    // Stops at the last chunk; with a chunk count of 0 the limit is 1. For the bytes below, size
    // 100 with 90 sent leaves room for 10, so adding 20 gives 100.
    c->chunk = std::min(c->chunk + 1, c->chunks == 0 ? std::uint64_t{1} : c->chunks);
    // Clamped to the size; an addition that would wrap lands on the size too.
    c->bytes_sent = bytes > c->size - std::min(c->bytes_sent, c->size) ? c->size : c->bytes_sent + bytes;
    if (rate) {
      const std::uint64_t left = c->size - c->bytes_sent;
      c->rate_bps = *rate;
      // Rounds up without an addition that could overflow: 1001 bytes left at 1000 per second
      // gives 1 + 1 = 2 seconds, and exactly 1000 left gives 1.
      c->eta_s = left / *rate + (left % *rate != 0 ? 1 : 0);
    } else {
      // Without a usable rate the old figures are removed, so the snapshot shows no outdated
      // estimate.
      c->rate_bps.reset();
      c->eta_s.reset();
    }
  }
  progress_locked(now);
}

void StatusHub::set_phase(UploadPhase phase) {
  std::lock_guard lock(mutex_);
  if (auto& c = state_.snapshot.current) c->phase = phase;
  // The state follows the phase even when there is no current upload to store the phase in.
  set_state_locked(phase_state(phase));
}

// Kept apart from the current upload, so it survives begin_upload until a finished upload takes
// it.
void StatusHub::set_pending_count(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  state_.pending_count = count;
}

// ---- results ----

void StatusHub::record_upload_done(std::string file, std::optional<std::string> session_id,
                                   std::optional<std::uint32_t> songs, std::optional<std::string> title,
                                   std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  // The lock is held from recording through publishing to finish_locked, so nobody can read a
  // half-finished result. The event is built from the returned copy and goes out before
  // finish_locked runs.
  Last l = record_result_locked(std::move(file), {.outcome = "done",
                                                  .session_id = std::move(session_id),
                                                  .songs = songs,
                                                  .title = std::move(title),
                                                  .message = std::move(message),
                                                  .take_count = true});
  publish_locked(DoneEvent{l.file, l.tracks, l.session_id, l.songs, l.title, l.practice_url, l.program, l.count,
                           l.message});
  finish_locked();
}

void StatusHub::record_upload_duplicate(std::string file, std::optional<std::string> session_id,
                                        std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  // Does not ask for the pending count, which stays for a later finished upload.
  Last l = record_result_locked(std::move(file), {.outcome = "duplicate",
                                                  .session_id = std::move(session_id),
                                                  .message = std::move(message)});
  publish_locked(DuplicateEvent{l.file, l.session_id, l.message});
  finish_locked();
}

void StatusHub::record_upload_failed(std::string file, std::string message) {
  std::lock_guard lock(mutex_);
  // A failed upload gets no practice link.
  Last l = record_result_locked(std::move(file), {.outcome = "failed", .message = std::move(message), .link = false});
  publish_locked(FailedEvent{l.file, l.message.value_or("")});
  finish_locked();
}

// Fills in a last result only when there is none, so it cannot replace one recorded by an upload.
// It publishes no event and leaves the current upload, problem and state alone.
void StatusHub::record_done(std::string_view path, std::optional<std::string> session_id, std::int64_t unix_seconds) {
  std::lock_guard lock(mutex_);
  auto& snap = state_.snapshot;
  if (snap.last) return;
  Last l;
  l.file = last_component(path);
  // The id is read for the link before the next line moves it away.
  l.practice_url = practice_link_locked(session_id);
  l.session_id = std::move(session_id);
  l.outcome = "done";
  l.finished_at = timestamp_text(unix_seconds);
  snap.last = std::move(l);
}

void StatusHub::clear_current() {
  std::lock_guard lock(mutex_);
  auto& snap = state_.snapshot;
  snap.current.reset();
  // Drops the current upload without recording a result. The state becomes idle only when no
  // problem is showing and the device is paired with its band confirmed; otherwise it stays as it
  // was.
  if (!snap.problem && snap.device.paired && snap.device.band_confirmed) set_state_locked(RunnerState::Idle);
}

// Takes the lock for outside callers. Code already holding mutex_ uses practice_link_locked, as
// this one would lock it a second time.
std::optional<std::string> StatusHub::practice_link(const std::optional<std::string>& session_id) const {
  std::lock_guard lock(mutex_);
  return practice_link_locked(session_id);
}

}  // namespace lk::status
