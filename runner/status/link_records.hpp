// The records of the runner's work with Bitwig Studio: the program link (`LinkInfo`), the
// soundcheck wizard (`SoundInfo`) and the Bitwig session care (`BitwigInfo`). The program-link
// and soundcheck tasks build them whole; the hub compares, stores and writes them and reads no
// single field.
//
// Plain values, comparable field by field; 32-bit levels compare numerically, so a record
// holding a level that is not a number never equals anything (it always counts as changed).
// The writers are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lk::status {

// Timed guide text; n grows with each new guide text or notice.
struct LinkGuide {
  std::uint64_t n = 0;
  std::string text;
  friend bool operator==(const LinkGuide&, const LinkGuide&) = default;
};

// The result of the last link command.
struct LinkNotice {
  // "rechecked", "started", "continued", "ended", "taken_over", "handed_back",
  // "take_started", "take_stopped" or "armed" (count: the tracks armed)
  std::string kind;
  std::uint64_t n = 0;
  std::optional<std::uint32_t> count;  // the take number of take notices
  std::optional<bool> saved;           // with "ended"
  friend bool operator==(const LinkNotice&, const LinkNotice&) = default;
};

// Why the last link command was not carried out.
struct LinkTrouble {
  std::string kind;  // "hands_off", "refused" or "key"
  std::string detail;
  friend bool operator==(const LinkTrouble&, const LinkTrouble&) = default;
};

struct LinkInfo {
  bool connected = false;  // written as "connected" / "not_connected"
  // While not connected: "key", "no_reply", "protocol", "refused", "not_connected" or "io".
  std::optional<std::string> why;
  std::optional<std::string> detail;
  // "none", "hands_off", "open", "handed_back", "ended", "needs_inputs", "ready", "recording"
  std::string phase = "none";
  std::optional<std::string> project;
  bool managed = false;
  bool driving = false;
  std::optional<std::string> rename_to;
  std::uint32_t tracks = 0;
  std::vector<std::string> missing_inputs;  // left out when empty
  std::uint32_t armed = 0;
  std::uint32_t takes = 0;
  bool recording = false;
  bool old_link = false;
  bool restart_pending = false;
  bool default_tracks = false;
  std::optional<std::string> next_step;
  std::optional<LinkGuide> guide;
  std::optional<LinkNotice> notice;
  std::optional<LinkTrouble> trouble;
  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

// The guide line of `kind` (0-8): what the user should do next with the program link. Kind 6
// names the take number `arg`; kinds 5 and 6 name the take key: "{label} (or Space in Bitwig)",
// or "Space in Bitwig" when `take_key_label` is empty. Any other kind gives an empty text.
std::string link_guide_text(int kind, std::int32_t arg, std::string_view take_key_label);

enum class SoundTrackState : std::uint8_t {
  Waiting,
  Listening,
  Silent,
  NeedsInput,
  Quiet,
  Loud,
  Good,
  Done,
  Skipped,
};
std::string_view sound_track_word(SoundTrackState s);  // "waiting", ..., "needs_input", ...

struct SoundInstruction {
  std::string kind;  // "pick_input" or "save_template"
  std::optional<std::string> track;
  std::optional<std::string> input;
  friend bool operator==(const SoundInstruction&, const SoundInstruction&) = default;
};

struct SoundTrack {
  std::uint32_t i = 0;
  std::string name;
  SoundTrackState state = SoundTrackState::Waiting;
  std::optional<std::uint32_t> input;
  std::optional<std::string> input_name;
  std::optional<bool> routed;
  bool clip = false;
  // Left out when absent; written as null when present but not finite.
  std::optional<float> peak_db;
  std::optional<float> rms_db;
  friend bool operator==(const SoundTrack&, const SoundTrack&) = default;
};

struct SoundInfo {
  bool active = false;
  // "idle", "checking", "all_done", "no_tracks", "save_template", "uploading", "uploaded",
  // "upload_failed"
  std::string phase = "idle";
  std::optional<std::string> why;
  std::vector<SoundTrack> tracks;
  std::uint64_t done = 0;
  std::optional<std::uint32_t> current;
  std::string source = "link";  // "link" or "pipewire"
  std::optional<std::string> interface;
  std::optional<SoundInstruction> instruction;
  std::optional<std::string> template_name;  // key "template"
  std::optional<std::uint64_t> version;
  std::optional<bool> unchanged;
  std::optional<std::string> error;
  bool relaying = false;
  std::optional<std::string> take_key;
  friend bool operator==(const SoundInfo&, const SoundInfo&) = default;
};

struct BwRenamed {
  std::uint64_t n = 0;
  std::string from;
  std::string to;
  friend bool operator==(const BwRenamed&, const BwRenamed&) = default;
};

struct BwRenameFailed {
  std::uint64_t n = 0;
  std::string project;
  std::string why;  // "io" or "not_found"
  friend bool operator==(const BwRenameFailed&, const BwRenameFailed&) = default;
};

struct BwTrial {
  std::uint32_t day = 0;
  std::uint32_t days_left = 0;
  std::string state;  // "running" or "ended"
  std::optional<std::uint32_t> reminder;
  friend bool operator==(const BwTrial&, const BwTrial&) = default;
};

struct BwExport {
  std::uint64_t n = 0;
  std::string kind;  // "open_it", "opened", "gone", "no_bitwig" or "launching"
  std::string name;
  friend bool operator==(const BwExport&, const BwExport&) = default;
};

struct BwToast {
  std::uint64_t n = 0;
  std::string title;
  std::string body;
  friend bool operator==(const BwToast&, const BwToast&) = default;
};

struct BitwigInfo {
  std::vector<std::string> waiting;  // left out when empty
  std::optional<BwRenamed> renamed;
  std::optional<BwRenameFailed> rename_failed;
  bool ask_trial = false;
  std::optional<BwTrial> trial;
  std::vector<std::string> unsent;  // left out when empty
  std::optional<std::uint32_t> unsent_more;
  std::optional<BwExport> export_notice;  // key "export"
  std::optional<BwToast> toast;
  friend bool operator==(const BitwigInfo&, const BitwigInfo&) = default;
};

nlohmann::json serialize_link_info(const LinkInfo& l);
nlohmann::json serialize_sound_info(const SoundInfo& s);
// One track entry, as the record and the soundcheck's server sync write it.
nlohmann::json serialize_sound_track(const SoundTrack& t);
nlohmann::json serialize_bitwig_info(const BitwigInfo& b);

}  // namespace lk::status
