/*
 * Drives the Bitwig care one tick at a time over an in-memory file system and a scripted launcher,
 * then compares its published record, its saved JSON and the files it moved. A Rig builds the
 * care, hands it the fakes and keeps pointers to them, so a test can change the outside world
 * between ticks. Time is passed in as a number, which lets a 30-day trial, the seven-day limit and
 * the 30-second rescan go by without waiting. Where a test needs an earlier history, the Rig
 * starts from a dumped CareFile. One test uses the real launcher and file system, and the last two
 * reach the care through the link step and the service constructor.
 */
#include "runner/proglink/care.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "common/async/clock.hpp"
#include "runner/proglink/care_fixtures_testing.hpp"
#include "runner/proglink/care_link.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

namespace fs = std::filesystem;

// An in-memory file system: folders and files by full path.
class FakeStorage : public CareStorage {
 public:
  struct Node {
    bool dir = false;
    std::int64_t modified = 0;
    std::string bytes;
  };

  // Adds the missing ancestors with time 0 and leaves existing ones alone, but replaces the node
  // for p itself, so a second call resets the folder's time.
  void folder(const fs::path& p, std::int64_t t = 0) {
    // Stops below the root: "/" never becomes a node.
    for (fs::path up = p.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path())
      nodes.try_emplace(up, Node{true, 0, {}});
    nodes[p] = Node{true, t, {}};
  }
  void file(const fs::path& p, std::int64_t t = 0, std::string bytes = "project") {
    // Because this call passes no time, the parent's time goes back to 0 whenever a file is added.
    // Set a folder's time after its files are in place.
    folder(p.parent_path());
    nodes[p] = Node{false, t, std::move(bytes)};
  }
  // A loose project "<folder>/<name>.bwproject".
  void loose(const fs::path& folder_path, const std::string& name, std::int64_t t = 0) {
    file(folder_path / (name + ".bwproject"), t);
  }
  bool has(const fs::path& p) const { return nodes.contains(p); }

  // Goes through all nodes and keeps the direct children, in path order rather than by time. A
  // folder that does not exist gives an empty list, just like an empty one.
  std::vector<DirItem> list_dir(const fs::path& f) override {
    std::vector<DirItem> out;
    for (const auto& [p, n] : nodes)
      if (p.parent_path() == f) out.push_back(DirItem{p.filename().string(), n.modified, n.dir});
    return out;
  }
  bool exists(const fs::path& p) override { return nodes.contains(p); }
  // Refuses to replace an existing target, so a caller that picks a taken name gets EEXIST here
  // instead of silently losing a file.
  Result<> rename(const fs::path& from, const fs::path& to) override {
    // Counted before any check, so refused and failed attempts are included and a count of 0
    // proves that no rename was even tried.
    ++renames;
    if (fail_renames) return fail_os(EIO);
    if (!nodes.contains(from)) return fail_os(ENOENT);
    if (nodes.contains(to)) return fail_os(EEXIST);
    // Moved nodes are collected apart from the map being walked; put straight back, they could be
    // visited again in the same loop.
    std::map<fs::path, Node> moved;
    for (auto it = nodes.begin(); it != nodes.end();) {
      const std::string s = it->first.string();
      // The slash keeps neighbours out: moving "/m/Song" takes "/m/Song/Song.bwproject" along but
      // leaves "/m/Song 2" where it is.
      if (it->first == from || s.starts_with(from.string() + "/")) {
        // Only the front of the path is exchanged. Moving "/m/A" to "/m/B" turns "/m/A/x" into
        // "/m/B" plus "/x".
        moved[fs::path(to.string() + s.substr(from.string().size()))] = std::move(it->second);
        it = nodes.erase(it);
      } else {
        ++it;
      }
    }
    nodes.merge(moved);
    return {};
  }
  bool folder_in_use(const fs::path& f) override { return in_use.contains(f); }
  // A folder reads as nothing, the same as a missing path.
  std::optional<std::string> read(const fs::path& p) override {
    auto it = nodes.find(p);
    if (it == nodes.end() || it->second.dir) return std::nullopt;
    return it->second.bytes;
  }
  Result<> write(const fs::path& p, std::string_view bytes) override {
    ++writes;
    // Returns before touching the nodes, so a failed write leaves the earlier content, or the
    // absence of the file, as it was.
    if (fail_writes) return fail_os(ENOSPC);
    // Creates the parent folders too, so the JSON file's folder needs no setup in the tests.
    file(p, 0, std::string(bytes));
    return {};
  }

  std::map<fs::path, Node> nodes;
  std::set<fs::path> in_use;
  bool fail_renames = false;
  bool fail_writes = false;
  int renames = 0;
  int writes = 0;
};

class FakeLauncher : public CareLauncher {
 public:
  bool bitwig_running() override {
    ++running_asked;
    return running;
  }
  bool open_project(const fs::path& file) override {
    // Recorded even when the answer is false, so a test can see that a start was attempted without
    // success.
    opened.push_back(file);
    return can_open;
  }
  bool running = false;
  bool can_open = false;
  int running_asked = 0;
  std::vector<fs::path> opened;
};

