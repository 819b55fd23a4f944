// The hub's server document, update record, update problem and update requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "runner/status/event_drain_testing.hpp"
#include "runner/status/status.hpp"

namespace lk::status {
namespace {

using lk::json::dump_compact;
using Lines = std::vector<std::string>;

// The hub must stay the first member, because the receivers below are initialised from it in
// declaration order. They subscribe before a test feeds any input, so nothing published or
// signalled later is missed.
struct UpdateFixture {
  std::shared_ptr<StatusHub> hub = new_status_hub("https://band.example");
  async::BroadcastReceiver<Event> rx = hub->subscribe_events().second;
  async::WatchReceiver<std::uint64_t> rescan = hub->watch_signal(WakeSignal::Rescan);
  async::WatchReceiver<std::uint64_t> update_now = hub->watch_signal(WakeSignal::UpdateNow);

  // Pairing brings the hub to the idle state the tests start from. Draining afterwards removes its
  // events, so later counts cover just what a test causes.
  UpdateFixture() {
    hub->set_paired("The Larks");
    events();
  }
  // Reading also empties the receiver, so a second call returns what was published since the
  // first.
  Lines events() { return testing::drain_event_lines(rx); }
  // Dereferences the optional record, so a test may call it only once an input has made the hub
  // show one. NothingShownBeforeTheFirstInput checks the snapshot directly for that reason.
  UpdateInfo update() const { return *hub->get_snapshot().update; }
  // The update no longer holds uploads: the record with `status`, the problem cleared, the
  // state idle again, and the main loop asked to rescan.
  void expect_released(const std::string& status) {
    // Callers must drain earlier events first, since exactly three lines are expected here.
    auto lines = events();
    // A fatal assertion, because the lines below index up to lines[2]. It leaves this helper but
    // not the calling test.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(R"("status":")" + status + "\""), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], R"({"clear":true,"t":"problem"})");
    EXPECT_EQ(lines[2], R"({"state":"idle","t":"state"})");
    // The hub raises this signal only when it clears a problem of kind "update", so it proves that
    // branch ran.
    EXPECT_TRUE(rescan.has_changed());
  }
};

// By default the document sets no minimum and names no release, which leaves the runner up to
// date. Each test passes just the versions it is about.
api::Meta meta(std::string min = "", std::optional<std::string> latest = std::nullopt) {
  api::Meta m;
  m.server_version = "2.1.0";
  m.min_runner_version = std::move(min);
  if (latest) m.latest_runner = api::Latest{.version = *latest, .notes = "Faster."};
  m.capabilities = {"soundcheck", "share_link"};
  m.upload_kinds = {"session"};
  return m;
}

// The full event text, with its keys in alphabetical order as the JSON library sorts them. A
// change to the hub's message or action breaks the comparison.
const std::string kUpdateProblem =
    R"({"action":"update_now","kind":"update","message":"Update Larkspire to keep uploading. Your files are )"
    R"(safe on this computer and will go up afterwards.","retry_at":null,"t":"problem"})";
const std::string kUpdateError = R"({"state":"error","t":"state"})";

TEST(ParseVersion, CutsSuffixesAndComparesNumbers) {
  EXPECT_EQ(parse_version("0.3.12"), (Version{0, 3, 12}));
  EXPECT_EQ(parse_version("0.3.12-beta"), (Version{0, 3, 12}));
  EXPECT_EQ(parse_version("1.2.3+build.5"), (Version{1, 2, 3}));
  // 4294967295 is the largest 32-bit unsigned value. The list below holds 4294967296, one more,
  // which must be refused and not wrap to 0.
  EXPECT_EQ(parse_version("4294967295.0.0"), (Version{4294967295u, 0, 0}));
  for (const char* bad : {"", "1.2", "1.2.3.4", "v1.2.3", "1..3", "1.2.x", "4294967296.0.0", "-1.2.3"})
    EXPECT_FALSE(parse_version(bad)) << bad;
  // The three pairs differ in the last, middle and first number. In the third, 0.9.99 is below
  // 1.0.0 although its later numbers are larger.
  EXPECT_LT(*parse_version("0.3.12"), *parse_version("0.3.13"));
  EXPECT_LT(*parse_version("0.3.12"), *parse_version("0.4.0"));
  EXPECT_LT(*parse_version("0.9.99"), *parse_version("1.0.0"));
}

