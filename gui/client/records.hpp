// The window's own records of the runner's state, read from the JSON lines of the pipe.
//
// The window never shares the runner's definitions: these are its read-side copies, filled by
// `read_record` (read_records.hpp). Every key may be missing and then takes the field's
// default (empty text, false, 0, empty list, none); a value of the wrong type fails the record
// and everything that contains it. Fields are listed in the order of the runner's keys, which
// is also the order of positions when a record arrives in its array form.
//
// Plain values: copying one copies every text, list and nested record. No locking of their
// own; the connection task owns its cached copy and publishes copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lk::gui {

struct Device {
  std::string name;
  std::string server;
  bool paired = false;
  bool band_confirmed = false;
  bool revoked = false;
  std::optional<std::string> band_name;
  std::optional<std::string> key_fingerprint;
  friend bool operator==(const Device&, const Device&) = default;
};

struct Watch {
  std::string path;
  std::string kind;
  friend bool operator==(const Watch&, const Watch&) = default;
};

// The upload under way.
struct Current {
  std::string file;
  std::optional<std::uint64_t> size;
  std::string phase;
  std::optional<std::uint32_t> chunk;
  std::optional<std::uint32_t> chunks;
  std::optional<std::uint64_t> bytes_sent;
  std::optional<std::uint64_t> rate_bps;
  std::optional<std::uint64_t> eta_s;
  std::optional<std::string> upload_id;
  std::optional<std::uint32_t> tracks;
  std::optional<std::string> program;
  friend bool operator==(const Current&, const Current&) = default;
};

// The last finished upload.
struct Last {
  std::string file;
  std::optional<std::uint32_t> tracks;
  std::string outcome;
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> songs;
  std::optional<std::string> title;
  std::optional<std::string> practice_url;
  std::optional<std::string> finished_at;
  std::optional<std::string> program;
  std::optional<std::uint32_t> count;
  std::optional<std::string> message;
  friend bool operator==(const Last&, const Last&) = default;
};

// The problem shown to the user; `ProblemEv`, the problem event's payload, has the same keys.
struct Problem {
  std::string kind;
  std::string message;
  std::optional<std::string> retry_at;
  std::optional<std::string> action;
  friend bool operator==(const Problem&, const Problem&) = default;
};
using ProblemEv = Problem;

struct Pairing {
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> expires_at;
  std::optional<std::string> band_name;
  std::optional<std::string> confirm_code;
  std::optional<std::string> notice;
  friend bool operator==(const Pairing&, const Pairing&) = default;
};