const fs::path kFolder = "/music/Bitwig Studio";
const fs::path kJson = "/data/bitwig.json";
constexpr std::int64_t kT0 = 1714521600;  // 2024-05-01 00:00:00 UTC
constexpr std::int64_t kDay = 86400;

// A care over the fakes, with the folder list set; the fakes stay reachable.
struct Rig {
  // Both point at objects the care owns. They stay usable when the care is moved elsewhere, for as
  // long as its new owner lives.
  FakeStorage* storage = nullptr;
  FakeLauncher* launcher = nullptr;
  std::vector<std::string> sent_stems;
  int sent_calls = 0;
  int opener_calls = 0;
  bool opener_answer = true;
  BitwigCare care;

  explicit Rig(std::optional<std::string> file = std::nullopt, std::vector<fs::path> folders = {kFolder}) {
    auto s = std::make_unique<FakeStorage>();
    auto l = std::make_unique<FakeLauncher>();
    // The addresses have to be taken here, since the unique_ptrs are empty once they are passed on
    // below.
    storage = s.get();
    launcher = l.get();
    // Must come before new_bitwig_care, which reads the JSON file while it builds the care.
    // Without a value there is no file at all.
    if (file) storage->file(kJson, 0, *file);
    storage->folder(kFolder);
    // The callback captures this Rig, so the Rig must stay at its address and outlive the care,
    // even if the care is moved out of it.
    care = new_bitwig_care(std::move(s), std::move(l), kJson, {}, [this] {
      ++sent_calls;
      return sent_stems;
    });
    set_care_folders(care, std::move(folders));
  }

  ExportOpener opener() {
    return [this](std::string_view) {
      ++opener_calls;
      return opener_answer;
    };
  }

  // With only a time given, a tick means link down, no project reported and no requests. The date
  // and band are the same in every tick.
  const status::BitwigInfo& tick(std::int64_t now, bool connected = false, std::optional<std::string> project = {},
                                 std::vector<status::BitwigRequest> requests = {}) {
    CareInput in;
    in.today = "2024-05-01";
    in.band = "The Band";
    in.project = std::move(project);
    in.now = now;
    in.connected = connected;
    return care_tick(care, in, requests, opener());
  }

  // Parses what the storage holds at this moment, not the care's memory, so a change that was made
  // but never saved can be told apart.
  std::optional<CareFile> saved() { return parse_care_file(storage->read(kJson).value_or("")); }
};

// ---- the file ----

TEST(BitwigCare, StartsFromTheFileOrFromNothing) {
  CareFile f;
  f.first_start = kT0;
  f.on_trial = false;
  f.reminded = {23};
  f.waiting = {Saved{"Untitled", "2024-05-01", "B", kT0}};
  Rig from_file(dump_care_file(f));
  EXPECT_EQ(from_file.care.first_start, kT0);
  EXPECT_EQ(from_file.care.on_trial, false);
  EXPECT_EQ(from_file.care.reminded, std::vector<std::uint32_t>{23});
  EXPECT_EQ(from_file.care.waiting, f.waiting);
  // The published record and its counter are not restored from the file: both start fresh, so
  // notice numbers begin again with each start.
  EXPECT_EQ(from_file.care.info, status::BitwigInfo{});
  EXPECT_EQ(from_file.care.counter, 0u);

  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("{ broken")}) {
    Rig rig(bad);
    EXPECT_EQ(rig.care.first_start, std::nullopt);
    EXPECT_TRUE(rig.care.waiting.empty());
    // The next save overwrites whatever was there.
    rig.tick(kT0, true);
    // A connected tick sets the first start and saves it, which shows that a missing or broken
    // file does not block later saves.
    ASSERT_TRUE(rig.saved());
    EXPECT_EQ(rig.saved()->first_start, kT0);
  }
}

// A date that is not a date never reaches a rename target: the entry is dropped when the file
// is read, and the next save leaves it out.
TEST(BitwigCare, AWaitingEntryWithAnotherDateIsNeverRenamed) {
  // Two entries that differ in project and date, so the test shows that one bad entry is dropped
  // without taking the good one with it.
  Rig rig(R"({"reminded":[],"waiting":[{"project":"Untitled 3","date":"../../Elsewhere","band":"B","since":)" +
          std::to_string(kT0) + R"(},{"project":"Untitled 4","date":"2024-05-01","band":"B","since":)" +
          std::to_string(kT0) + "}]}");
  rig.storage->loose(kFolder, "Untitled 3");
  rig.storage->loose(kFolder, "Untitled 4");
  EXPECT_EQ(rig.care.waiting, (std::vector<Saved>{Saved{"Untitled 4", "2024-05-01", "B", kT0}}));
  // Three ticks are enough for the rename of Untitled 4; the fourth would reveal any further
  // rename.
  for (int step = 0; step < 4; ++step) rig.tick(kT0 + step, true, "Another");
  EXPECT_TRUE(rig.storage->has(kFolder / "Untitled 3.bwproject"));
  EXPECT_TRUE(rig.storage->has(kFolder / "2024-05-01 B.bwproject"));
  ASSERT_TRUE(rig.saved());
  EXPECT_TRUE(rig.saved()->waiting.empty());
}