// The versions are chosen around the runner's own 0.3.12: 0.3.13 is newer, 0.3.11 older, and
// 0.3.12-beta compares as equal. If the runner's version moves, these cases must move with it.
TEST(UpdateState, StatusTable) {
  struct Case {
    const char* name;
    std::string min;
    std::optional<std::string> latest;
    WindowProgramAction window;
    std::string status;
    bool needs_parts;
  } cases[] = {
      {"newer runner", "", "0.3.13", WindowProgramAction::Nothing, "available", false},
      {"same runner with a suffix", "", "0.3.12-beta", WindowProgramAction::Nothing, "up_to_date", false},
      {"older runner", "0.1.0", "0.3.11", WindowProgramAction::Nothing, "up_to_date", false},
      {"unreadable latest", "", "latest", WindowProgramAction::Nothing, "up_to_date", false},
      {"newer window program", "", std::nullopt, WindowProgramAction::SwapIn, "available", false},
      {"window needs parts", "", "0.3.12", WindowProgramAction::NeedsSystemParts, "up_to_date", true},
      {"minimum above own", "0.4.0", "0.4.0", WindowProgramAction::Nothing, "required", false},
      {"minimum with a suffix", "0.3.12-rc1", std::nullopt, WindowProgramAction::Nothing, "up_to_date", false},
      {"unreadable minimum", "soon", std::nullopt, WindowProgramAction::Nothing, "up_to_date", false},
  };
  for (const auto& c : cases) {
    // A fresh hub for every row, so no requirement or window state carries over.
    UpdateFixture f;
    // The flag alone shows nothing yet. It is stored, and the document on the next line brings it
    // into the record.
    f.hub->set_update_flag(c.window);
    f.hub->set_server_meta(meta(c.min, c.latest));
    auto u = f.update();
    EXPECT_EQ(u.status, c.status) << c.name;
    EXPECT_EQ(u.needs_parts, c.needs_parts) << c.name;
    EXPECT_EQ(u.server_version, "2.1.0") << c.name;
    // Only the "required" row puts the runner into Error; an available update does not hold
    // uploads.
    EXPECT_EQ(f.hub->get_snapshot().state, c.status == "required" ? RunnerState::Error : RunnerState::Idle)
        << c.name;
  }
}

TEST(UpdateState, RequiredRaisesTheProblemAndANewDocumentClearsIt) {
  UpdateFixture f;
  // The minimum 0.4.0 is above the runner's version, so the record, the problem and the state
  // change are expected in that order.
  f.hub->set_server_meta(meta("0.4.0", "0.4.1"));
  EXPECT_EQ(f.events(),
            (Lines{R"({"can_self_update":true,"check_ok":true,"checks":0,"error":null,"latest_version":"0.4.1",)"
                   R"("managed_by":null,"managed_reason":null,"min_version":"0.4.0","needs_parts":false,)"
                   R"("notes":"Faster.","package_manager":null,"server_version":"2.1.0","status":"required",)"
                   R"("t":"update"})",
                   kUpdateProblem, kUpdateError}));
  f.hub->set_server_meta(meta("0.4.0", "0.4.1"));  // unchanged inputs: nothing
  EXPECT_EQ(f.events(), Lines{});
  // An unchanged requirement must not ask for a rescan, as the recordings are still held back.
  EXPECT_FALSE(f.rescan.has_changed());

  // The minimum is gone but 0.4.1 is still newer, so the status falls from required to available.
  f.hub->set_server_meta(meta("", "0.4.1"));
  f.expect_released("available");
}

