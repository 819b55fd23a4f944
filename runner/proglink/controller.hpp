// The program-link controller: the runner's side of the conversation with the Bitwig extension.
//
// One `ProgramLink` holds the connection, the mirrored extension status and the state of the
// session the runner drives. It lives behind one mutex in a shared `ProgramLinkHandle`: the
// program-link task's step (`link_poll`, `link_command`) and each `LinkSource` call hold that
// mutex for their whole duration, so requests on the link never overlap (an end request may hold
// it for up to 660 s). The publish callback runs with the link's mutex held and may take the
// hub's lock inside it (order: link, then hub); nothing here takes the hub's lock any other way.
//
// The `controller_*` operations act on a controller whose lock the caller already holds and never
// lock again; without a connection they fail with `not_connected` at once and touch nothing;
// a failed request goes through `on_link_error` (which may drop the link or set the trouble)
// before its error is returned.
//
// After every step the controller rebuilds its `LinkInfo` (`build_link_info`), the snapshot's
// `program_link` record. Time: the 8 s connect spacing reads the injected monotonic clock; guide
// lines read an injected Unix-seconds function.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/clock.hpp"
#include "runner/proglink/commands.hpp"
#include "runner/proglink/link.hpp"
#include "runner/status/link_records.hpp"

namespace lk::proglink {

inline constexpr std::chrono::seconds kConnectSpacing{8};

// What the task knows for one step.
struct LinkContext {
  std::string today;     // "YYYY-MM-DD", UTC
  std::string band;      // the band's name, or empty
  std::string take_key;  // the take key's label, or empty
};

struct EndedSession {
  std::string project;
  std::string date;  // "YYYY-MM-DD", or empty when unknown
  friend bool operator==(const EndedSession&, const EndedSession&) = default;
};

// De-duplication of guide lines.
struct GuideState {
  std::optional<std::string> last_text;
  std::int64_t last_time = 0;  // Unix seconds of that emission
  std::int32_t last_kind = -1;
  std::int32_t last_arg = 0;
};

enum class LinkDrive { idle, driving, ended };

// User commands, as the hub's command queue carries them.
enum class LinkCommandCode : std::uint8_t {
  link_recheck = 0,
  session_start = 1,
  session_end = 2,
  session_takeover = 3,
  session_handback = 4,
  take_toggle = 5,
};

// The Bitwig restart that installing or updating the extension file asks for. It outlives a
// controller: the service keeps one for its whole life and hands it to the controller of every
// run of its main loop, so a reload (which makes a new controller) does not forget it. It ends
// when an extension connects that is not older than the one installed (without a known
// installed version: one not older than 2.4), or when a later check finds the file in other
// hands. Its mutex is taken inside the link's and around nothing else.
struct BitwigRestart {
  std::mutex mutex;
  bool pending = false;
  std::optional<LinkVersion> installed;  // the version of the file that was installed
};
using BitwigRestartHandle = std::shared_ptr<BitwigRestart>;

using LinkConnectFn = std::function<LinkResult<LinkConnection>()>;
using PublishFn = std::function<void(const status::LinkInfo&)>;
using UnixSecondsFn = std::function<std::int64_t()>;

struct ProgramLink {
  Status status;
  std::optional<LinkConnection> connection;
  std::vector<std::string> missing_inputs;
  status::LinkInfo info;
  std::vector<EndedSession> ended;
  std::string take_key;
  std::string trouble_kind;
  std::optional<std::string> trouble_detail;  // present: a trouble is set
  std::optional<std::string> session_date;
  GuideState guide_state;
  std::optional<std::string> guide_line;
  std::uint64_t guide_n = 0;
  std::optional<std::string> rename_to;
  std::optional<LinkError> last_error;
  std::optional<status::LinkNotice> notice;
  std::optional<async::Clock::time_point> last_attempt;
  LinkConnectFn connector;
  std::uint64_t counter = 0;
  PublishFn publish;
  std::uint32_t tracks = 0;
  std::uint32_t armed = 0;
  std::uint32_t status_failures = 0;
  bool hands_off = false;
  bool old_link = false;
  BitwigRestartHandle restart;  // never null after `new_program_link`
  bool check_default_tracks = false;
  bool default_tracks = false;
  bool ending = false;
  LinkDrive drive = LinkDrive::idle;

