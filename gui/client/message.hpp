// One line from the runner as the window reads it (`RunnerMessage`), and the lenient member
// readers used for the small event payloads.
//
// `read_message` parses the line (strict JSON, one object, within the reader's default budget of
// values), takes the tag under "t" and reads the members of that kind; anything it cannot read
// (not JSON, not an object, more values than the budget, a missing or unknown tag such as
// "pending_joins", a record that fails its rules) gives none, and the line is then ignored.
// Records read from a whole line or nested under a key follow read_records.hpp (strict); the
// single members of events are read leniently:
// - `text_member`: the value when it is a JSON string, else missing (null and other types too);
// - `count_member`: the value when it is an integer from 0 to 2^64 - 1, else missing; a 32-bit
//   count keeps the low 32 bits.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error/error.hpp"
#include "common/json/json.hpp"
#include "gui/client/records.hpp"

namespace lk::gui {

namespace msg {
// Replies.
struct Ok { std::optional<std::string> id; };
struct Error {
  std::optional<std::string> id;
  std::string code;     // "error", empty when missing
  std::string message;  // empty when missing
};
struct Hello {
  std::optional<std::uint64_t> v;
  std::optional<std::string> runner_version;
};
// The whole state.
struct SnapshotLine { Snapshot snapshot; };
// Events.
struct State { std::string state; };
struct Progress { ProgressEv progress; };
struct Detected {
  std::string file;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> tracks;
};
struct Done {
  std::string file;
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> songs;
  std::optional<std::string> title;
  std::optional<std::string> practice_url;
  std::optional<std::uint32_t> tracks;
  std::optional<std::string> program;
  std::optional<std::uint32_t> count;
  std::optional<std::string> message;
};
struct Duplicate {
  std::string file;
  std::optional<std::string> session_id;
  std::optional<std::string> message;
};
struct Failed {
  std::string file;
  std::optional<std::string> message;
};
struct ProblemEvent {
  bool clear = false;
  ProblemEv problem;
};
struct PairingEvent { Pairing pairing; };
struct Paired { std::optional<std::string> band_name; };
struct Revoked {};
struct SetupEvent { std::optional<std::string> chosen; };
struct Update { UpdateInfo update; };
struct Share { std::optional<ShareInfo> share; };
struct Session { std::optional<SessionNote> session; };
struct ArdourFolder { std::optional<std::string> folder; };
struct Link { std::optional<LinkInfo> link; };
struct Sound { std::optional<SoundInfo> sound; };
struct TakeKeyEvent { std::optional<TakeKey> take_key; };
struct Bitwig { std::optional<BitwigInfo> bitwig; };
}  // namespace msg

using RunnerMessage =
    std::variant<msg::Ok, msg::Error, msg::Hello, msg::SnapshotLine, msg::State, msg::Progress, msg::Detected,
                 msg::Done, msg::Duplicate, msg::Failed, msg::ProblemEvent, msg::PairingEvent, msg::Paired,
                 msg::Revoked, msg::SetupEvent, msg::Update, msg::Share, msg::Session, msg::ArdourFolder,
                 msg::Link, msg::Sound, msg::TakeKeyEvent, msg::Bitwig>;

// The line's message, or none when it cannot be read.
std::optional<RunnerMessage> read_message(std::string_view line);

std::optional<std::string> text_member(const json::Value& object, std::string_view key);
std::optional<std::uint64_t> count_member(const json::Value& object, std::string_view key);

}  // namespace lk::gui