// The action disappears only for a managed installation without a known package manager, the "nix"
// row. The package rows keep it although can_self_update is false for them.
TEST(UpdateState, ProblemActionDependsOnManagement) {
  struct Case {
    InstallLocation kind;
    std::optional<std::string> reason;
    std::optional<std::string> action;
    std::optional<std::string> managed_by;
    std::optional<std::string> manager;
  } cases[] = {
      {{InstallLocation::Replaceable{}}, std::nullopt, "update_now", std::nullopt, std::nullopt},
      {{InstallLocation::Managed{"nix"}}, "Installed by Nix", std::nullopt, "nix", std::nullopt},
      {{InstallLocation::OwnPackage{PackageManager::Dpkg}}, "Installed by apt", "update_now", "package", "apt"},
      {{InstallLocation::OwnPackage{PackageManager::Rpm}}, "Installed by dnf", "update_now", "package", "dnf"},
  };
  for (const auto& c : cases) {
    UpdateFixture f;
    f.hub->set_update_management(c.kind, c.reason);
    f.hub->set_server_meta(meta("0.4.0"));
    auto p = *f.hub->get_problem();
    // Every row has the problem itself; management changes just what the user is offered.
    EXPECT_EQ(p.kind, "update");
    EXPECT_EQ(p.action, c.action) << c.reason.value_or("self");
    auto u = f.update();
    EXPECT_EQ(u.can_self_update, !c.reason);
    EXPECT_EQ(u.managed_reason, c.reason);
    EXPECT_EQ(u.managed_by, c.managed_by);
    EXPECT_EQ(u.package_manager, c.manager);
  }
}

TEST(UpdateState, TooOldAnswerWithoutDocument) {
  UpdateFixture f;
  // No document is set, so the requirement and its version come from this answer alone.
  f.hub->set_update_required("0.5.0");
  auto u = f.update();
  EXPECT_EQ(u.status, "required");
  EXPECT_EQ(u.min_version, "0.5.0");
  EXPECT_EQ(f.hub->get_problem()->kind, "update");
  EXPECT_EQ(f.hub->get_snapshot().state, RunnerState::Error);
  // Drops the events of raising the requirement, so expect_released counts only those of lifting
  // it.
  f.events();

  // There is still no document and no check, yet the hub must not return early: the earlier
  // requirement makes it publish "unknown" and clear the problem.
  f.hub->clear_update_required();
  f.expect_released("unknown");

  // A "too old" answer without a minimum still holds; a new document forgets it.
  f.hub->set_update_required(std::nullopt);
  EXPECT_EQ(f.update().status, "required");
  EXPECT_FALSE(f.update().min_version);
  // 0.3.0 is below the runner's version, so once the stored answer is forgotten nothing requires
  // an update.
  f.hub->set_server_meta(meta("0.3.0"));
  EXPECT_EQ(f.update().status, "up_to_date");
  EXPECT_EQ(f.update().min_version, "0.3.0");
  EXPECT_FALSE(f.hub->get_problem());
}

// Window state, management and an error are stored but do not by themselves make a record appear.
TEST(UpdateState, NothingShownBeforeTheFirstInput) {
  UpdateFixture f;
  f.hub->set_update_flag(WindowProgramAction::SwapIn);
  f.hub->set_update_management(InstallLocation{InstallLocation::Replaceable{}}, std::nullopt);
  f.hub->set_update_error("disk full");
  EXPECT_FALSE(f.hub->get_snapshot().update);
  EXPECT_EQ(f.events(), Lines{});

  // Even a failed check counts as a first input. The error stored earlier shows up now, because
  // the record is built from all stored state.
  f.hub->note_update_check(false);
  auto u = f.update();
  EXPECT_EQ(u.status, "unknown");
  EXPECT_EQ(u.checks, 1u);
  EXPECT_FALSE(u.check_ok);
  EXPECT_EQ(u.error, "disk full");
}

