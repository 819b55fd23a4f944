// StatusHub: the one owner of the running service's user-visible state.
//
// The hub holds the `Snapshot` and a few internal fields under one mutex, publishes every real
// change as an `Event` on a broadcast channel of 256 entries, and carries requests from pipe
// clients to the tasks that own them: nine wake signals (the paused flag and eight counters)
// and four request queues.
//
// Contract:
// - Setters compare the new value with the stored one, field by field, and store and publish
//   only on a real change. The operations that publish on every call say so below.
// - Events are sent while the lock is held, in the order of the changes, so a client that
//   calls `subscribe_events` gets a snapshot and exactly the events that follow it. The one
//   exception is the setup event of `set_setup_report` / `set_setup_choice`, sent right after
//   the lock is released (a subscriber may see it for a change its snapshot already shows).
// - The lock is held only for in-memory work: no I/O, no wait, no call into another subsystem
//   and no other lock of the service. Sending an event, raising `paused_signal` (inside
//   `set_paused`) and raising the rescan signal (when an update problem is cleared) are the
//   only synchronisation under it; every other signal is raised after the lock is released.
// - Nothing here fails: an event with no receiver is dropped; a receiver more than 256 events
//   behind is told it lagged (the pipe server then sends a fresh snapshot).
//
// Thread-safety: every operation may be called from any thread. Share the hub through the
// `std::shared_ptr` that `new_status_hub` returns.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/broadcast.hpp"
#include "common/async/clock.hpp"
#include "common/async/mpsc.hpp"
#include "common/async/watch.hpp"
#include "runner/status/meta.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/status/event.hpp"
#include "runner/status/snapshot.hpp"
#include "runner/status/version.hpp"

namespace lk::status {

inline constexpr std::size_t kEventCapacity = 256;

// ---- request queue items ----

// The user's answer about older sessions (pipe commands older_send / older_skip).
struct OlderDecision {
  enum class Kind : std::uint8_t { Send, Skip };
  Kind kind = Kind::Send;
  // The sessions meant; absent means every session awaiting an answer, which an empty list
  // (no session at all) is not.
  std::optional<std::vector<std::string>> keys;
  bool skip_rest = false;  // only with Send
  friend bool operator==(const OlderDecision&, const OlderDecision&) = default;
};

// Session commands for the program-link task, by their one-byte code.
enum class LinkCommand : std::uint8_t {
  Recheck = 0,          // link_recheck
  SessionStart = 1,     // session_start
  SessionEnd = 2,       // session_end
  SessionTakeover = 3,  // session_takeover
  SessionHandback = 4,  // session_handback
  TakeToggle = 5,       // take_toggle
};

// Soundcheck commands: kind 0 Confirm, 1 Skip (track = the track number), 2 Retry.
struct SoundCommand {
  enum Kind : std::uint32_t { Confirm = 0, Skip = 1, Retry = 2 };
  std::uint32_t kind = Confirm;
  std::uint32_t track = 0;  // meaningful only with Skip
  friend bool operator==(const SoundCommand&, const SoundCommand&) = default;
};

// Bitwig answers for the program-link task.
struct TrialAnswer {
  bool yes = false;
  friend bool operator==(const TrialAnswer&, const TrialAnswer&) = default;
};
struct ExportName {
  std::string name;
  friend bool operator==(const ExportName&, const ExportName&) = default;
};
using BitwigRequest = std::variant<TrialAnswer, ExportName>;

// ---- wake signals ----

// The eight counter signals. Raising one adds 1 and wakes every receiver; several raises
// between two looks count as one wake-up; the value itself means nothing.
enum class WakeSignal : std::uint8_t {
  Retry,         // request_retry -> main loop's retry-now branch, the uploader's back-off waits
  Rescan,        // pipe command rescan, cleared update problem -> main loop's rescan branch
  Reload,        // watched folders changed -> main loop restarts with the new folders
  UpdateNow,     // request_update_now -> the update task
  CheckUpdates,  // pipe command check_updates -> the version-check timer task
  SessionSkip,   // request_session_skip -> the native-session detector
  Link,          // queued link commands or Bitwig requests -> the program-link task
  Sound,         // queued soundcheck commands -> the soundcheck task
};
inline constexpr std::size_t kWakeSignalCount = 8;

// Where the hub reads the time: the monotonic clock throttles progress events, the Unix
// seconds stamp finished uploads. Empty members mean the system's clocks.
struct HubClocks {
  async::Clock* monotonic = nullptr;
  std::function<std::int64_t()> unix_seconds;  // 0 before 1970
};

// Progress events go out at most this often.
inline constexpr async::Clock::duration kProgressInterval = std::chrono::milliseconds(500);
// The transfer rate is estimated from this many of the latest chunks.
inline constexpr std::size_t kRateSamples = 8;

// The runner's program file as the service hands it over, with a flag byte the hub keeps
// beside it without reading it.
struct RunnerPath {
  std::string path;
  std::uint8_t flag = 0;
  friend bool operator==(const RunnerPath&, const RunnerPath&) = default;
};

// Why `request_update_now` refused: code "managed", "busy" or "nothing_to_update".
struct UpdateRefusal {
  std::string code;
  std::string message;
  friend bool operator==(const UpdateRefusal&, const UpdateRefusal&) = default;
};

class StatusHub {
 public:
  // Use new_status_hub.
  explicit StatusHub(std::string_view server, HubClocks clocks = {});
  StatusHub(const StatusHub&) = delete;
  StatusHub& operator=(const StatusHub&) = delete;

