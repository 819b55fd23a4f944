/*
 * Holds the runner's one shared Snapshot behind a mutex and tells listeners when it changes.
 * Setters take the lock, change the snapshot and, where the change is announced, send an Event;
 * helpers ending in _locked expect the caller to hold that lock already. A listener gets a copy of
 * the snapshot and a receiver in one locked step and then follows the events. Requests flow the
 * other way: the queue functions put commands into channels, the take functions empty them, and
 * numbered wake signals tell waiting threads to look.
 */
#include "runner/status/status.hpp"

#include "runner/state/state.hpp"

namespace lk::status {
namespace {

// The problem's kind decides the runner's state. Network kinds lead to WaitingNetwork and holding
// kinds to Error; any other kind, such as "revoked", leaves the state to the caller.
bool is_network_kind(std::string_view kind) { return kind == "server" || kind == "network"; }
bool is_holding_kind(std::string_view kind) {
  return kind == "plan" || kind == "update" || kind == "storage";
}

// Starts from a default Device, so the name, band, flags and fingerprint of an earlier pairing are
// all dropped and only the server survives.
Device unpaired_device(std::string_view server) {
  Device d;
  d.server = std::string(server);
  return d;
}

// Used to index signals_ and counters_, so the enumerators must run from 0 to kWakeSignalCount -
// 1. A value past that would read beyond the end of the vector.
std::size_t index_of(WakeSignal s) { return static_cast<std::size_t>(s); }

// The pointer leads into the stored report, so it is valid only while the caller holds the lock.
// With duplicate ids the first entry wins.
const SetupFound* find_detected(const std::optional<Setup>& setup, std::string_view id) {
  if (!setup) return nullptr;
  for (const auto& f : setup->detected)
    if (f.id == id) return &f;
  return nullptr;
}

}  // namespace

// Removes every slash at the end and none elsewhere: "a/b//" becomes "a/b", and "/" becomes an
// empty string.
std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Missing clocks fall back to the system ones. Only the sending half of the event and pause
// channels is kept; receivers are made later by subscribing.
StatusHub::StatusHub(std::string_view server, HubClocks clocks)
    : clock_(clocks.monotonic ? *clocks.monotonic : async::system_clock()),
      unix_seconds_(clocks.unix_seconds ? std::move(clocks.unix_seconds) : std::function<std::int64_t()>(state::unix_now)),
      events_(async::broadcast_channel<Event>(kEventCapacity).first),
      paused_tx_(async::watch_channel(false).first),
      older_(async::mpsc_channel<OlderDecision>()),
      links_(async::mpsc_channel<LinkCommand>()),
      bitwig_(async::mpsc_channel<BitwigRequest>()),
      sound_(async::mpsc_channel<SoundCommand>()) {
  state_.snapshot.runner_version = runner_version();
  // The server is kept twice: the device shows the text as it was given, while server_base has no
  // slash at the end. Given "host/", they hold "host/" and "host".
  state_.snapshot.device = unpaired_device(server);
  state_.server_base = trim_trailing_slashes(server);
  signals_.reserve(kWakeSignalCount);
  for (std::size_t i = 0; i < kWakeSignalCount; ++i)
    signals_.push_back(async::watch_channel<std::uint64_t>(0).first);
}

std::shared_ptr<StatusHub> new_status_hub(std::string_view server, HubClocks clocks) {
  return std::make_shared<StatusHub>(server, std::move(clocks));
}

// ---- locked helpers ----

void StatusHub::publish_locked(Event e) { events_.send(std::move(e)); }

// The equality test keeps repeated calls silent, so callers may set a state without first checking
// it.
void StatusHub::set_state_locked(RunnerState s) {
  if (state_.snapshot.state == s) return;
  state_.snapshot.state = s;
  publish_locked(StateEvent{s});
}

// Derives the state from the facts in the snapshot. A current upload wins, then a paired and
// confirmed device gives Idle; with neither, the state stays as it is. The paused flag is not
// read, which lets leave_paused_state move on while the flag is still set.
void StatusHub::recompute_state_locked() {
  const auto& snap = state_.snapshot;
  if (snap.current) {
    set_state_locked(phase_state(snap.current->phase));
  } else if (snap.device.paired && snap.device.band_confirmed) {
    set_state_locked(RunnerState::Idle);
  }
}

// Goes through Idle even when paused, so a listener then sees two state events, Idle followed by
// Paused. If the state is already Idle and the runner is not paused, nothing is sent.
void StatusHub::finish_locked() {
  set_state_locked(RunnerState::Idle);
  if (state_.snapshot.paused) set_state_locked(RunnerState::Paused);
}

void StatusHub::clear_problem_locked() {
  auto& snap = state_.snapshot;
  if (!snap.problem) return;
  // Must be read before the reset on the next line, which destroys the kind. The state is then
  // recomputed only if it is one this sort of problem causes, so clearing a problem does not lift
  // Revoked.
  const bool holding = is_holding_kind(snap.problem->kind);
  snap.problem.reset();
  publish_locked(ProblemClearedEvent{});
  if (snap.state == RunnerState::WaitingNetwork || (snap.state == RunnerState::Error && holding))
    recompute_state_locked();
}

template <class E, class T>
void StatusHub::set_compared_locked(std::optional<T>& field, std::optional<T> value) {
  // Optional comparison covers presence and every field; a record holding a level that is
  // not a number never compares equal, so it is always published.
  if (field == value) return;
  // Copies here and moves into the event afterwards; the other order would store an emptied
  // record. An empty optional is published too, which is how listeners learn that the record is
  // gone.
  field = value;
  publish_locked(E{std::move(value)});
}

template <class T>
std::vector<T> StatusHub::drain(Queue<T>& q) {
  std::vector<T> out;
  std::optional<T> item;
  // Takes what is waiting and stops at the first result that is not a value, so it never blocks.
  // The reset is needed because a moved-from optional still counts as filled.
  while (q.rx.try_recv(item) == async::MpscReceiver<T>::State::Value) {
    out.push_back(std::move(*item));
    item.reset();
  }
  return out;
}

// ---- reads and signals ----

Snapshot StatusHub::get_snapshot() const {
  // The returned copy is made before the guard releases the lock, so it cannot mix fields from two
  // updates.
  std::lock_guard lock(mutex_);
  return state_.snapshot;
}

std::pair<Snapshot, async::BroadcastReceiver<Event>> StatusHub::subscribe_events() const {
  // Events are sent under this same lock, so the receiver starts exactly after the copy.
  std::lock_guard lock(mutex_);
  return {state_.snapshot, events_.subscribe()};
}

async::WatchReceiver<std::uint64_t> StatusHub::watch_signal(WakeSignal s) const {
  return signals_[index_of(s)].subscribe();
}

void StatusHub::raise_signal(WakeSignal s) {
  // The sender handles are never reassigned after construction and sending only reads them,
  // so any thread may send through them.
  auto i = index_of(s);
  // fetch_add returns the old count, so the first raise sends 1 and the next 2. A changing value
  // is what lets a watcher tell one raise from another.
  signals_[i].send(counters_[i].fetch_add(1) + 1);
}

std::string StatusHub::server_base() const {
  std::lock_guard lock(mutex_);
  return state_.server_base;
}

// The entries are built before locking to keep the locked part to one move. No event is sent, so a
// listener sees a new list only in a fresh snapshot.
void StatusHub::set_watch_list(const std::vector<state::Watch>& watch) {
  std::vector<WatchEntry> entries;
  entries.reserve(watch.size());
  for (const auto& w : watch) entries.push_back({w.path, w.kind});
  std::lock_guard lock(mutex_);
  state_.snapshot.watch = std::move(entries);
}

// ---- state and pause ----

void StatusHub::set_state(RunnerState s) {
  std::lock_guard lock(mutex_);
  set_state_locked(s);
}

void StatusHub::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  auto& snap = state_.snapshot;
  snap.paused = paused;
  // Only a runner that is idle or has just detected a file switches to Paused at once. During an
  // upload only the flag changes, and finish_locked reads it when the work ends.
  if (paused && (snap.state == RunnerState::Idle || snap.state == RunnerState::Detected)) {
    set_state_locked(RunnerState::Paused);
  } else if (!paused && snap.state == RunnerState::Paused) {
    recompute_state_locked();
  }
  // Under the lock, so a waiter that wakes and reads the snapshot sees the new flag.
  paused_tx_.send(paused);
}