  async::Clock* clock = nullptr;  // never null after `new_program_link`
  UnixSecondsFn unix_now;
};

// The shared, mutex-guarded controller.
struct ProgramLinkShared {
  std::mutex mutex;
  ProgramLink link;
};
using ProgramLinkHandle = std::shared_ptr<ProgramLinkShared>;

// The service's connector: `connect_program_link` over a `LinkConnector` for the data folder that
// the callable owns, so the listener (opened by the first attempt) and its port file go when the
// last copy of the callable does.
LinkConnectFn data_folder_connector(std::filesystem::path data_dir);

// `unix_now` defaults to the system's wall clock; `restart` to a restart of this controller's
// own.
ProgramLinkHandle new_program_link(LinkConnectFn connector, async::Clock& clock, UnixSecondsFn unix_now = {},
                                   BitwigRestartHandle restart = {});

// The pending Bitwig restart (the caller holds the link's lock): asked for after the extension
// file of version `installed` was installed or updated; dropped when the file is in other hands.
void ask_bitwig_restart(ProgramLink& pl, std::optional<LinkVersion> installed);
void drop_bitwig_restart(ProgramLink& pl);
bool bitwig_restart_pending(const ProgramLink& pl);

// The step and the commands; each locks the handle for its whole duration.
void link_poll(ProgramLinkShared& link, const LinkContext& ctx);
void link_command(ProgramLinkShared& link, LinkCommandCode code, const LinkContext& ctx);
void set_link_publish(ProgramLinkShared& link, PublishFn publish);
std::vector<EndedSession> take_ended_sessions(ProgramLinkShared& link);
status::LinkInfo link_info(ProgramLinkShared& link);

// The same steps on a controller whose lock the caller holds.
void link_poll_locked(ProgramLink& pl, const LinkContext& ctx);
void link_command_locked(ProgramLink& pl, LinkCommandCode code, const LinkContext& ctx);
void on_link_error(ProgramLink& pl, const LinkError& e);

// Operations on the controller's connection (the caller holds the lock).
LinkResult<Inputs> controller_inputs(ProgramLink& pl);
LinkResult<Meters> controller_meters(ProgramLink& pl);
LinkResult<> controller_rename_track(ProgramLink& pl, std::uint32_t index, std::string_view expected_name,
                                     std::string_view new_name);
LinkResult<> controller_arm_tracks(ProgramLink& pl);
LinkResult<> controller_end_session(ProgramLink& pl);
// Runs `controller_end_session` on the controller its caller holds locked: true on success.
bool end_session_for_care(ProgramLink& pl);

struct LinkBusy {
  bool live = false;
  bool recording = false;
};

// The soundcheck's view of the controller: each call locks the handle for its whole duration.
// Stand-ins for tests derive from it with the default constructor and override every call.
class LinkSource {
 public:
  explicit LinkSource(ProgramLinkHandle link) : link_(std::move(link)) {}
  virtual ~LinkSource() = default;
  virtual bool link_is_connected();
  virtual LinkResult<std::vector<InputTrack>> link_inputs();  // only the tracks of type "Audio"
  virtual LinkResult<Meters> link_meters();
  virtual LinkResult<> link_arm_tracks();
  virtual LinkResult<> link_rename_track(std::uint32_t i, std::string_view expect, std::string_view name);
  virtual LinkBusy link_session_busy();

 protected:
  LinkSource() = default;

 private:
  ProgramLinkHandle link_;
};

// Pure helpers.
std::string sanitize_band_label(std::string_view band);
std::optional<std::string> session_date_of(std::string_view name);
bool version_older_than(std::string_view version, std::uint32_t major, std::uint32_t minor);

// The record and its guide.
void build_link_info(ProgramLink& pl);
struct GuideKind {
  std::int32_t kind = -1;  // -1: none; else 0..8
  std::int32_t arg = 0;
};
GuideKind link_guide_kind(const status::LinkInfo& info, bool ending);
// The de-duplication rule, given the text of the kind (none when there is no kind).
std::optional<std::string> next_guide_line(GuideState& g, GuideKind kind, std::string_view text, std::int64_t now);

}  // namespace lk::proglink