TEST(BitwigCare, AFailedSaveKeepsTheStateAndTheNextSaveWritesIt) {
  Rig rig;
  rig.storage->fail_writes = true;
  add_waiting_session(rig.care, "Untitled", "2024-05-01", "The Band", kT0);
  // The session is kept in memory although its save failed, so it is not lost while the process
  // runs.
  EXPECT_EQ(rig.care.waiting.size(), 1u);
  EXPECT_FALSE(rig.storage->has(kJson));
  rig.storage->fail_writes = false;
  rig.tick(kT0, true);  // the first start saves
  ASSERT_TRUE(rig.saved());
  EXPECT_EQ(rig.saved()->waiting, rig.care.waiting);
}

TEST(BitwigCare, AddWaitingSessionSkipsEmptyAndRepeatedNames) {
  Rig rig;
  add_waiting_session(rig.care, "", "2024-05-01", "B", kT0);
  EXPECT_EQ(rig.storage->writes, 0);
  add_waiting_session(rig.care, "A", "2024-05-01", "B", kT0);
  // The first entry for a project wins: neither the later date nor the other band changes it, and
  // nothing is written.
  add_waiting_session(rig.care, "A", "2024-05-02", "C", kT0 + 5);
  add_waiting_session(rig.care, "B", "2024-05-02", "", kT0 + 5);
  EXPECT_EQ(rig.care.waiting, (std::vector<Saved>{Saved{"A", "2024-05-01", "B", kT0}, Saved{"B", "2024-05-02", "", kT0 + 5}}));
  // Two of the four calls changed the list, and only those two were saved.
  EXPECT_EQ(rig.storage->writes, 2);
  EXPECT_EQ(rig.saved()->waiting, rig.care.waiting);
}

// ---- folders ----

TEST(BitwigCare, EmptyFolderListUsesTheBaseFolderAndAChangeClearsTheScan) {
  Rig rig(std::nullopt, {});
  rig.care.base_folder = "/home/u";
  // The Rig set its folders before there was a base folder, so the empty list has to be set again
  // to pick it up.
  set_care_folders(rig.care, {});
  EXPECT_EQ(rig.care.folders, std::vector<fs::path>{"/home/u/Bitwig Studio"});

  // On the trial from day 23: the unsent list follows the folders at once.
  rig.care.first_start = kT0;
  rig.care.on_trial = true;
  rig.storage->loose("/home/u/Bitwig Studio", "Old");
  rig.storage->loose("/elsewhere", "New");
  // Day 1 starts at kT0, so day 25 starts 24 days later. That is inside the period from day 23 in
  // which unsent projects are listed.
  const std::int64_t day25 = kT0 + 24 * kDay;
  EXPECT_EQ(rig.tick(day25).unsent, std::vector<std::string>{"Old"});
  set_care_folders(rig.care, {"/home/u/Bitwig Studio"});  // the same list: the scan stays
  EXPECT_TRUE(rig.care.scanned);
  set_care_folders(rig.care, {"/elsewhere"});
  EXPECT_FALSE(rig.care.scanned);
  // Only one second has passed, far less than the 30 seconds between rescans. The new folder shows
  // up because the change cleared the scanned flag.
  EXPECT_EQ(rig.tick(day25 + 1).unsent, std::vector<std::string>{"New"});

  // Without a base folder an empty list stays empty.
  Rig bare(std::nullopt, {});
  EXPECT_TRUE(bare.care.folders.empty());
}

// ---- renaming closed sessions ----

TEST(BitwigCare, ASessionNotOpenForThreeStepsIsRenamed) {
  Rig rig;
  rig.storage->loose(kFolder, "Untitled 4");
  add_waiting_session(rig.care, "Untitled 4", "2024-05-01", "The Band", kT0);
  // Ticks are what count, not seconds: after two of them the session is still waiting and nothing
  // has been renamed.
  for (int step = 0; step < 2; ++step) {
    const auto& info = rig.tick(kT0 + step * 2, true, "Another");
    EXPECT_EQ(info.waiting, std::vector<std::string>{"2024-05-01 The Band"});
    EXPECT_FALSE(info.renamed);
  }
  const auto& info = rig.tick(kT0 + 4, true, "Another");
  ASSERT_TRUE(info.renamed);
  // Notices and toasts draw from one counter, so the rename takes 1 and the toast that goes with
  // it takes 2.
  EXPECT_EQ(*info.renamed, (status::BwRenamed{1, "Untitled 4", "2024-05-01 The Band"}));
  ASSERT_TRUE(info.toast);
  EXPECT_EQ(*info.toast, (status::BwToast{2, "Saved as 2024-05-01 The Band", "Larkspire named your session."}));
  EXPECT_TRUE(info.waiting.empty());
  EXPECT_TRUE(rig.storage->has(kFolder / "2024-05-01 The Band.bwproject"));
  EXPECT_FALSE(rig.storage->has(kFolder / "Untitled 4.bwproject"));
  EXPECT_TRUE(rig.saved()->waiting.empty());
  // The last scan still holds the old name, so it is dropped and the next use has to look again.
  EXPECT_FALSE(rig.care.scanned);
}