  // ---- reads ----

  // A full copy of the snapshot, taken under the lock.
  Snapshot get_snapshot() const;
  // A copy of the snapshot and a receiver of exactly the events that follow it, under one
  // hold of the lock.
  std::pair<Snapshot, async::BroadcastReceiver<Event>> subscribe_events() const;
  // The event channel itself, for receivers that need no snapshot (notifications) and for
  // events no snapshot key holds (pending_joins).
  async::BroadcastSender<Event>& events() { return events_; }

  // ---- wake signals ----

  // A receiver that has seen the current value; wait on it for the next raise.
  async::WatchReceiver<std::uint64_t> watch_signal(WakeSignal s) const;
  // Adds 1 to the counter and wakes its receivers. Never waits; never call it under the lock.
  void raise_signal(WakeSignal s);
  // The paused flag as a signal: set by every call of set_paused.
  async::WatchReceiver<bool> paused_signal() const { return paused_tx_.subscribe(); }

  // ---- watched folders ----

  // Replaces the snapshot's watch list (path and kind of each); publishes nothing.
  void set_watch_list(const std::vector<state::Watch>& watch);

  // ---- state, pause, device, pairing, problems ----

  // Stores the state and publishes `state` when it differs.
  void set_state(RunnerState s);
  // Stores the flag (no event of its own); true moves idle/detected to paused, false moves
  // paused to the rest state; then sets paused_signal, every call, under the lock.
  void set_paused(bool paused);

  // No event. With a device state: the device record from it and `fingerprint`; without: an
  // unpaired record (the fingerprint is discarded). The server base drops trailing "/".
  void set_device(const std::optional<state::DeviceState>& device,
                  std::optional<std::string> fingerprint, std::string_view server);
  // No event: the server base and the device's server.
  void set_server(std::string_view server);
  // Forgets the pairing, the current item and the device (server kept as given); state
  // unpaired (event when it changes). The server base is left as it was.
  void set_unpaired(std::string_view server);

  // Stores the record; state pairing (event when it changes); publishes `pairing` every call.
  void set_pairing(const PairingInfo& pairing);
  // With a pairing record whose notice differs: stores it and publishes `pairing`.
  void set_pairing_notice(std::optional<std::string> notice);
  // Drops the pairing record; no event.
  void clear_pairing();
  // The band approved the device: device record paired; the pairing record (when present)
  // gets the band name and is published; an unconfirmed band moves to awaiting_band_confirm.
  void set_device_approved(const state::DeviceState& device, std::string_view server,
                           std::optional<std::string> fingerprint);
  // Drops the pairing record, marks the device paired and confirmed; publishes `paired` every
  // call; then state idle, followed by paused when uploads are paused.
  void set_paired(std::string_view band_name);
  // The server refused the device: publishes the revoked problem and `revoked` every call,
  // with state revoked in between (event when it changes).
  void set_revoked();
  // The device's band name; nothing when it is empty.
  std::optional<std::string> get_band_name() const;

