/*
 * Runs the scan over real temporary folders but with made-up clocks, so no test waits. `Rig`
 * writes a project and a take, sets their modified times and keeps one `ScanState`, and each
 * `pass(at)` is a scan at that offset from a fixed start. A first pass at 0 s records the facts,
 * and a pass at 30 s is the first that can see them settled. The parser is replaced by a reader
 * that returns `next` and counts its calls, which shows what was cached. The last two tests check
 * the choice of the status note and the length of a session.
 */
#include "runner/daemon/native_scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runner/daemon/session_note.hpp"
#include "testing/hermetic.hpp"

namespace lk::daemon {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lk::testing::make_temp_dir;
using lk::testing::write_file;

constexpr std::int64_t kNow = 1'800'000'000;  // Unix seconds of the tests' "now"

// Sets access and modified time alike, with nanoseconds because the unsaved limit is tested to a
// single one. A failed assertion leaves only this helper, while the calling test runs on and is
// marked as failed.
void set_mtime(const fs::path& p, std::int64_t secs, long nsec = 0) {
  const timespec ts[2] = {{secs, nsec}, {secs, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// `present` only decides whether `file` is set. The scan looks at nothing more, so the "/audio"
// path need not exist.
upload::SessionRecording rec(std::string source, std::string track, bool present, double start = 0, double end = 1) {
  upload::SessionRecording r;
  r.source = std::move(source);
  r.track = std::move(track);
  if (present) r.file = fs::path("/audio") / r.source;
  r.start = start;
  r.end = end;
  return r;
}

// A Reaper session folder with one project and one take; a reader that counts its calls and
// returns what the test sets.
struct Rig {
  // The order of these members matters: `project` is built from `dir` and `candidates` from
  // `project`, and members are initialised in the order they are declared.
  fs::path dir = make_temp_dir("s");
  fs::path project = dir / "Jam.rpp";
  std::vector<SessionCandidate> candidates{{project, NativeProgram::Reaper}};
  ScanState state;
  Instant t0{std::chrono::hours(1000)};
  int reads = 0;
  Result<upload::SessionFile> next = make_session({rec("Gtr.wav", "Guitar", true)});
  // With "fp" already asked and not known, a settled session goes straight to the hold; tests of
  // the server question change these sets.
  std::set<std::string> known, asked{"fp"};
  std::optional<std::string> skip_key;
  ScanSkipTest skip;

  static upload::SessionFile make_session(std::vector<upload::SessionRecording> recs) {
    upload::SessionFile f;
    f.name = "Jam";
    f.key = "fp";
    f.program = upload::SessionProgram::Reaper;
    f.recordings = std::move(recs);
    return f;
  }

  // By default the take is one second older than the save, so the session counts as saved, and 100
  // s of age is within the 600 s in which a "recording" note is shown. The times are set after the
  // files are written, because writing would change them.
  Rig(std::int64_t saved = kNow - 100, std::int64_t audio = kNow - 101) {
    write_file(project, "<REAPER_PROJECT>");
    write_file(dir / "Audio/Gtr.wav", "RIFF");
    set_mtime(project, saved);
    set_mtime(dir / "Audio/Gtr.wav", audio);
  }

  ScanResult pass(std::chrono::nanoseconds at) {
    ScanInputs in;
    // Both clocks move by the same offset: waits use `now`, while file ages and `send_at` use
    // `now_unix`.
    in.now = t0 + at;
    in.now_unix = kNow + std::chrono::duration_cast<std::chrono::seconds>(at).count();
    in.candidates = &candidates;
    in.known = &known;
    in.asked = &asked;
    in.skip = skip;
    in.skip_key = skip_key;
    in.reader = [this](const fs::path&) -> Result<upload::SessionFile> {
      ++reads;
      // Returns a copy, so the scan can move from its result and the next pass still gets the same
      // answer.
      return next;
    };
    return scan_native_session(state, in);
  }
};

// "-" stands for no note at all.
std::string note_state(const ScanResult& r) { return r.note ? r.note->state : std::string("-"); }

TEST(NativeScan, SettlesThenFoundThenReady) {
  Rig rig;
  auto r = rig.pass(0s);
  EXPECT_EQ(note_state(r), "recording");
  EXPECT_EQ(rig.state.unsettled, 1u);
  EXPECT_EQ(note_state(rig.pass(29s)), "recording");
  r = rig.pass(30s);
  EXPECT_EQ(rig.state.unsettled, 0u);
  ASSERT_EQ(note_state(r), "found");
  // The session settles at 30 s and the 10 s hold starts there, so it is due at 40 s.
  EXPECT_EQ(r.note->send_at, kNow + 40);
  EXPECT_EQ(r.note->name, "Jam");
  EXPECT_EQ(r.note->program, "Reaper");
  EXPECT_EQ(r.note->key, session_path_id(rig.project));
  // Nine of the ten seconds have passed, one short of the hold.
  EXPECT_TRUE(rig.pass(39s).outcomes.empty());
  r = rig.pass(40s);
  ASSERT_EQ(r.outcomes.size(), 1u);
  const auto* ready = std::get_if<ScanReady>(&r.outcomes[0]);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->found.parsed->name, "Jam");
  EXPECT_EQ(ready->found.saved_secs, static_cast<std::uint64_t>(kNow - 100));
  EXPECT_EQ(rig.reads, 1);  // parsed once for this version
}

TEST(NativeScan, OneParsePerVersionAndAskServerUntilAsked) {
  Rig rig;
  // With nothing asked, the scan has to stop at the server question.
  rig.asked.clear();
  rig.pass(0s);
  for (int i = 0; i < 4; ++i) {
    const auto r = rig.pass(30s + i * 2s);
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ScanAskServer>(r.outcomes[0]));
  }
  // The passes at 30, 32, 34 and 36 s share one parse.
  EXPECT_EQ(rig.reads, 1);
  // `asked` is still empty here, so this also shows that `known` is looked at first.
  rig.known.insert("fp");
  const auto r = rig.pass(40s);
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(std::get<ScanAlreadySent>(r.outcomes[0]).fingerprint, "fp");
}

TEST(NativeScan, UnsavedGapRules) {
  struct Case {
    std::int64_t audio_after_ns;
    std::string expect;
  };
  for (const auto& c : std::vector<Case>{{2'000'000'000, "found"}, {2'000'000'001, "unsaved"}, {3'000'000'000, "unsaved"}}) {
    Rig rig;
    // Splits the gap into seconds and nanoseconds: 2,000,000,001 becomes 2 s and 1 ns after the
    // save at `kNow - 100`.
    set_mtime(rig.dir / "Audio/Gtr.wav", kNow - 100 + c.audio_after_ns / 1'000'000'000, c.audio_after_ns % 1'000'000'000);
    rig.pass(0s);
    EXPECT_EQ(note_state(rig.pass(30s)), c.expect) << c.audio_after_ns;
  }
  // An unsaved session older than one day shows nothing.
  Rig old(kNow - 200'000, kNow - 100'000);
  // The audio is 100,000 s newer than the save, so the session is unsaved, but it is also more
  // than 86,400 s old, so the scan stops without a note.
  old.pass(0s);
  EXPECT_EQ(note_state(old.pass(30s)), "-");
}

TEST(NativeScan, ArdourPendingCapture) {
  for (const bool fresh : {true, false}) {
    const fs::path dir = make_temp_dir("a");
    write_file(dir / "Song.ardour", "<Session/>");
    write_file(dir / "Song.pending", "");
    set_mtime(dir / "Song.ardour", kNow - 50);
    // The fresh case has the same time as the session file, the lowest that counts; the other is
    // ten seconds older.
    set_mtime(dir / "Song.pending", fresh ? kNow - 50 : kNow - 60);
    const auto facts = read_session_facts({dir / "Song.ardour", NativeProgram::Ardour});
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->pending_capture, fresh);
  }
}

TEST(NativeScan, AudioStatsCountsOnlyAudioFilesAndReaperSubfolders) {
  const fs::path dir = make_temp_dir("r");
  write_file(dir / "Jam.rpp", "x");
  write_file(dir / "a.WAV", "1234");
  write_file(dir / "b.txt", "123456");
  write_file(dir / "Media/c.flac", "12");
  write_file(dir / "Media/Deep/d.wav", "123");
  fs::create_symlink(dir / "a.WAV", dir / "link.wav");
  const auto facts = read_session_facts({dir / "Jam.rpp", NativeProgram::Reaper});
  ASSERT_TRUE(facts);
  // Four bytes of "a.WAV" and two of "Media/c.flac". The text file is not audio, "d.wav" lies two
  // levels down, and "link.wav" is a symbolic link.
  EXPECT_EQ(facts->audio_bytes, 6u);
  EXPECT_FALSE(facts->pending_capture);
}

// The session settles at 30 s and is first read then, which starts the 90 s wait: at 119 s one
// second is left, and at 120 s the message appears. The second case has a Windows path and three
// missing files, so it names the first and counts two more.
TEST(NativeScan, MissingAudioWaitsThenExplains) {
  struct Case {
    std::vector<upload::SessionRecording> recs;
    std::string message;
  };
  const std::vector<Case> cases{
      {{rec("Audio/Gtr.wav", "Guitar", false), rec("Bass.wav", "Bass", true)},
       "'Jam' is missing a recording: Gtr.wav (for the track 'Guitar'). Put it back in the session's folder, or open "
       "the session in Reaper and save it again."},
      {{rec("C:\\x\\Gtr.wav", "Guitar", false), rec("Keys.wav", "Keys", false), rec("Vox.wav", "Vox", false)},
       "'Jam' is missing a recording: Gtr.wav (for the track 'Guitar') (and 2 more). Put it back in the session's "
       "folder, or open the session in Reaper and save it again."},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.next = Rig::make_session(c.recs);
    rig.pass(0s);
    EXPECT_EQ(note_state(rig.pass(30s)), "recording");
    // The note still says "recording", but the files have settled; waiting for missing audio does
    // not count as unsettled.
    EXPECT_EQ(rig.state.unsettled, 0u);
    EXPECT_EQ(note_state(rig.pass(119s)), "recording");
    const auto r = rig.pass(120s);
    ASSERT_EQ(note_state(r), "missing");
    EXPECT_EQ(r.note->message, c.message);
    EXPECT_EQ(rig.reads, 3);  // not cached while audio is missing
  }
}

TEST(NativeScan, ProblemEveryPass) {
  Rig rig;
  rig.next = fail("This session only has MIDI tracks.");
  rig.pass(0s);
  for (int i = 0; i < 3; ++i) {
    const auto r = rig.pass(30s + i * 2s);
    ASSERT_EQ(note_state(r), "problem");
    EXPECT_EQ(r.note->message, "This session only has MIDI tracks.");
  }
  // Unlike a good parse, an error is not kept, so each of the three settled passes reads again.
  EXPECT_EQ(rig.reads, 3);
}

TEST(NativeScan, OlderOncePerVersion) {
  // Eight days is past the seven-day limit, and the take is a second older than the save, so the
  // session is not stopped as unsaved.
  Rig rig(kNow - 8 * 86400, kNow - 8 * 86400 - 1);
  rig.pass(0s);
  EXPECT_TRUE(std::holds_alternative<ScanOlder>(rig.pass(30s).outcomes.at(0)));
  // The same size and saved time were reported at 30 s, so nothing comes out.
  EXPECT_TRUE(rig.pass(32s).outcomes.empty());
  // Five seconds later is still older than a week but a new version. The pass at 34 s notices it,
  // so it settles at 64 s and is reported once more.
  set_mtime(rig.project, kNow - 8 * 86400 + 5);
  rig.pass(34s);
  EXPECT_TRUE(std::holds_alternative<ScanOlder>(rig.pass(64s).outcomes.at(0)));
}

// A skip names the session on the card by its key: only that one is skipped, wherever it
// stands in the list; a key of no unsent, recent session skips nothing.
TEST(NativeScan, SkipRequestSkipsOnlyTheSessionItNames) {
  struct Case {
    const char* name;
    int skipped;  // index of the candidate skipped, -1 for none
  };
  const Case cases[] = {{"first", 0}, {"second", 1}, {"unknown key", -1}};
  for (const auto& c : cases) {
    Rig rig;
    const fs::path second = rig.dir / "Sub/Other.rpp";
    // This project lies in a subfolder of the first one's folder, but it is not an audio file, so
    // it leaves the first session's facts alone.
    write_file(second, "x");
    set_mtime(second, kNow - 100);
    rig.candidates.push_back({second, NativeProgram::Reaper});
    // Both sessions must settle before the key is set, as the scan looks at it only after the
    // settle, server and age gates.
    rig.pass(0s);
    rig.skip_key = c.skipped < 0 ? std::string(32, '0') : session_path_id(rig.candidates[c.skipped].path);
    const auto r = rig.pass(30s);
    if (c.skipped < 0) {
      // Both sessions are in their hold, so neither gives an outcome yet.
      EXPECT_TRUE(r.outcomes.empty()) << c.name;
      EXPECT_EQ(note_state(r), "found") << c.name;
      continue;
    }
    ASSERT_EQ(r.outcomes.size(), 1u) << c.name;
    EXPECT_EQ(std::get<ScanSkipped>(r.outcomes[0]).path, rig.candidates[c.skipped].path) << c.name;
    // The other one is still found, and shows.
    EXPECT_EQ(note_state(r), "found") << c.name;
    EXPECT_EQ(r.note->name, c.skipped == 0 ? "Other" : "Jam") << c.name;
  }
}

TEST(NativeScan, SkipTestAndVanishing) {
  Rig rig;
  rig.skip = [](const SessionCandidate&, const SessionFacts&) { return true; };
  rig.pass(0s);
  EXPECT_EQ(note_state(rig.pass(30s)), "-");
  // The skip test comes before the parse, so the reader was not called.
  EXPECT_EQ(rig.reads, 0);
  fs::remove(rig.project);
  // The path is still among the candidates; the entry goes because the file can no longer be read
  // for facts.
  rig.pass(32s);
  EXPECT_TRUE(rig.state.entries.empty());
}

TEST(NativeScan, NotePriorityAndTies) {
  // Two settling sessions with the same newest time: the later candidate's note wins.
  Rig rig;
  const fs::path second = rig.dir / "Sub/Later.rpp";
  write_file(second, "x");
  set_mtime(second, kNow - 100);
  rig.candidates.push_back({second, NativeProgram::Reaper});
  EXPECT_EQ(rig.pass(0s).note->name, "Later");
  // A "found" note (priority 3) wins over a settling one (1).
  set_mtime(second, kNow - 10);
  // "Later" has the newer change, `kNow - 10` against `kNow - 100`, so only the priority, which is
  // compared before the time, can put "Jam" first.
  EXPECT_EQ(rig.pass(30s).note->name, "Jam");
}

TEST(SessionNote, Choice) {
  status::SessionNote found{"Reaper", "Jam", "found", kNow, std::nullopt, "k", {}};
  status::SessionNote recording{"Reaper", "Jam", "recording", std::nullopt, std::nullopt, "k", {}};
  status::SessionNote pending{"Reaper", "Jam", "problem", std::nullopt, std::string("m"), "k", {}};
  std::map<std::string, FoundSession> awaiting;
  auto parsed = std::make_shared<upload::SessionFile>(Rig::make_session({rec("a.wav", "A", false, 12.4, 30), rec("b.wav", "B", false, 20, 75.6)}));
  awaiting["b"] = FoundSession{"/x/B.rpp", NativeProgram::Reaper, "b", parsed, 1, 2'000'000'000, 2};
  // Has no parsed session and must still be listed in the first-run question below.
  awaiting["a"] = FoundSession{"/x/A.ardour", NativeProgram::Ardour, "a", nullptr, 1, 1'000'000'000, 1};
  std::vector<OtherProject> others{{"New", "Cubase", 300}, {"Old", "Cubase", 100}};

  NoteInputs in;
  in.scan_note = found;
  in.pending_note = pending;
  // The pending problem is expected to win over "found" but to give way to "recording".
  EXPECT_EQ(choose_session_note(in), pending);
  in.scan_note = recording;
  EXPECT_EQ(choose_session_note(in), recording);
  in.busy = true;
  // The scan and pending notes are both still set; `busy` hides them.
  EXPECT_EQ(choose_session_note(in), std::nullopt);
  in = {};
  in.awaiting = &awaiting;
  EXPECT_EQ(choose_session_note(in), std::nullopt);  // counting: no question yet
  in.ask_first_run = true;
  // Unlike those notes, the first-run question is expected to show while busy.
  in.busy = true;
  auto q = choose_session_note(in);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->state, "firstrun");
  ASSERT_EQ(q->items.size(), 2u);
  EXPECT_EQ(q->items[0].key, "a");
  // From the earliest start, 12.4, to the latest end, 75.6, is 63.2 s, given as 63. Adding the two
  // lengths would give 73.2.
  EXPECT_EQ(q->items[1].seconds, 63u);
  EXPECT_EQ(q->items[1].saved_at, 2);
  in.ask_first_run = false;
  in.first_run_done = true;
  EXPECT_EQ(choose_session_note(in)->state, "older");

  in = {};
  in.other_projects = &others;
  in.since_ns = 50;
  in.last_activity_ns = 200;
  auto u = choose_session_note(in);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->state, "unsupported");
  EXPECT_EQ(u->name, "New");
  EXPECT_EQ(u->message, dawproject_hint("Cubase"));
  // Activity at exactly the newest project's time, 300, is enough to hide the hint.
  in.last_activity_ns = 300;
  EXPECT_EQ(choose_session_note(in), std::nullopt);
}

TEST(SessionNote, SecondsNoneWithALeftOutRecording) {
  const fs::path d = make_temp_dir("o");
  write_file(d / "new.wav", "x");
  write_file(d / "old.wav", "x");
  set_mtime(d / "new.wav", kNow);
  set_mtime(d / "old.wav", kNow - 13 * 3600);
  auto s = Rig::make_session({rec("new.wav", "A", true, 0, 10), rec("old.wav", "B", true, 0, 20)});
  s.recordings[0].file = d / "new.wav";
  s.recordings[1].file = d / "old.wav";
  // With the two files 13 hours apart no length is given; one hour apart, the result is 20, the
  // later of the two ends.
  EXPECT_EQ(recording_seconds(s), std::nullopt);
  set_mtime(d / "old.wav", kNow - 3600);
  EXPECT_EQ(recording_seconds(s), 20u);
  EXPECT_EQ(recording_seconds(Rig::make_session({})), std::nullopt);
}

}  // namespace
}  // namespace lk::daemon
