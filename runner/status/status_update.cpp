// The hub's copy of the server's version document and its update record.
#include "runner/status/status.hpp"

namespace lk::status {
namespace {

constexpr std::string_view kUpdateMessage =
    "Update Larkspire to keep uploading. Your files are safe on this computer and will go up afterwards.";

// Whether `version` parses and is newer than the runner's own version.
bool own_version_below(std::string_view version) {
  // Both sides have to parse. An unreadable version on either side gives false, so a malformed
  // minimum cannot block uploads and a malformed latest release is not offered.
  auto own = parse_version(runner_version());
  auto other = parse_version(version);
  return own && other && *own < *other;
}

// Turns the document's empty strings into absent values, so the record holds no value instead of
// an empty text.
std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// The caller holds mutex_. False also covers having no document, or a document that names no
// release.
bool StatusHub::newer_release_locked() const {
  const auto& meta = state_.server_meta;
  return meta && meta->latest_runner && own_version_below(meta->latest_runner->version);
}

// Rebuilds the update record, the update problem and the runner state from the stored inputs.
// Setters that change an input call it under mutex_ after storing the value. It works from the
// whole state, so the order in which inputs arrive does not matter, and a repeated input publishes
// no second record.
void StatusHub::set_update_state_locked() {
  auto& st = state_;
  const auto& meta = st.server_meta;
  // Two independent sources can require an update: the document's minimum, or a stored "too old"
  // answer. The answer counts by its presence alone, even when it carries no version.
  const bool required =
      (meta && !meta->min_runner_version.empty() && own_version_below(meta->min_runner_version)) ||
      st.required_version.has_value();
  // Nothing to show before the first document, check or "too old" answer.
  if (!meta && !required && st.checks == 0 && !st.required) return;
  // Stored after the early return above, which needs the previous value. When a requirement is
  // withdrawn with no document and no checks, the old true lets this run continue and clear the
  // problem.
  st.required = required;

  UpdateInfo info;
  // A running installation hides "required" in the record, but `required` still drives the problem
  // and the Error state below.
  if (st.updating) {
    info.status = "updating";
  } else if (required) {
    info.status = "required";
  } else if (meta) {
    // The conditional binds more loosely than ||, so either a newer release or a window program
    // ready to swap in gives "available".
    info.status = newer_release_locked() || st.window_state == WindowProgramAction::SwapIn ? "available" : "up_to_date";
  } else {
    info.status = "unknown";
  }
  if (meta && meta->latest_runner) {
    info.latest_version = non_empty(meta->latest_runner->version);
    info.notes = non_empty(meta->latest_runner->notes);
  }
  // The outer optional says whether a "too old" answer exists, the inner one whether it named a
  // version. An answer without a version falls back to the document's minimum.
  if (st.required_version && *st.required_version) {
    info.min_version = **st.required_version;
  } else if (meta) {
    info.min_version = non_empty(meta->min_runner_version);
  }
  if (meta) info.server_version = non_empty(meta->server_version);
  info.can_self_update = !st.managed_reason;
  info.managed_reason = st.managed_reason;
  info.managed_by = st.managed_by;
  if (st.package_manager) info.package_manager = *st.package_manager == PackageManager::Dpkg ? "apt" : "dnf";
  info.error = st.update_error;
  info.needs_parts = st.window_state == WindowProgramAction::NeedsSystemParts;
  info.checks = st.checks;
  info.check_ok = st.check_ok;

  auto& snap = st.snapshot;
  // The snapshot is written before `info` is moved into the event; the reverse order would store a
  // moved-from record.
  if (snap.update != info) {
    snap.update = info;
    publish_locked(UpdateEvent{std::move(info)});
  }

  if (required) {
    Problem p{"update", std::string(kUpdateMessage), std::nullopt, "update_now"};
    // A managed installation with no known package manager has nothing the user can press.
    if (st.managed_reason && !st.package_manager) p.action.reset();
    // Replaces whatever different problem was showing, and stays quiet when the same one is
    // already there.
    if (snap.problem != p) {
      snap.problem = p;
      publish_locked(ProblemEvent{std::move(p)});
    }
    set_state_locked(RunnerState::Error);
  } else if (snap.problem && snap.problem->kind == "update") {
    clear_problem_locked();
    // Let the main loop look again at the recordings the update held back.
    raise_signal(WakeSignal::Rescan);
  }
}

// ---- server document ----

void StatusHub::set_server_meta(api::Meta meta) {
  std::lock_guard lock(mutex_);
  // A new document overrides an earlier "too old" answer, so from here its own minimum decides
  // whether an update is required.
  state_.required_version.reset();
  state_.server_meta = std::move(meta);
  set_update_state_locked();
}

bool StatusHub::update_required() const {
  std::lock_guard lock(mutex_);
  return state_.required;
}

std::optional<api::Meta> StatusHub::cached_server_meta() const {
  std::lock_guard lock(mutex_);
  return state_.server_meta;
}

// Three answers: nullopt while no document has arrived, otherwise whether the document lists the
// word.
std::optional<bool> StatusHub::has_server_capability(std::string_view word) const {
  std::lock_guard lock(mutex_);
  if (!state_.server_meta) return std::nullopt;
  return state_.server_meta->has_capability(word);
}

// Unlike has_server_capability, a missing document counts as a plain no here.
bool StatusHub::server_accepts(std::string_view word) const {
  std::lock_guard lock(mutex_);
  return state_.server_meta && state_.server_meta->accepts_upload_kind(word);
}

// ---- update inputs ----

void StatusHub::set_update_management(const InstallLocation& location, std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  state_.managed_reason = std::move(reason);
  // Both fields are cleared first because a Replaceable location sets neither, and values from an
  // earlier call would otherwise linger.
  state_.managed_by.reset();
  state_.package_manager.reset();
  if (const auto* p = std::get_if<InstallLocation::OwnPackage>(&location.kind)) {
    state_.managed_by = "package";
    state_.package_manager = p->manager;
  } else if (const auto* m = std::get_if<InstallLocation::Managed>(&location.kind)) {
    state_.managed_by = m->word;
  }
  set_update_state_locked();
}

void StatusHub::note_update_check(bool ok) {
  std::lock_guard lock(mutex_);
  ++state_.checks;
  state_.check_ok = ok;
  set_update_state_locked();
}

void StatusHub::set_update_flag(WindowProgramAction window) {
  std::lock_guard lock(mutex_);
  state_.window_state = window;
  set_update_state_locked();
}

void StatusHub::set_update_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // An error text ends the installation. An empty value just removes the text and leaves
  // `updating` as it was.
  if (error) state_.updating = false;
  state_.update_error = std::move(error);
  set_update_state_locked();
}

// Ends an installation without reporting a failure, which set_update_error cannot do.
void StatusHub::reset_update_error() {
  std::lock_guard lock(mutex_);
  state_.updating = false;
  state_.update_error.reset();
  set_update_state_locked();
}

bool StatusHub::updating() const {
  std::lock_guard lock(mutex_);
  return state_.updating;
}

void StatusHub::set_update_required(std::optional<std::string> min_version) {
  std::lock_guard lock(mutex_);
  // Assigning the inner optional always engages the outer one, so even nullopt here records that
  // an update is required.
  state_.required_version = std::move(min_version);
  set_update_state_locked();
}

void StatusHub::clear_update_required() {
  std::lock_guard lock(mutex_);
  state_.required_version.reset();
  set_update_state_locked();
}

void StatusHub::set_runner_path(RunnerPath path) {
  std::lock_guard lock(mutex_);
  state_.runner_path = std::move(path);
}

std::optional<RunnerPath> StatusHub::runner_path() const {
  std::lock_guard lock(mutex_);
  return state_.runner_path;
}

// ---- the user's request ----

std::expected<void, UpdateRefusal> StatusHub::request_update_now() {
  {
    std::lock_guard lock(mutex_);
    // The order decides which refusal the user sees: managed, then busy, then nothing to update.
    if (state_.managed_reason) return std::unexpected(UpdateRefusal{"managed", *state_.managed_reason});
    if (state_.updating) return std::unexpected(UpdateRefusal{"busy", "An update is already being installed."});
    if (!newer_release_locked() && state_.window_state != WindowProgramAction::SwapIn)
      return std::unexpected(UpdateRefusal{"nothing_to_update", "There is no newer version to install."});
    // Set under the same lock as the checks, so two simultaneous requests cannot both be accepted.
    state_.updating = true;
    state_.update_error.reset();
    set_update_state_locked();
  }
  // Raised after the state says updating, and on the accepted path alone, so a refusal wakes
  // nobody.
  raise_signal(WakeSignal::UpdateNow);
  return {};
}

}  // namespace lk::status