  // Stores and publishes a problem that differs from the stored one; a network kind
  // ("server", "network") moves the state to waiting_network, a holding kind ("plan",
  // "update", "storage") to error, also when the problem itself was unchanged.
  void set_problem(const Problem& problem);
  // Removes the problem (publishes `problem` {clear}); leaves waiting_network, or error held
  // by a holding kind, for the rest state.
  void clear_problem();
  // With a problem: its retry_at := timestamp_text(unix_seconds), published every call.
  void set_problem_retry_at(std::int64_t unix_seconds);
  std::optional<Problem> get_problem() const;

  // ---- upload progress and results ----
  //
  // `current` is the recording in progress (created settling by file_detected, or hashing by
  // begin_upload); `last` the last result. Progress events go out at most once per 500 ms of
  // the monotonic clock and only while a recording is current; begin_chunks lets the next one
  // out at once. Counters are clamped: chunk never above chunks, bytes_sent never above size.

  // Publishes `detected` every call; when idle or detected with nothing current, the file
  // becomes the settling record, and (not paused) the state detected.
  void file_detected(std::string file, std::uint64_t size, std::optional<std::uint32_t> tracks);
  // Drops the settling record of this file; a detected state falls back to the rest state.
  void forget_detected_file(std::string_view file);
  // A new hashing record replaces any current one; state uploading. No progress event.
  void begin_upload(std::string file, std::uint64_t size);
  // Fields of the current record; no event, nothing without a current record.
  void set_current_tracks(std::uint32_t tracks);
  void set_current_program(std::string program);
  void set_upload_id(std::string upload_id);
  // Phase hash, size, bytes_sent = min(hashed, size); then a progress event when due.
  void set_hash_progress(std::uint64_t hashed, std::uint64_t size);
  // Phase upload with the chunks and bytes already on the server; rate samples dropped; state
  // uploading; a progress event at once.
  void begin_chunks(std::uint64_t chunks, std::uint64_t chunk, std::uint64_t bytes);
  // One chunk of `bytes` went up in `elapsed`: advances chunk and bytes_sent, estimates the
  // rate from the last 8 chunks and the seconds left; then a progress event when due at `now`.
  void record_upload_rate(std::uint64_t bytes, async::Clock::duration elapsed,
                          async::Clock::time_point now);
  // The current record's phase (when there is one); the state follows the phase in any case.
  void set_phase(UploadPhase phase);
  // Carried into the next done record as `count`; no event.
  void set_pending_count(std::uint32_t count);

  // Results: each removes the current record, fills `last`, clears a present problem, publishes
  // its event, then the state goes idle (then paused when paused).
  void record_upload_done(std::string file, std::optional<std::string> session_id,
                          std::optional<std::uint32_t> songs, std::optional<std::string> title,
                          std::optional<std::string> message);
  void record_upload_duplicate(std::string file, std::optional<std::string> session_id,
                               std::optional<std::string> message);
  void record_upload_failed(std::string file, std::string message);
  // Fills an empty `last` with an earlier done upload (the path's last component as file);
  // publishes nothing; does nothing when `last` is present.
  void record_done(std::string_view path, std::optional<std::string> session_id,
                   std::int64_t unix_seconds);
  // Drops the current record; idle when no problem is present and the device is paired and
  // confirmed (the paused flag is not consulted).
  void clear_current();
  // server base + "/?s=" + the form-encoded session id; nothing without either.
  std::optional<std::string> practice_link(const std::optional<std::string>& session_id) const;

  // ---- server information and update state ----
  //
  // Every update input recomputes the snapshot's `update` record under the same hold of the
  // lock (published when it changed). A runner that must be updated gets the "update" problem
  // and the state error; when that no longer holds the problem is cleared and the rescan
  // signal raised (under the lock).