// ---- device and pairing ----

void StatusHub::set_device(const std::optional<state::DeviceState>& device,
                           std::optional<std::string> fingerprint, std::string_view server) {
  // Changes the device facts only. No event is sent and the state is left alone, even when the
  // device is missing and is replaced by an unpaired one.
  std::lock_guard lock(mutex_);
  state_.server_base = trim_trailing_slashes(server);
  if (!device) {
    state_.snapshot.device = unpaired_device(server);
    return;
  }
  state_.snapshot.device = Device{.name = device->device_name,
                                  .server = std::string(server),
                                  .paired = device->paired,
                                  .band_confirmed = device->band_confirmed,
                                  .revoked = device->revoked,
                                  .band_name = device->band_name,
                                  .key_fingerprint = std::move(fingerprint)};
}

void StatusHub::set_server(std::string_view server) {
  std::lock_guard lock(mutex_);
  state_.server_base = trim_trailing_slashes(server);
  state_.snapshot.device.server = std::string(server);
}

// Sets the state directly because recompute_state_locked has no branch that leads to Unpaired. The
// last result and any problem are kept.
void StatusHub::set_unpaired(std::string_view server) {
  std::lock_guard lock(mutex_);
  auto& snap = state_.snapshot;
  snap.pairing.reset();
  snap.current.reset();
  snap.device = unpaired_device(server);
  set_state_locked(RunnerState::Unpaired);
}

