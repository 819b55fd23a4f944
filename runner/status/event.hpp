// One change of the runner's state (`Event`) and its JSON form.
//
// An event is a JSON object whose key "t" holds the kind word; the other keys depend on the
// kind. The problem, pairing and update kinds carry their record's keys next to "t"; the
// record-carrying kinds (session, link, sound, take_key, bitwig) nest the record under their
// key and leave the key out when the record went away. Problem-set and problem-clear share the
// tag "problem" and differ by the key clear. pending_joins is the one kind without a snapshot
// key.
//
// Plain values; `serialize_event` is pure, takes no lock and may run on any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runner/status/snapshot.hpp"

namespace lk::status {

struct StateEvent {
  RunnerState state = RunnerState::Unpaired;
  friend bool operator==(const StateEvent&, const StateEvent&) = default;
};

struct ProgressEvent {
  std::string file;
  UploadPhase phase = UploadPhase::Upload;
  std::uint64_t chunk = 0;
  std::uint64_t chunks = 0;
  std::uint64_t bytes_sent = 0;
  std::optional<std::uint64_t> rate_bps;
  std::optional<std::uint64_t> eta_s;
  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

struct DetectedEvent {
  std::string file;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> tracks;
  friend bool operator==(const DetectedEvent&, const DetectedEvent&) = default;
};

struct DoneEvent {
  std::string file;
  std::optional<std::uint32_t> tracks;
  std::optional<std::string> session_id;  // null when absent
  std::optional<std::uint32_t> songs;
  std::optional<std::string> title;
  std::optional<std::string> practice_url;
  std::optional<std::string> program;
  std::optional<std::uint32_t> count;
  std::optional<std::string> message;
  friend bool operator==(const DoneEvent&, const DoneEvent&) = default;
};

struct DuplicateEvent {
  std::string file;
  std::optional<std::string> session_id;  // null when absent
  std::optional<std::string> message;
  friend bool operator==(const DuplicateEvent&, const DuplicateEvent&) = default;
};

struct FailedEvent {
  std::string file;
  std::string message;
  friend bool operator==(const FailedEvent&, const FailedEvent&) = default;
};

struct ProblemEvent {
  Problem problem;
  friend bool operator==(const ProblemEvent&, const ProblemEvent&) = default;
};

struct ProblemClearedEvent {
  friend bool operator==(const ProblemClearedEvent&, const ProblemClearedEvent&) = default;
};

struct PairingEvent {
  PairingInfo pairing;
  friend bool operator==(const PairingEvent&, const PairingEvent&) = default;
};

struct PairedEvent {
  std::string band_name;
  friend bool operator==(const PairedEvent&, const PairedEvent&) = default;
};

struct RevokedEvent {
  friend bool operator==(const RevokedEvent&, const RevokedEvent&) = default;
};

struct PendingJoinsEvent {
  std::uint32_t count = 0;
  friend bool operator==(const PendingJoinsEvent&, const PendingJoinsEvent&) = default;
};

struct UpdateEvent {
  UpdateInfo update;
  friend bool operator==(const UpdateEvent&, const UpdateEvent&) = default;
};

struct ShareEvent {
  std::optional<ShareInfo> share;  // absent: the share link went away
  friend bool operator==(const ShareEvent&, const ShareEvent&) = default;
};

struct ArdourFolderEvent {
  std::optional<std::string> folder;
  friend bool operator==(const ArdourFolderEvent&, const ArdourFolderEvent&) = default;
};

struct SetupEvent {
  std::optional<std::string> chosen;  // null when no program is chosen
  friend bool operator==(const SetupEvent&, const SetupEvent&) = default;
};

struct SessionEvent {
  std::optional<SessionNote> session;
  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

struct LinkEvent {
  std::optional<LinkInfo> link;
  friend bool operator==(const LinkEvent&, const LinkEvent&) = default;
};

struct SoundEvent {
  std::optional<SoundInfo> sound;
  friend bool operator==(const SoundEvent&, const SoundEvent&) = default;
};

struct TakeKeyEvent {
  std::optional<TakeKey> take_key;
  friend bool operator==(const TakeKeyEvent&, const TakeKeyEvent&) = default;
};

struct BitwigEvent {
  std::optional<BitwigInfo> bitwig;
  friend bool operator==(const BitwigEvent&, const BitwigEvent&) = default;
};

// The 21 kinds, in the order of their variants.
using Event = std::variant<StateEvent, ProgressEvent, DetectedEvent, DoneEvent, DuplicateEvent,
                           FailedEvent, ProblemEvent, ProblemClearedEvent, PairingEvent,
                           PairedEvent, RevokedEvent, PendingJoinsEvent, UpdateEvent, ShareEvent,
                           ArdourFolderEvent, SetupEvent, SessionEvent, LinkEvent, SoundEvent,
                           TakeKeyEvent, BitwigEvent>;

// The value of "t" for an event.
std::string_view event_tag(const Event& e);

nlohmann::json serialize_event(const Event& e);

}  // namespace lk::status