  // Stores the server's version document (and forgets an earlier "too old" answer).
  void set_server_meta(api::Meta meta);
  std::optional<api::Meta> cached_server_meta() const;
  // Nothing before the first document; else whether its capabilities list the word exactly.
  std::optional<bool> has_server_capability(std::string_view word) const;
  // False before the first document; else whether its upload kinds list the word exactly.
  bool server_accepts(std::string_view word) const;

  // True while the server's "too old" answer stands or the stored document's minimum runner
  // version is newer than this runner. Read under the lock.
  bool update_required() const;

  // The install-location verdict and the write check's refusal, once at start: the managed
  // word ("package" for `OwnPackage`) and the package manager (`Dpkg` shown "apt", `Rpm` "dnf").
  void set_update_management(const InstallLocation& location, std::optional<std::string> reason);
  // A requested version check finished; `ok` when the document was fetched.
  void note_update_check(bool ok);
  void set_update_flag(WindowProgramAction window);
  // With a text: the update failed (updating ends). Without: clears the error, keeps updating.
  void set_update_error(std::optional<std::string> error);
  // The update ended without error.
  void reset_update_error();
  // The updating mark: an accepted update request not yet carried out or finished. Read
  // under the lock; set by request_update_now, cleared by the two calls above.
  bool updating() const;
  // The server answered that this runner is too old (with its minimum version when given).
  void set_update_required(std::optional<std::string> min_version);
  void clear_update_required();
  void set_runner_path(RunnerPath path);
  std::optional<RunnerPath> runner_path() const;

  // ---- feature records: compared, published only on a real change ----

  void set_ardour_folder(std::optional<std::string> folder);
  void set_share(std::optional<ShareInfo> share);
  void set_session_note(std::optional<SessionNote> note);
  void set_program_link(std::optional<LinkInfo> link);
  void set_sound_check(std::optional<SoundInfo> sound);
  void set_take_key(std::optional<TakeKey> take_key);
  void set_bitwig(std::optional<BitwigInfo> bitwig);

  // Replaces the setup report; publishes `setup` {chosen} after releasing the lock, every call.
  void set_setup_report(Setup setup);
  // Sets the report's chosen recipe (when a report exists); publishes `setup` {chosen} after
  // releasing the lock, every call.
  void set_setup_choice(std::optional<std::string> chosen);

  std::optional<SessionNote> session_note() const;
  // Whether the setup report has a recipe with exactly this id (false without a report).
  bool has_setup_recipe(std::string_view id) const;
  // Whether the setup report detected a program with exactly this id (false without one).
  bool is_program_detected(std::string_view id) const;
  // The project folders of the detected program "bitwig"; empty without one.
  std::vector<std::string> bitwig_project_folders() const;

  // ---- requests from pipe clients ----

  // True (and retry_signal raised) when a problem is present or the state is waiting_network.
  bool request_retry();
  // True (and session_skip_signal raised) when the session note's state is exactly "found".
  bool request_session_skip();
  // Checks in order: managed ("managed", the reason), already updating ("busy"), neither a
  // newer runner nor a newer window program ("nothing_to_update"); otherwise marks the update
  // as running, publishes the update record and raises update_now_signal.
  std::expected<void, UpdateRefusal> request_update_now();

  // The end of a pause wait: a state still paused goes to the rest state (published).
  void leave_paused_state();

  void queue_older_decision(OlderDecision d);  // raises nothing
  void queue_link_command(LinkCommand c);       // raises link_signal
  void queue_bitwig_request(BitwigRequest r);   // raises link_signal
  void queue_sound_check_command(std::uint32_t kind, std::uint32_t track);  // raises sound_signal

  // Every queued item in the order queued; the queue is left empty.
  std::vector<OlderDecision> take_older_decisions();
  std::vector<LinkCommand> take_link_commands();
  std::vector<BitwigRequest> take_bitwig_requests();
  std::vector<SoundCommand> take_sound_commands();