void StatusHub::set_pairing(const PairingInfo& pairing) {
  std::lock_guard lock(mutex_);
  state_.snapshot.pairing = pairing;
  set_state_locked(RunnerState::Pairing);
  publish_locked(PairingEvent{pairing});
}

void StatusHub::set_pairing_notice(std::optional<std::string> notice) {
  std::lock_guard lock(mutex_);
  auto& pairing = state_.snapshot.pairing;
  // A notice belongs to a running pairing, so without one the call does nothing. An unchanged
  // notice sends no event.
  if (!pairing || pairing->notice == notice) return;
  pairing->notice = std::move(notice);
  publish_locked(PairingEvent{*pairing});
}

void StatusHub::clear_pairing() {
  std::lock_guard lock(mutex_);
  state_.snapshot.pairing.reset();
}

// Approval overrides the given record: paired becomes true and revoked false whatever it says. The
// pairing stays, now with the band name, until set_paired drops it. If the band is already
// confirmed, the state is not changed here.
void StatusHub::set_device_approved(const state::DeviceState& device, std::string_view server,
                                    std::optional<std::string> fingerprint) {
  std::lock_guard lock(mutex_);
  auto& snap = state_.snapshot;
  state_.server_base = trim_trailing_slashes(server);
  snap.device = Device{.name = device.device_name,
                       .server = std::string(server),
                       .paired = true,
                       .band_confirmed = device.band_confirmed,
                       .revoked = false,
                       .band_name = device.band_name,
                       .key_fingerprint = std::move(fingerprint)};
  if (snap.pairing) {
    snap.pairing->band_name = device.band_name;
    publish_locked(PairingEvent{*snap.pairing});
  }
  if (!device.band_confirmed) set_state_locked(RunnerState::AwaitingBandConfirm);
}

// The device flags are set before the events go out, and listeners receive the paired event ahead
// of any change to Idle or Paused.
void StatusHub::set_paired(std::string_view band_name) {
  std::lock_guard lock(mutex_);
  auto& snap = state_.snapshot;
  snap.pairing.reset();
  snap.device.paired = true;
  snap.device.band_confirmed = true;
  snap.device.band_name = std::string(band_name);
  publish_locked(PairedEvent{std::string(band_name)});
  finish_locked();
}

