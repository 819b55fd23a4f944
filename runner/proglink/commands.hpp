// The commands the runner sends over the program link, and their typed replies.
//
// | cmd | request              | limit | reply read as                      |
// |-----|----------------------|-------|------------------------------------|
// |  2  | list tracks          |   3 s | `Listing`                          |
// |  3  | rename a track       |   3 s | "ok" only                          |
// |  6  | new managed project  |   6 s | `NewProject`                       |
// |  7  | activate the engine  |   3 s | "ok" only (sent with link_request) |
// |  8  | status               |   3 s | `Status`                           |
// | 10  | arm the audio tracks |   3 s | "armed"                            |
// | 12  | stop the transport   |   6 s | "ok" only                          |
// | 14  | end the session      | 660 s | `Ended`                            |
// | 15  | meters               |   3 s | `Meters`                           |
// | 16  | inputs               |   3 s | `Inputs`                           |
// | 18  | session mode off     |   3 s | "ok" only (sent with link_request) |
// | 19  | take toggle          |   6 s | "recording", "take"                |
// Commands 1 and 9 are the handshake (link.hpp); 4, 5, 11, 13 and 17 are the extension's own.
//
// Records: members a record does not name are ignored; a missing member takes its default; a
// present one must have its type (null is a wrong type, except for "next_start"); integers are
// 0..4294967295; "i" of a row is required; a row may also be an array of its members in the
// order declared below. A reply that does not decode is `protocol` with the decoder's message
// (naming the member and the record, e.g. "missing field `i`", "struct Listing"). The replies
// to 10 and 19 are read member by member and never fail to decode.
//
// Every request blocks its thread and runs under the controller's lock; nothing here locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner/proglink/link.hpp"

namespace lk::proglink {

inline constexpr std::uint8_t kCmdListing = 2;
inline constexpr std::uint8_t kCmdRenameTrack = 3;
inline constexpr std::uint8_t kCmdNewProject = 6;
inline constexpr std::uint8_t kCmdActivateEngine = 7;
inline constexpr std::uint8_t kCmdStatus = 8;
inline constexpr std::uint8_t kCmdArmTracks = 10;
inline constexpr std::uint8_t kCmdStop = 12;
inline constexpr std::uint8_t kCmdEndSession = 14;
inline constexpr std::uint8_t kCmdMeters = 15;
inline constexpr std::uint8_t kCmdInputs = 16;
inline constexpr std::uint8_t kCmdSessionModeOff = 18;
inline constexpr std::uint8_t kCmdTakeToggle = 19;

inline constexpr std::chrono::seconds kShortLimit{3};
inline constexpr std::chrono::seconds kLongLimit{6};
inline constexpr std::chrono::seconds kEndSessionLimit{660};

struct Status {
  std::string project;
  bool modified = false;
  bool managed = false;
  std::uint32_t takes = 0;
  bool playing = false;
  bool recording = false;
  bool take_active = false;
  std::optional<double> next_start;
  friend bool operator==(const Status&, const Status&) = default;
};

struct Track {  // members in array order: i, name, audioInput
  std::uint32_t i = 0;
  std::string name;
  bool audio_input = false;
  friend bool operator==(const Track&, const Track&) = default;
};

struct Listing {
  std::string project;
  bool managed = false;
  std::vector<Track> tracks;
  friend bool operator==(const Listing&, const Listing&) = default;
};

struct NewProject {
  std::string project;
  bool managed = false;
  friend bool operator==(const NewProject&, const NewProject&) = default;
};

struct Ended {
  bool saved = false;
  std::string project;
  friend bool operator==(const Ended&, const Ended&) = default;
};

struct MeterTrack {  // i, peak, rms, armed; peak and RMS on a 0..127 scale
  std::uint32_t i = 0;
  std::uint32_t peak = 0;
  std::uint32_t rms = 0;
  bool armed = false;
  friend bool operator==(const MeterTrack&, const MeterTrack&) = default;
};

struct Meters {
  bool engine = false;
  std::vector<MeterTrack> tracks;
  friend bool operator==(const Meters&, const Meters&) = default;
};

struct InputTrack {  // i, name, type, audioInput, armed
  std::uint32_t i = 0;
  std::string name;
  std::string type;
  bool audio_input = false;
  bool armed = false;
  friend bool operator==(const InputTrack&, const InputTrack&) = default;
};

struct Inputs {
  bool engine = false;
  std::vector<InputTrack> tracks;
  friend bool operator==(const Inputs&, const Inputs&) = default;
};

struct TakeToggle {
  bool recording = false;
  std::uint32_t take = 0;
  friend bool operator==(const TakeToggle&, const TakeToggle&) = default;
};

// Decoders of reply values (exposed for tests and for callers that hold a reply already).
LinkResult<Status> decode_status(const json::Value& v);
LinkResult<Listing> decode_listing(const json::Value& v);
LinkResult<NewProject> decode_new_project(const json::Value& v);
LinkResult<Ended> decode_ended(const json::Value& v);
LinkResult<Meters> decode_meters(const json::Value& v);
LinkResult<Inputs> decode_inputs(const json::Value& v);
std::uint32_t read_armed(const json::Value& v);
TakeToggle read_take_toggle(const json::Value& v);

LinkResult<Status> request_status(LinkConnection& c);
LinkResult<Listing> request_listing(LinkConnection& c);
// Sends {"expect":…,"i":…,"name":…} (sorted members, whatever the order here).
LinkResult<> request_rename_track(LinkConnection& c, std::uint32_t index, std::string_view expected_name,
                                  std::string_view new_name);
LinkResult<NewProject> request_new_project(LinkConnection& c);
LinkResult<Ended> request_end_session(LinkConnection& c);
LinkResult<> request_stop(LinkConnection& c);
LinkResult<std::uint32_t> request_arm_tracks(LinkConnection& c);
LinkResult<TakeToggle> request_take_toggle(LinkConnection& c);
LinkResult<Meters> request_meters(LinkConnection& c);
LinkResult<Inputs> request_inputs(LinkConnection& c);

}  // namespace lk::proglink