// With the link down, "open" is what the launcher says about Bitwig: both answers work.
TEST(BitwigCare, WithTheLinkDownBitwigRunningHoldsTheRename) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    Rig rig;
    rig.launcher->running = running;
    rig.storage->loose(kFolder, "Untitled 4");
    add_waiting_session(rig.care, "Untitled 4", "2024-05-01", "The Band", kT0);
    // No project name is known without the link. A running Bitwig might have any project open, so
    // the session is held for as long as it runs.
    for (int step = 0; step < 3; ++step) rig.tick(kT0 + step * 2);
    EXPECT_EQ(rig.care.info.renamed.has_value(), !running);
    EXPECT_EQ(rig.care.waiting.empty(), !running);
  }
}

TEST(BitwigCare, AnOpenOrBusyProjectIsNeverRenamedAndGoesAfterSevenDays) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy);
    Rig rig;
    rig.storage->file(kFolder / "Song" / "Song.bwproject");
    if (busy) rig.storage->in_use.insert(kFolder / "Song");
    add_waiting_session(rig.care, "Song", "2024-05-01", "The Band", kT0);
    std::int64_t now = kT0;
    // One tick an hour makes 168 ticks, the last of them one hour before the limit, and the
    // session has to be waiting after each.
    for (; now < kT0 + 7 * kDay; now += 3600) {
      // In the busy case another project is shown, so the three-tick rule is met early on. Only
      // the folder being in use holds the rename back.
      const auto& info = rig.tick(now, true, busy ? std::optional<std::string>("Another") : "Song");
      ASSERT_EQ(info.waiting.size(), 1u) << now;
    }
    // Exactly seven days after the session was added. The open project has been away for just this
    // one tick and the busy folder is still in use, so neither could be renamed: the entry goes
    // because of its age.
    const auto& info = rig.tick(now, true, "Another");
    EXPECT_TRUE(info.waiting.empty());
    EXPECT_FALSE(info.renamed);
    EXPECT_FALSE(info.toast);
    EXPECT_TRUE(rig.storage->has(kFolder / "Song" / "Song.bwproject"));
    EXPECT_TRUE(rig.saved()->waiting.empty());
  }
}

TEST(BitwigCare, RenameFailuresAreReportedOnceAndNotRetried) {
  struct Case {
    const char* what;
    bool project_exists;
    bool renames_fail;
    const char* why;
  };
  // A project that cannot be found and a storage error get different reason codes, but the toast
  // is the same for both.
  for (const Case& c : {Case{"deleted project", false, false, "not_found"}, Case{"rename fails", true, true, "io"}}) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.project_exists) rig.storage->loose(kFolder, "Untitled 4");
    rig.storage->fail_renames = c.renames_fail;
    add_waiting_session(rig.care, "Untitled 4", "2024-05-01", "The Band", kT0);
    add_waiting_session(rig.care, "Untitled 5", "2024-05-01", "The Band", kT0);
    // The third tick deals with the first session only. Its failure removes it from the list, so
    // it is not tried again, and Untitled 5 moves to the front.
    for (int step = 0; step < 3; ++step) rig.tick(kT0 + step, true, "Another");
    const auto& info = rig.care.info;
    ASSERT_TRUE(info.rename_failed);
    EXPECT_EQ(*info.rename_failed, (status::BwRenameFailed{1, "Untitled 4", c.why}));
    ASSERT_TRUE(info.toast);
    EXPECT_EQ(*info.toast, (status::BwToast{2, "Couldn't rename your session", "Untitled 4 stays as it is in Bitwig."}));
    EXPECT_EQ(info.waiting, std::vector<std::string>{"2024-05-01 The Band"});  // the next one waits
    EXPECT_EQ(rig.care.waiting.front().project, "Untitled 5");
    EXPECT_EQ(rig.storage->has(kFolder / "Untitled 4.bwproject"), c.project_exists);
  }
}

TEST(BitwigCare, AProjectAlreadyNamedAsTheTargetIsLeftAlone) {
  Rig rig;
  rig.storage->loose(kFolder, "2024-05-01 The Band");
  add_waiting_session(rig.care, "2024-05-01 The Band", "2024-05-01", "The Band", kT0);
  for (int step = 0; step < 3; ++step) rig.tick(kT0 + step, true, "Another");
  EXPECT_FALSE(rig.care.info.renamed);
  EXPECT_FALSE(rig.care.info.rename_failed);
  EXPECT_FALSE(rig.care.info.toast);
  EXPECT_TRUE(rig.care.info.waiting.empty());
  EXPECT_TRUE(rig.care.waiting.empty());
  // The storage was never asked. The session leaves the list without a notice, because there was
  // nothing to change.
  EXPECT_EQ(rig.storage->renames, 0);
}