// Sends the problem first, then the state, then the revoked event. The problem is stored directly
// and the state set by hand, since "revoked" is neither a network nor a holding kind.
void StatusHub::set_revoked() {
  std::lock_guard lock(mutex_);
  auto& snap = state_.snapshot;
  snap.device.revoked = true;
  snap.current.reset();
  snap.problem = Problem{"revoked",
                         "This computer was removed from the band. Connect it again to resume uploads.",
                         std::nullopt, "pair_again"};
  publish_locked(ProblemEvent{*snap.problem});
  set_state_locked(RunnerState::Revoked);
  publish_locked(RevokedEvent{});
}

std::optional<std::string> StatusHub::get_band_name() const {
  std::lock_guard lock(mutex_);
  const auto& name = state_.snapshot.device.band_name;
  if (name.empty()) return std::nullopt;
  return name;
}

// ---- problems ----

void StatusHub::set_problem(const Problem& problem) {
  std::lock_guard lock(mutex_);
  auto& snap = state_.snapshot;
  // Only the event depends on the problem being new. The state below is set either way, so
  // reporting the same network problem after the state has moved on brings back WaitingNetwork
  // without a second problem event.
  if (snap.problem != problem) {
    snap.problem = problem;
    publish_locked(ProblemEvent{problem});
  }
  if (is_network_kind(problem.kind)) {
    set_state_locked(RunnerState::WaitingNetwork);
  } else if (is_holding_kind(problem.kind)) {
    set_state_locked(RunnerState::Error);
  }
}

void StatusHub::clear_problem() {
  std::lock_guard lock(mutex_);
  clear_problem_locked();
}

// Does nothing when there is no problem to retry. The stored problem now differs from the one
// first reported, so a later set_problem with the original record counts as a change and is
// published.
void StatusHub::set_problem_retry_at(std::int64_t unix_seconds) {
  std::lock_guard lock(mutex_);
  auto& problem = state_.snapshot.problem;
  if (!problem) return;
  problem->retry_at = timestamp_text(unix_seconds);
  publish_locked(ProblemEvent{*problem});
}

std::optional<Problem> StatusHub::get_problem() const {
  std::lock_guard lock(mutex_);
  return state_.snapshot.problem;
}

// ---- feature records ----

void StatusHub::set_ardour_folder(std::optional<std::string> folder) {
  std::lock_guard lock(mutex_);
  set_compared_locked<ArdourFolderEvent>(state_.snapshot.ardour_folder, std::move(folder));
}

void StatusHub::set_share(std::optional<ShareInfo> share) {
  std::lock_guard lock(mutex_);
  set_compared_locked<ShareEvent>(state_.snapshot.share, std::move(share));
}

void StatusHub::set_session_note(std::optional<SessionNote> note) {
  std::lock_guard lock(mutex_);
  set_compared_locked<SessionEvent>(state_.snapshot.session, std::move(note));
}

void StatusHub::set_program_link(std::optional<LinkInfo> link) {
  std::lock_guard lock(mutex_);
  set_compared_locked<LinkEvent>(state_.snapshot.program_link, std::move(link));
}

void StatusHub::set_sound_check(std::optional<SoundInfo> sound) {
  std::lock_guard lock(mutex_);
  set_compared_locked<SoundEvent>(state_.snapshot.sound_check, std::move(sound));
}

void StatusHub::set_take_key(std::optional<TakeKey> take_key) {
  std::lock_guard lock(mutex_);
  set_compared_locked<TakeKeyEvent>(state_.snapshot.take_key, std::move(take_key));
}

void StatusHub::set_bitwig(std::optional<BitwigInfo> bitwig) {
  std::lock_guard lock(mutex_);
  set_compared_locked<BitwigEvent>(state_.snapshot.bitwig, std::move(bitwig));
}

void StatusHub::set_setup_report(Setup setup) {
  // Copies the choice before the report is moved into the snapshot below; afterwards setup.chosen
  // could no longer be relied on.
  SetupEvent e{setup.chosen};
  {
    std::lock_guard lock(mutex_);
    state_.snapshot.setup = std::move(setup);
  }
  // Sent after the lock is released, unlike the other records. Someone who subscribes in between
  // gets the new report in the copy and then this event as well, so handling it twice must be
  // harmless.
  events_.send(std::move(e));
}