TEST(UpdateState, ServerDocumentReads) {
  UpdateFixture f;
  // This checks that the optional is empty, meaning unknown. After the document arrives, the
  // differently cased word below gives a known false, so words match by case.
  EXPECT_FALSE(f.hub->has_server_capability("soundcheck"));
  EXPECT_FALSE(f.hub->server_accepts("session"));
  EXPECT_FALSE(f.hub->cached_server_meta());
  f.hub->set_server_meta(meta());
  EXPECT_EQ(f.hub->has_server_capability("soundcheck"), true);
  EXPECT_EQ(f.hub->has_server_capability("Soundcheck"), false);
  EXPECT_TRUE(f.hub->server_accepts("session"));
  EXPECT_FALSE(f.hub->server_accepts("stems"));
  EXPECT_EQ(f.hub->cached_server_meta(), meta());

  EXPECT_FALSE(f.hub->runner_path());
  f.hub->set_runner_path({"/opt/larkspire", 1});
  EXPECT_EQ(f.hub->runner_path(), (RunnerPath{"/opt/larkspire", 1}));
}

// Each block has its own fixture and sets up one rung of the refusal order.
TEST(UpdateNow, ChecksInOrder) {
  {
    UpdateFixture f;  // managed wins over busy and over nothing to update
    f.hub->set_server_meta(meta("", "0.4.0"));
    ASSERT_TRUE(f.hub->request_update_now());
    // The accepted request above left the hub updating, so this hub is both busy and managed. The
    // reply must be the managed one.
    f.hub->set_update_management(InstallLocation{InstallLocation::Managed{"snap"}}, "Installed as a snap.");
    EXPECT_EQ(f.hub->request_update_now().error(), (UpdateRefusal{"managed", "Installed as a snap."}));
  }
  {
    UpdateFixture f;
    f.hub->set_server_meta(meta("", "0.4.0"));
    f.hub->set_update_error("old failure");
    // Drained so that the count below shows the accepted request publishing one record and nothing
    // else.
    f.events();
    ASSERT_TRUE(f.hub->request_update_now());
    auto u = f.update();
    EXPECT_EQ(u.status, "updating");
    EXPECT_FALSE(u.error);
    EXPECT_EQ(f.events().size(), 1u);
    EXPECT_TRUE(f.update_now.has_changed());
    // Marking the signal as seen lets the later check prove that the busy refusal raised no new
    // one.
    f.update_now.mark_seen();
    EXPECT_EQ(f.hub->request_update_now().error(),
              (UpdateRefusal{"busy", "An update is already being installed."}));
    EXPECT_FALSE(f.update_now.has_changed());

    // The task ends it: an error shows and ends updating; no text keeps it going.
    f.hub->set_update_error(std::nullopt);
    EXPECT_EQ(f.update().status, "updating");
    f.hub->set_update_error("signature mismatch");
    // The document still names 0.4.0, so the status returns to available and the request below is
    // accepted again.
    EXPECT_EQ(f.update().status, "available");
    EXPECT_EQ(f.update().error, "signature mismatch");
    ASSERT_TRUE(f.hub->request_update_now());
    // The second way to end an installation: no error text remains, unlike after set_update_error.
    f.hub->reset_update_error();
    EXPECT_EQ(f.update().status, "available");
    EXPECT_FALSE(f.update().error);
  }
  {
    UpdateFixture f;  // a window program that only needs parts is nothing to update
    f.hub->set_server_meta(meta("", "0.3.12"));
    f.hub->set_update_flag(WindowProgramAction::NeedsSystemParts);
    EXPECT_EQ(f.hub->request_update_now().error(),
              (UpdateRefusal{"nothing_to_update", "There is no newer version to install."}));
    // The release is still the runner's own version, so the window program alone makes this
    // request acceptable.
    f.hub->set_update_flag(WindowProgramAction::SwapIn);
    EXPECT_TRUE(f.hub->request_update_now());
  }
  {
    UpdateFixture f;  // no document at all
    EXPECT_EQ(f.hub->request_update_now().error().code, "nothing_to_update");
  }
}

}  // namespace
}  // namespace lk::status