TEST(BitwigCare, ASuccessfulRenameClearsTheLastFailureAndNumbersGoOn) {
  Rig rig;
  rig.storage->loose(kFolder, "B");
  add_waiting_session(rig.care, "A", "2024-05-01", "x", kT0);  // missing
  add_waiting_session(rig.care, "B", "2024-05-02", "", kT0);
  // Three ticks end with the failure of A, which has no file, and B is renamed within the next
  // three.
  for (int step = 0; step < 6; ++step) rig.tick(kT0 + step, true, "Other");
  EXPECT_FALSE(rig.care.info.rename_failed);
  ASSERT_TRUE(rig.care.info.renamed);
  // A's failure took number 1 and its toast 2, so B's rename is 3 and its toast 4. The empty band
  // gives the label "Session".
  EXPECT_EQ(*rig.care.info.renamed, (status::BwRenamed{3, "B", "2024-05-02 Session"}));
  EXPECT_EQ(rig.care.info.toast->n, 4u);
}

// ---- send requests ----

TEST(BitwigCare, SendRequestOpensTheExportOnceBitwigShowsTheProject) {
  Rig rig;
  rig.storage->loose(kFolder, "Song");
  // The project exists but another one is open, so the user is asked to open it and the request
  // stays pending.
  rig.tick(kT0, true, "Other", {status::ExportName{"Song"}});
  ASSERT_TRUE(rig.care.info.export_notice);
  EXPECT_EQ(*rig.care.info.export_notice, (status::BwExport{1, "open_it", "Song"}));
  ASSERT_TRUE(rig.care.pending);
  // Seeing the project once is not enough: the export is opened on the second tick in a row that
  // shows it.
  rig.tick(kT0 + 2, true, "Song");
  EXPECT_EQ(rig.opener_calls, 0);
  rig.tick(kT0 + 4, true, "Song");
  EXPECT_EQ(rig.opener_calls, 1);
  EXPECT_EQ(*rig.care.info.export_notice, (status::BwExport{2, "opened", "Song"}));
  EXPECT_FALSE(rig.care.pending);
  // The request was cleared when the export opened, so a project that stays open does not trigger
  // it again.
  rig.tick(kT0 + 6, true, "Song");
  EXPECT_EQ(rig.opener_calls, 1);
}