void StatusHub::set_setup_choice(std::optional<std::string> chosen) {
  {
    std::lock_guard lock(mutex_);
    // Without a report there is nowhere to store the choice, yet the event is still sent. The
    // choice is copied here because the event takes the original.
    if (state_.snapshot.setup) state_.snapshot.setup->chosen = chosen;
  }
  events_.send(SetupEvent{std::move(chosen)});
}

std::optional<SessionNote> StatusHub::session_note() const {
  std::lock_guard lock(mutex_);
  return state_.snapshot.session;
}

bool StatusHub::has_setup_recipe(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto& setup = state_.snapshot.setup;
  if (!setup) return false;
  for (const auto& r : setup->recipes)
    if (r.id == id) return true;
  return false;
}

bool StatusHub::is_program_detected(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return find_detected(state_.snapshot.setup, id) != nullptr;
}

std::vector<std::string> StatusHub::bitwig_project_folders() const {
  std::lock_guard lock(mutex_);
  const auto* found = find_detected(state_.snapshot.setup, "bitwig");
  // Copies the folders while the lock is still held, because found points into the shared report.
  // An undetected program gives an empty list.
  return found ? found->project_folders : std::vector<std::string>{};
}

// ---- requests ----

bool StatusHub::request_retry() {
  bool ok;
  {
    std::lock_guard lock(mutex_);
    const auto& snap = state_.snapshot;
    // A retry is accepted only when there is something to retry. The signal is raised after the
    // lock is released, so the woken thread need not wait for it; the problem may have cleared by
    // then.
    ok = snap.problem.has_value() || snap.state == RunnerState::WaitingNetwork;
  }
  if (ok) raise_signal(WakeSignal::Retry);
  return ok;
}

bool StatusHub::request_session_skip() {
  bool ok;
  {
    std::lock_guard lock(mutex_);
    const auto& session = state_.snapshot.session;
    // An absent note and a note in any other state both give false, and no signal is raised.
    ok = session && session->state == "found";
  }
  if (ok) raise_signal(WakeSignal::SessionSkip);
  return ok;
}

void StatusHub::leave_paused_state() {
  std::lock_guard lock(mutex_);
  if (state_.snapshot.state == RunnerState::Paused) recompute_state_locked();
}

// Unlike the other queue functions this raises no signal, so the decision waits until
// take_older_decisions is next called.
void StatusHub::queue_older_decision(OlderDecision d) { older_.tx.send(std::move(d)); }

void StatusHub::queue_link_command(LinkCommand c) {
  // The command goes in before the signal, so a thread woken by it finds the command in the queue.
  links_.tx.send(c);
  raise_signal(WakeSignal::Link);
}

void StatusHub::queue_bitwig_request(BitwigRequest r) {
  bitwig_.tx.send(std::move(r));
  // Shares the Link signal with queue_link_command, so whoever waits on it has to empty both
  // queues after each wake.
  raise_signal(WakeSignal::Link);
}

void StatusHub::queue_sound_check_command(std::uint32_t kind, std::uint32_t track) {
  sound_.tx.send(SoundCommand{kind, track});
  raise_signal(WakeSignal::Sound);
}

// The lock matters here because the channel has a single receiver, and two threads must not drain
// it at once. Decisions come out in the order they were queued, or as an empty vector when none
// wait.
std::vector<OlderDecision> StatusHub::take_older_decisions() {
  std::lock_guard lock(mutex_);
  return drain(older_);
}

std::vector<LinkCommand> StatusHub::take_link_commands() {
  std::lock_guard lock(mutex_);
  return drain(links_);
}

std::vector<BitwigRequest> StatusHub::take_bitwig_requests() {
  std::lock_guard lock(mutex_);
  return drain(bitwig_);
}

std::vector<SoundCommand> StatusHub::take_sound_commands() {
  std::lock_guard lock(mutex_);
  return drain(sound_);
}

}  // namespace lk::status
