// The runner's whole user-visible state (`Snapshot`) and its JSON form.
//
// The JSON object carries t "snapshot", v 1, runner_version, device, watch, paused and state
// always; current, last, problem and pairing as null when absent; setup, update, share,
// session, ardour_folder, program_link, sound_check, take_key and bitwig only when present.
// Every object is a sorted map, so `lk::json::dump_compact` writes its keys in ascending byte
// order at every level. Each nested record has one writer, used by snapshots and events alike.
//
// Plain values; the writers are pure, take no lock and may run on any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runner/status/link_records.hpp"
#include "runner/status/records.hpp"
#include "runner/status/setup_record.hpp"

namespace lk::status {

// The runner's own version text.
const std::string& runner_version();

struct Snapshot {
  std::string runner_version;
  Device device;
  std::vector<WatchEntry> watch;
  bool paused = false;
  RunnerState state = RunnerState::Unpaired;
  std::optional<Current> current;
  std::optional<Last> last;
  std::optional<Problem> problem;
  std::optional<PairingInfo> pairing;
  std::optional<Setup> setup;
  std::optional<UpdateInfo> update;
  std::optional<ShareInfo> share;
  std::optional<SessionNote> session;
  std::optional<std::string> ardour_folder;
  std::optional<LinkInfo> program_link;
  std::optional<SoundInfo> sound_check;
  std::optional<TakeKey> take_key;
  std::optional<BitwigInfo> bitwig;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

nlohmann::json serialize_snapshot(const Snapshot& s);

// Writers of the nested records (the same form inside snapshots and events).
nlohmann::json serialize_device(const Device& d);
nlohmann::json serialize_current(const Current& c);
nlohmann::json serialize_last(const Last& l);
nlohmann::json serialize_problem(const Problem& p);
nlohmann::json serialize_pairing(const PairingInfo& p);
nlohmann::json serialize_share(const ShareInfo& s);
nlohmann::json serialize_update(const UpdateInfo& u);
nlohmann::json serialize_session_note(const SessionNote& n);
nlohmann::json serialize_take_key(const TakeKey& k);

}  // namespace lk::status