TEST(BitwigCare, SendRequestOutcomes) {
  struct Case {
    const char* what;
    bool connected;
    std::optional<std::string> open;
    bool running;
    bool can_open;
    bool opener_answer;
    std::string name;
    std::string kind;
    bool pending;
  };
  // With the link up and the project already shown, the opener is called in the same tick, and its
  // refusal leads to "open_it" with nothing pending. With the link down, a running Bitwig is left
  // alone; otherwise the launcher's answer decides between "launching", which stays pending, and
  // "no_bitwig", which does not. A name the scan does not find gives "gone".
  const Case cases[] = {
      {"open already", true, "Song", false, false, true, "Song", "opened", false},
      {"open, end request fails", true, "Song", false, false, false, "Song", "open_it", false},
      {"link down, Bitwig running", false, {}, true, false, true, "Song", "open_it", true},
      {"link down, Bitwig started", false, {}, false, true, true, "Song", "launching", true},
      {"link down, no Bitwig", false, {}, false, false, true, "Song", "no_bitwig", false},
      {"unknown project", true, "Song", false, false, true, "Nope", "gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.storage->file(kFolder / "Projects" / "Song" / "Song.bwproject");
    rig.launcher->running = c.running;
    rig.launcher->can_open = c.can_open;
    rig.opener_answer = c.opener_answer;
    rig.tick(kT0, c.connected, c.open, {status::ExportName{c.name}});
    ASSERT_TRUE(rig.care.info.export_notice);
    EXPECT_EQ(rig.care.info.export_notice->kind, c.kind);
    EXPECT_EQ(rig.care.info.export_notice->name, c.name);
    EXPECT_EQ(rig.care.pending.has_value(), c.pending);
    // Both outcomes come from one attempt to start Bitwig with the project file. In the other
    // cases the launcher must not have been asked to open anything.
    if (c.kind == "launching" || c.kind == "no_bitwig") {
      EXPECT_EQ(rig.launcher->opened, std::vector<fs::path>{kFolder / "Projects" / "Song" / "Song.bwproject"});
    } else {
      EXPECT_TRUE(rig.launcher->opened.empty());
    }
  }
}

TEST(BitwigCare, LaterRequestsReplaceOrKeepThePendingExport) {
  Rig rig;
  rig.storage->loose(kFolder, "A");
  rig.storage->loose(kFolder, "B");
  rig.tick(kT0, true, "Other", {status::ExportName{"A"}});
  EXPECT_EQ(rig.care.pending->name, "A");
  rig.tick(kT0 + 10, true, "Other", {status::ExportName{"B"}});  // open_it replaces
  // The replacement brings its own start time, so the time limit counts from the request for B,
  // not from the one for A.
  EXPECT_EQ(rig.care.pending, (PendingExport{"B", kT0 + 10, 0}));
  rig.tick(kT0 + 20, true, "Other", {status::ExportName{"Gone"}});  // gone keeps it
  EXPECT_EQ(rig.care.pending, (PendingExport{"B", kT0 + 10, 0}));
  EXPECT_EQ(rig.care.info.export_notice->kind, "gone");
  rig.launcher->can_open = false;
  rig.tick(kT0 + 30, false, {}, {status::ExportName{"A"}});  // no_bitwig keeps it
  // A request that cannot be carried out reports its outcome but does not push out an earlier one
  // that still can be.
  EXPECT_EQ(rig.care.pending->name, "B");

  // Seen once, then not: the count starts again.
  rig.tick(kT0 + 40, true, "B");
  EXPECT_EQ(rig.care.pending->polls, 1u);
  rig.tick(kT0 + 42, true, "Other");
  // Two sightings with another project between them must not add up to the two in a row that open
  // the export.
  EXPECT_EQ(rig.care.pending->polls, 0u);
  // 600 s after the request it is still there; past that it goes.
  rig.tick(kT0 + 10 + 600, true, "Other");
  EXPECT_TRUE(rig.care.pending);
  // The project is shown at last, but one second too late: the expired request is dropped instead
  // of being counted as seen.
  rig.tick(kT0 + 10 + 601, true, "B");
  EXPECT_FALSE(rig.care.pending);
  rig.tick(kT0 + 10 + 603, true, "B");
  // Together with the tick before, B has now been shown twice in a row, which would have opened
  // the export had the request still been there.
  EXPECT_EQ(rig.opener_calls, 0);
}

// The real launcher and file system: Bitwig is started with the project file as its one
// argument (the /proc it looks at is an empty fixture).
TEST(BitwigCare, LinkDownStartsBitwigStudioFromPath) {
  const fs::path dir = lk::testing::make_temp_dir();
  const fs::path out = dir / "args.txt";
  // The stub stands in for Bitwig and leaves the arguments it was started with in the given file.
  testing::install_bitwig_stub(out);
  const fs::path project = dir / "Bitwig Studio" / "Song" / "Song.bwproject";
  lk::testing::write_file(project, "p");

  BitwigCare care = new_bitwig_care(std::make_unique<FileCareStorage>(),
                                    std::make_unique<SystemCareLauncher>(lk::testing::make_temp_dir("proc"), ::geteuid()),
                                    dir / "data" / "bitwig.json", {dir / "Bitwig Studio"}, [] {
                                      return std::vector<std::string>{};
                                    });
  CareInput in;
  in.now = kT0;
  const std::vector<status::BitwigRequest> requests = {status::ExportName{"Song"}};
  const auto& info = care_tick(care, in, requests, [](std::string_view) { return true; });
  ASSERT_TRUE(info.export_notice);
  EXPECT_EQ(info.export_notice->kind, "launching");
  // The started program runs on its own, so its output may not be there yet when care_tick
  // returns.
  const auto args = testing::wait_for_file(out);
  // The argument count comes first, then the argument. The path contains a space, so a count of 1
  // shows that it was not split.
  EXPECT_EQ(args, "1\n" + project.string() + "\n");
}

// ---- the trial ----

CareFile trial_file(std::optional<bool> on_trial, std::vector<std::uint32_t> reminded) {
  CareFile f;
  f.first_start = kT0;
  f.on_trial = on_trial;
  f.reminded = std::move(reminded);
  return f;
}

// Day 1 is kT0 plus one hour and day 30 is 29 days after that. The extra hour keeps the time
// inside the day instead of on its edge.
std::int64_t on_day(int day) { return kT0 + (day - 1) * kDay + 3600; }

TEST(BitwigCare, FirstStartAndTheTrialQuestion) {
  Rig rig;
  // Without a first start there is no trial to answer for, so the answer changes nothing and
  // nothing is written.
  rig.tick(kT0, false, {}, {status::TrialAnswer{true}});  // Bitwig never seen: ignored
  EXPECT_EQ(rig.care.first_start, std::nullopt);
  EXPECT_EQ(rig.care.on_trial, std::nullopt);
  EXPECT_FALSE(rig.care.info.ask_trial);
  EXPECT_EQ(rig.storage->writes, 0);

  rig.launcher->running = true;  // seen without the link
  // A running Bitwig is enough to set the first start, and from then on the question about the
  // trial is shown.
  rig.tick(kT0 + 5);
  EXPECT_EQ(rig.care.first_start, kT0 + 5);
  EXPECT_TRUE(rig.care.info.ask_trial);
  EXPECT_EQ(rig.saved()->first_start, kT0 + 5);

  rig.tick(kT0 + 7, false, {}, {status::TrialAnswer{false}});
  EXPECT_EQ(rig.saved()->on_trial, false);
  EXPECT_FALSE(rig.care.info.ask_trial);
  EXPECT_FALSE(rig.care.info.trial);
  // Nothing has to be compared with the sent projects while there is no trial, so the list is not
  // fetched.
  EXPECT_EQ(rig.sent_calls, 0);
  rig.tick(kT0 + 9, false, {}, {status::TrialAnswer{true}});
  ASSERT_TRUE(rig.care.info.trial);
  // Day 1 of 30 leaves 29 days, and no reminder has been given yet. A later yes replaces the
  // earlier no.
  EXPECT_EQ(*rig.care.info.trial, (status::BwTrial{1, 29, "running", std::nullopt}));
  EXPECT_EQ(rig.care.first_start, kT0 + 5);  // set once
}

TEST(BitwigCare, TrialDaysAndReminders) {
  struct Case {
    const char* what;
    int day;
    std::vector<std::uint32_t> reminded;
    std::optional<std::string> title;  // none: no toast
    std::vector<std::uint32_t> reminded_after;
    status::BwTrial trial;
  };
  // Reminders fall due on days 23, 28 and 30. If several are overdue, all are marked but a single
  // toast appears, worded for the current day: on day 29 with 28 still due it says 1 day, from 30
  // minus 29, not the 2 days it would have said on time. The last field of the trial is the latest
  // reminder marked, shown only from day 23.
  const Case cases[] = {
      {"day 35, nothing reminded", 35, {}, "Your Bitwig trial has ended", {23, 28, 30}, {31, 0, "ended", 30}},
      {"day 30", 30, {23, 28}, "Today is the last day of your Bitwig trial", {23, 28, 30}, {30, 0, "running", 30}},
      {"day 29, all due reminded", 29, {23, 28}, std::nullopt, {23, 28}, {29, 1, "running", 28}},
      {"day 29, 28 due", 29, {23}, "Your Bitwig trial ends in 1 day", {23, 28}, {29, 1, "running", 28}},
      {"day 23", 23, {}, "Your Bitwig trial ends in 7 days", {23}, {23, 7, "running", 23}},
      {"day 22", 22, {}, std::nullopt, {}, {22, 8, "running", std::nullopt}},
      {"day 22, reminded shows from day 23 only", 22, {23}, std::nullopt, {23}, {22, 8, "running", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(dump_care_file(trial_file(true, c.reminded)));
    const auto& info = rig.tick(on_day(c.day));
    EXPECT_EQ(info.toast.has_value(), c.title.has_value());
    if (c.title && info.toast) {
      EXPECT_EQ(info.toast->title, *c.title);
    }
    EXPECT_EQ(rig.care.reminded, c.reminded_after);
    if (c.title) {
      EXPECT_EQ(rig.saved()->reminded, c.reminded_after);
    }
    ASSERT_TRUE(info.trial);
    EXPECT_EQ(*info.trial, c.trial);
    EXPECT_FALSE(info.ask_trial);
    // The next step of the same day reminds nothing more.
    const auto n = info.toast ? info.toast->n : 0;
    rig.tick(on_day(c.day) + 60);
    EXPECT_EQ(rig.care.info.toast ? rig.care.info.toast->n : 0, n);
  }
}

TEST(BitwigCare, AnsweringYesLateGivesOneToast) {
  Rig rig(dump_care_file(trial_file(std::nullopt, {})));
  // The answer is applied before the reminders are worked out, so the toast appears in the same
  // tick as the yes.
  rig.tick(on_day(35), true, "Song", {status::TrialAnswer{true}});
  ASSERT_TRUE(rig.care.info.toast);
  EXPECT_EQ(rig.care.info.toast->n, 1u);
  EXPECT_EQ(rig.care.info.toast->title, "Your Bitwig trial has ended");
  EXPECT_EQ(rig.saved()->reminded, (std::vector<std::uint32_t>{23, 28, 30}));
  EXPECT_EQ(rig.saved()->on_trial, true);
}

TEST(BitwigCare, UnsentProjectsAndTheReminderBody) {
  struct Case {
    int projects;
    int sent;
    std::size_t listed;
    std::optional<std::uint32_t> more;
    std::string body;
  };
  const std::string tail = " Open Larkspire to send them. Nothing is deleted when the trial ends.";
  // The list stops at 8 names and the rest becomes a number: 10 projects give 8 and 2 more. With
  // exactly 8 there is no number at all, rather than a 0. The body counts every unsent project,
  // not just those listed.
  const Case cases[] = {
      {10, 0, 8, 2, "10 projects are not sent to Larkspire yet." + tail},
      {9, 0, 8, 1, "9 projects are not sent to Larkspire yet." + tail},
      {8, 0, 8, std::nullopt, "8 projects are not sent to Larkspire yet." + tail},
      {3, 2, 1, std::nullopt, "1 project is not sent to Larkspire yet." + tail},
      {2, 2, 0, std::nullopt,
       "Everything you recorded in Bitwig has been sent to Larkspire. Nothing is deleted when the trial ends."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.projects);
    Rig rig(dump_care_file(trial_file(true, {})));
    // The times rise with the number, so the project created last is the newest and has to lead
    // the list.
    for (int i = 0; i < c.projects; ++i) rig.storage->loose(kFolder, "Song " + std::to_string(i), 1000 + i);
    // The project is called "Song 0" and the sent stem "song 0", so the match must not depend on
    // upper or lower case.
    for (int i = 0; i < c.sent; ++i) rig.sent_stems.push_back("song " + std::to_string(i));  // lower-cased stems
    const auto& info = rig.tick(on_day(25));
    ASSERT_TRUE(info.toast);
    EXPECT_EQ(info.toast->title, "Your Bitwig trial ends in 5 days");
    EXPECT_EQ(info.toast->body, c.body);
    ASSERT_EQ(info.unsent.size(), c.listed);
    if (c.listed) {
      EXPECT_EQ(info.unsent.front(), "Song " + std::to_string(c.projects - 1));  // newest first
    }
    EXPECT_EQ(info.unsent_more, c.more);
    // The list and the toast body both need the sent stems, yet one tick fetches them only once.
    EXPECT_EQ(rig.sent_calls, 1);
  }
}

TEST(BitwigCare, BeforeDay23NothingIsListedAndTheListIsRefreshedEvery30Seconds) {
  Rig rig(dump_care_file(trial_file(true, {})));
  rig.storage->loose(kFolder, "A");
  // Day 10 is too early for the list, although the project is there and unsent.
  EXPECT_TRUE(rig.tick(on_day(10)).unsent.empty());
  rig.storage->loose(kFolder, "B");
  const std::int64_t day23 = on_day(23);
  rig.tick(day23);  // the list is older than 30 s: rescanned
  EXPECT_EQ(rig.care.info.unsent.size(), 2u);
  rig.storage->loose(kFolder, "C");
  // The scan made on day 23 is reused up to 29 seconds later, so C is not seen yet; at 30 seconds
  // the folders are read again.
  EXPECT_EQ(rig.tick(day23 + 29).unsent.size(), 2u);
  EXPECT_EQ(rig.tick(day23 + 30).unsent.size(), 3u);
  // No longer on the trial: nothing shown.
  rig.tick(day23 + 31, false, {}, {status::TrialAnswer{false}});
  EXPECT_TRUE(rig.care.info.unsent.empty());
  EXPECT_FALSE(rig.care.info.trial);
}

// ---- the link step ----

// The task's step with the care behind its seam: the ended sessions move from the controller
// into the care's waiting list (today's date where a session had none), the tick sees the
// link down, and its record comes back for publishing.
TEST(BitwigLinkCare, TheTasksStepHandsOverEndedSessionsAndTicks) {
  async::ManualClock clock;
  // The connect function always fails, so the link stays down for the whole step.
  auto link = new_program_link([] { return LinkResult<LinkConnection>(std::unexpected(LinkError::not_connected())); },
                               clock, [] { return kT0; });
  link->link.ended = {EndedSession{"Untitled 4", "2024-04-30"}, EndedSession{"Untitled 5", ""}};
  link->link.status.project = "Untitled 5";  // not connected: no open project

  // Declared before the shared care and so destroyed after it, which the callback into the Rig
  // relies on. Its storage pointer still works after the care has been moved out.
  Rig rig;
  auto care = std::make_shared<LinkCareShared>();
  auto owned = std::make_unique<BitwigLinkCare>(std::move(rig.care));
  // Taken while the concrete type is still known; afterwards the care is held through the seam
  // only.
  BitwigLinkCare& bitwig = *owned;
  care->care = std::move(owned);

  LinkStepInput in;
  in.ctx = LinkContext{"2024-05-01", "The Band", ""};
  in.folders = {kFolder.string()};
  in.now = kT0;
  const auto out = link_care_step(*link, care.get(), in);
  EXPECT_TRUE(link->link.ended.empty());
  // The band and the waiting time come from the step's input. The first session keeps its own
  // date, and the second, which had none, gets today's from the context.
  EXPECT_EQ(bitwig.care().waiting, (std::vector<Saved>{Saved{"Untitled 4", "2024-04-30", "The Band", kT0},
                                                       Saved{"Untitled 5", "2024-05-01", "The Band", kT0}}));
  ASSERT_TRUE(out.bitwig);
  EXPECT_EQ(out.bitwig->waiting, (std::vector<std::string>{"2024-04-30 The Band", "2024-05-01 The Band"}));
  EXPECT_EQ(rig.saved()->waiting, bitwig.care().waiting);
  EXPECT_EQ(bitwig.care().first_start, std::nullopt);  // the link is down and Bitwig not running
  // The tick that follows the handover in the same step already counts as the first of the three
  // that a rename needs.
  EXPECT_EQ(bitwig.care().not_open_ticks, 1u);
}

TEST(BitwigLinkCare, TheServiceCareReadsItsFileInTheDataFolder) {
  const fs::path data = lk::testing::make_temp_dir("data");
  CareFile f;
  f.first_start = kT0;
  // Has to exist before new_service_care runs, since the file is read while the care is built.
  lk::testing::write_file(data / "bitwig.json", dump_care_file(f));
  auto db = state::open_state_db(data / "state.db");
  ASSERT_TRUE(db);
  auto shared = new_service_care(data, fs::path("/home/u"), *db);
  // A cast to a reference throws when the type does not match, so a service care of another kind
  // fails the test here.
  auto& care = dynamic_cast<BitwigLinkCare&>(*shared->care).care();
  EXPECT_EQ(care.first_start, kT0);
  EXPECT_EQ(care.base_folder, fs::path("/home/u"));
  // No folders configured: the care falls back to "Bitwig Studio" under the base folder it was
  // given.
  shared->care->care_folders({});
  EXPECT_EQ(care.folders, std::vector<fs::path>{"/home/u/Bitwig Studio"});
  // A newly created database has no sent projects, so the lookup behind it has to answer with an
  // empty list.
  EXPECT_TRUE(care.sent().empty());
}

}  // namespace
}  // namespace lk::proglink