  // The server address without trailing "/" (prefix of practice links).
  std::string server_base() const;

 private:
  // Everything the lock guards: the snapshot and the internal fields clients never see. The
  // upload-progress and update-state operations keep their own fields here too.
  struct RateSample {
    std::uint64_t bytes = 0;
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
  };
  struct HubState {
    Snapshot snapshot;
    std::string server_base;  // the server address without trailing "/"
    // Upload progress.
    std::deque<RateSample> rate_samples;  // at most kRateSamples, oldest first
    std::optional<async::Clock::time_point> last_progress_at;
    std::optional<std::uint32_t> pending_count;
    // Server information and update inputs.
    std::optional<api::Meta> server_meta;
    std::optional<RunnerPath> runner_path;
    std::optional<std::string> managed_reason;
    std::optional<std::string> managed_by;
    std::optional<PackageManager> package_manager;
    std::optional<std::string> update_error;
    std::optional<std::optional<std::string>> required_version;  // present: "too old" answer
    std::uint64_t checks = 0;
    bool check_ok = true;
    bool updating = false;
    bool required = false;
    WindowProgramAction window_state = WindowProgramAction::Nothing;
  };
  // How a result is recorded.
  struct ResultSpec {
    std::string outcome;  // "done", "duplicate" or "failed"
    std::optional<std::string> session_id;
    std::optional<std::uint32_t> songs;
    std::optional<std::string> title;
    std::optional<std::string> message;
    bool take_count = false;
    bool link = true;
  };

  template <class T>
  struct Queue {
    async::MpscSender<T> tx;
    async::MpscReceiver<T> rx;
    explicit Queue(std::pair<async::MpscSender<T>, async::MpscReceiver<T>> ends)
        : tx(std::move(ends.first)), rx(std::move(ends.second)) {}
  };

  // All `_locked` helpers need `mutex_` held.
  void publish_locked(Event e);
  // Stores the state; publishes `state` when it changes.
  void set_state_locked(RunnerState s);
  // The rest state: the current upload's phase state, else idle when paired and confirmed,
  // else unchanged.
  void recompute_state_locked();
  // After a finished upload or pairing: idle, then paused when paused.
  void finish_locked();
  void clear_problem_locked();
  template <class E, class T>
  void set_compared_locked(std::optional<T>& field, std::optional<T> value);
  // Publishes `progress` with the current record unless one went out less than 500 ms
  // before `now` or nothing is current.
  void progress_locked(async::Clock::time_point now);
  // Removes the current record, fills `last` from it and `r`, clears the problem; the caller
  // publishes its event and then runs finish_locked.
  Last record_result_locked(std::string file, ResultSpec r);
  std::optional<std::string> practice_link_locked(const std::optional<std::string>& session_id) const;
  // Recomputes `required`, the update record and the update problem from the inputs.
  void set_update_state_locked();
  bool newer_release_locked() const;

  template <class T>
  static std::vector<T> drain(Queue<T>& q);

  async::Clock& clock_;
  std::function<std::int64_t()> unix_seconds_;
  mutable std::mutex mutex_;
  HubState state_;
  async::BroadcastSender<Event> events_;
  async::WatchSender<bool> paused_tx_;
  std::vector<async::WatchSender<std::uint64_t>> signals_;  // by WakeSignal
  std::array<std::atomic<std::uint64_t>, kWakeSignalCount> counters_{};
  Queue<OlderDecision> older_;
  Queue<LinkCommand> links_;
  Queue<BitwigRequest> bitwig_;
  Queue<SoundCommand> sound_;
};

// The one hub of a running service: channel of 256, paused false, counters 0, and the initial
// snapshot (state unpaired, device server = `server`, nothing else set).
std::shared_ptr<StatusHub> new_status_hub(std::string_view server, HubClocks clocks = {});

// The text with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view s);

// `base` + "/?s=" + the session id in application/x-www-form-urlencoded form; nothing when
// the id is absent or the base is empty.
std::optional<std::string> practice_link_for(std::string_view base,
                                             const std::optional<std::string>& session_id);

}  // namespace lk::status