struct UpdateInfo {
  std::string status;
  std::optional<std::string> latest_version;
  std::optional<std::string> min_version;
  std::optional<std::string> server_version;
  std::optional<std::string> notes;
  bool can_self_update = false;
  std::optional<std::string> managed_reason;
  std::optional<std::string> package_manager;
  std::optional<std::string> managed_by;
  std::optional<std::string> error;
  bool needs_parts = false;
  std::uint64_t checks = 0;
  bool check_ok = false;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

struct ShareInfo {
  std::string url;
  std::string text;
  friend bool operator==(const ShareInfo&, const ShareInfo&) = default;
};

// The progress event's payload; unlike `Current` its phase may be missing.
struct ProgressEv {
  std::string file;
  std::optional<std::string> phase;
  std::optional<std::uint32_t> chunk;
  std::optional<std::uint32_t> chunks;
  std::optional<std::uint64_t> bytes_sent;
  std::optional<std::uint64_t> rate_bps;
  std::optional<std::uint64_t> eta_s;
  friend bool operator==(const ProgressEv&, const ProgressEv&) = default;
};

// Music-program setup.
struct SetupStep {
  std::string text;
  std::optional<std::string> source;
  bool generic = false;
  friend bool operator==(const SetupStep&, const SetupStep&) = default;
};

struct SetupFound {
  std::string id;
  std::string name;
  std::vector<std::string> evidence;
  std::vector<std::string> project_folders;
  friend bool operator==(const SetupFound&, const SetupFound&) = default;
};

struct SetupRecipe {
  std::string id;
  std::string name;
  std::string tier;
  std::vector<SetupStep> steps;
  std::optional<std::string> watch_folder;
  bool watch_folder_exists = false;
  std::vector<std::string> project_folders;
  std::optional<std::string> docs_url;
  bool detected = false;
  std::vector<SetupStep> native_steps;
  bool native_tested = false;
  std::vector<std::string> platforms;
  friend bool operator==(const SetupRecipe&, const SetupRecipe&) = default;
};

struct Setup {
  std::vector<SetupFound> detected;
  std::vector<std::string> checked;
  std::optional<std::string> chosen;
  std::vector<SetupRecipe> recipes;
  friend bool operator==(const Setup&, const Setup&) = default;
};

// A saved session the runner found by itself, and older ones waiting for an answer.
struct OlderItem {
  std::string key;
  std::string program;
  std::string name;
  std::int64_t saved_at = 0;
  std::optional<std::uint64_t> seconds;
  friend bool operator==(const OlderItem&, const OlderItem&) = default;
};

struct SessionNote {
  std::string program;
  std::string name;
  std::string state;
  std::optional<std::int64_t> send_at;
  std::optional<std::string> message;
  std::string key;
  std::vector<OlderItem> items;
  friend bool operator==(const SessionNote&, const SessionNote&) = default;
};

// The program link to Bitwig.
struct LinkNotice {
  std::string kind;
  std::uint64_t n = 0;
  std::optional<std::uint32_t> count;
  std::optional<bool> saved;
  friend bool operator==(const LinkNotice&, const LinkNotice&) = default;
};

struct LinkTrouble {
  std::string kind;
  std::string detail;
  friend bool operator==(const LinkTrouble&, const LinkTrouble&) = default;
};

struct LinkInfo {
  std::string link;
  std::optional<std::string> why;
  std::optional<std::string> detail;
  std::string phase;
  std::optional<std::string> project;
  bool managed = false;
  bool driving = false;
  std::optional<std::string> rename_to;
  std::optional<std::string> next_step;
  std::uint32_t tracks = 0;
  std::vector<std::string> missing_inputs;
  std::uint32_t armed = 0;
  std::uint32_t takes = 0;
  bool recording = false;
  std::optional<LinkNotice> notice;
  std::optional<LinkTrouble> trouble;
  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

// The soundcheck wizard.
struct SoundTrack {
  std::uint32_t i = 0;
  std::string name;
  std::string state;
  friend bool operator==(const SoundTrack&, const SoundTrack&) = default;
};

struct SoundInstruction {
  std::string kind;
  std::optional<std::string> track;
  std::optional<std::string> input;
  friend bool operator==(const SoundInstruction&, const SoundInstruction&) = default;
};

struct SoundInfo {
  bool active = false;
  std::string phase;
  std::optional<std::string> why;
  std::vector<SoundTrack> tracks;
  std::uint64_t done = 0;
  std::optional<std::uint32_t> current;
  std::optional<std::string> interface;
  std::optional<SoundInstruction> instruction;
  std::optional<std::string> template_;  // key "template"
  std::optional<std::uint64_t> version;
  std::optional<bool> unchanged;
  std::optional<std::string> error;
  bool relaying = false;
  friend bool operator==(const SoundInfo&, const SoundInfo&) = default;
};

// The care of the band's Bitwig projects.
struct BwRenamed {
  std::uint64_t n = 0;
  std::string from;
  std::string to;
  friend bool operator==(const BwRenamed&, const BwRenamed&) = default;
};

struct BwRenameFailed {
  std::uint64_t n = 0;
  std::string project;
  std::string why;
  friend bool operator==(const BwRenameFailed&, const BwRenameFailed&) = default;
};

struct BwTrial {
  std::uint32_t day = 0;
  std::uint32_t days_left = 0;
  std::string state;
  std::optional<std::uint32_t> reminder;
  friend bool operator==(const BwTrial&, const BwTrial&) = default;
};

struct BwExport {
  std::uint64_t n = 0;
  std::string kind;
  std::string name;
  friend bool operator==(const BwExport&, const BwExport&) = default;
};

struct BitwigInfo {
  std::vector<std::string> waiting;
  std::optional<BwRenamed> renamed;
  std::optional<BwRenameFailed> rename_failed;
  bool ask_trial = false;
  std::optional<BwTrial> trial;
  std::vector<std::string> unsent;
  std::optional<std::uint32_t> unsent_more;
  std::optional<BwExport> export_;  // key "export"
  friend bool operator==(const BitwigInfo&, const BitwigInfo&) = default;
};

// The band's take key.
struct TakeKey {
  std::string key;
  std::string how;
  friend bool operator==(const TakeKey&, const TakeKey&) = default;
};

// The runner's whole state, read from a "snapshot" line (its `t` and `v` keys are skipped).
struct Snapshot {
  std::string runner_version;
  Device device;
  std::vector<Watch> watch;
  bool paused = false;
  std::string state;
  std::optional<Current> current;
  std::optional<Last> last;
  std::optional<Problem> problem;
  std::optional<Pairing> pairing;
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

}  // namespace lk::gui
