// Golden lines of the status records: every expected text below is written out by hand from
// the record's key list, so a wrong key, a wrong null/omitted rule or a wrong order shows up
// as a byte difference.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/json/json.hpp"
#include "runner/status/event.hpp"
#include "runner/status/snapshot.hpp"

namespace lk::status {
namespace {

using lk::json::dump_compact;

// Both overloads run the real serializer and then the compact dump, so the tests compare the final
// bytes. The JSON object keeps its keys sorted, which is why the expected texts list keys
// alphabetically and not in the order of the struct fields.
std::string line(const Snapshot& s) { return dump_compact(serialize_snapshot(s)); }
std::string line(const Event& e) { return dump_compact(serialize_event(e)); }

// ---- fully populated records and their lines ----

Device full_device() {
  // Filled by position, so the values follow the field order of Device. Three bools stand side by
  // side there, and the compiler would accept them in any order; adding or moving a field means
  // changing this list too.
  return {"Rehearsal PC", "https://band.example/", true, true, false, "The Larks", "0a1b:2c3d:4e5f:6789"};
}
const std::string kDevice =
    R"({"band_confirmed":true,"band_name":"The Larks","key_fingerprint":"0a1b:2c3d:4e5f:6789",)"
    R"("name":"Rehearsal PC","paired":true,"revoked":false,"server":"https://band.example/"})";

Current full_current() {
  // The numbers fit together: chunk 2 of 4 goes with 500 of 1000 bytes, and the 500 left divided
  // by the rate of 250 gives the eta of 2. The optional fields are set as well, so every key of
  // the record shows up in kCurrent.
  return {"Song.dawproject", 1000, UploadPhase::Upload, 2, 4, 500, 250, 2, "u1", 3, "bitwig"};
}
const std::string kCurrent =
    R"({"bytes_sent":500,"chunk":2,"chunks":4,"eta_s":2,"file":"Song.dawproject","phase":"upload",)"
    R"("program":"bitwig","rate_bps":250,"size":1000,"tracks":3,"upload_id":"u1"})";

Last full_last() {
  // The three counts differ (tracks 2, songs 3, count 7), so a serializer that swapped two of them
  // would change the line.
  return {"Old.dawproject", 2, "done", "s1", 3, "Tuesday", "https://band.example/p/1",
          "2024-05-01T10:00:00Z", "bitwig", 7, "Sent"};
}
const std::string kLast =
    R"({"count":7,"file":"Old.dawproject","finished_at":"2024-05-01T10:00:00Z","message":"Sent",)"
    R"("outcome":"done","practice_url":"https://band.example/p/1","program":"bitwig",)"
    R"("session_id":"s1","songs":3,"title":"Tuesday","tracks":2})";

// Used both as a nested record in the snapshot and as the content of a ProblemEvent, where the
// same four keys stand beside "t".
Problem full_problem() { return {"server", "Server down", "2024-05-01T10:05:00Z", "retry"}; }
const std::string kProblem =
    R"({"action":"retry","kind":"server","message":"Server down","retry_at":"2024-05-01T10:05:00Z"})";

PairingInfo full_pairing() {
  return {"ABCD-EFGH", "https://band.example/pair", "2024-05-01T10:15:00Z", "The Larks", "42", "Waiting"};
}
const std::string kPairing =
    R"({"band_name":"The Larks","confirm_code":"42","expires_at":"2024-05-01T10:15:00Z",)"
    R"("notice":"Waiting","user_code":"ABCD-EFGH","verification_uri":"https://band.example/pair"})";

Setup full_setup() {
  // The two steps cover both shapes of a step: the first has a source and is not generic, the
  // second has no source and is generic. The native step repeats the second shape. Designated
  // initializers have to follow the declaration order of the struct.
  SetupRecipe r{.id = "bitwig",
                .name = "Bitwig Studio",
                .tier = RecipeTier::Tested,
                .steps = {{"Export", "https://docs.example/x", false}, {"Save", std::nullopt, true}},
                .native_steps = {{"Open", std::nullopt, true}},
                .native_tested = true,
                .watch_folder = "/home/u/Documents/Exports",
                .watch_folder_exists = true,
                .project_folders = {"/p"},
                .docs_url = "https://docs.example",
                .detected = true,
                .platforms = {"linux", "windows"}};
  return {.detected = {{"bitwig", "Bitwig Studio", {"found bitwig-studio"}, {"/p"}}},
          .checked = {"PATH"},
          .chosen = "bitwig",
          .recipes_version = "2026-10-17.5",
          .recipes_origin = RecipesOrigin::Bundled,
          .recipes = {r}};
}
// A step's "generic" key appears just where it is true, and "source" just where there is one. The
// key "detected" occurs at two levels with different types: a list of found programs at the top
// and a bool inside each recipe.
const std::string kSetup =
    R"({"checked":["PATH"],"chosen":"bitwig","detected":[{"evidence":["found bitwig-studio"],)"
    R"("id":"bitwig","name":"Bitwig Studio","project_folders":["/p"]}],"recipes":[{"detected":true,)"
    R"("docs_url":"https://docs.example","id":"bitwig","name":"Bitwig Studio","native_steps":)"
    R"([{"generic":true,"text":"Open"}],"native_tested":true,"platforms":["linux","windows"],)"
    R"("project_folders":["/p"],"steps":[{"source":"https://docs.example/x","text":"Export"},)"
    R"({"generic":true,"text":"Save"}],"tier":"tested","watch_folder":"/home/u/Documents/Exports",)"
    R"("watch_folder_exists":true}],"recipes_origin":"bundled","recipes_version":"2026-10-17.5"})";

UpdateInfo full_update() {
  // Filled by position: the four texts after the status are latest, minimum and server version and
  // the notes, and the three after the bool are managed_reason, package_manager and managed_by.
  // check_ok is false here because its default is true, so a dropped assignment would show.
  return {"available", "0.3.13", "0.3.0", "1.2.3", "Fixes", false, "Installed by apt",
          "apt", "package", "disk full", true, 2, false};
}
// Holds the keys without the outer braces, because they are used in two ways: wrapped in braces
// under "update" in the snapshot, and followed by "t" in the flat UpdateEvent. Appending "t" at
// the end keeps the sorted order, since it comes after "status".
const std::string kUpdateKeys =
    R"("can_self_update":false,"check_ok":false,"checks":2,"error":"disk full",)"
    R"("latest_version":"0.3.13","managed_by":"package","managed_reason":"Installed by apt",)"
    R"("min_version":"0.3.0","needs_parts":true,"notes":"Fixes","package_manager":"apt",)"
    R"("server_version":"1.2.3","status":"available")";

SessionNote full_session() {
  // A negative send_at shows that the field is written as a signed number, with no clamping to
  // zero. The single older item has its seconds set, so its optional key is covered too.
  return {"ardour", "Gig", "older", -5, "Send?", "k1", {{"k2", "reaper", "Old", 1700000000, 90}}};
}
const std::string kSession =
    R"({"items":[{"key":"k2","name":"Old","program":"reaper","saved_at":1700000000,"seconds":90}],)"
    R"("key":"k1","message":"Send?","name":"Gig","program":"ardour","send_at":-5,"state":"older"})";

LinkInfo full_link() {
  // connected has no key of its own name: the expected line carries it as the word "not_connected"
  // under "link". The notice has both count and saved here; the cases with one or both missing are
  // in OptionalFieldRules.
  return {.connected = false,
          .why = "refused",
          .detail = "no",
          .phase = "ready",
          .project = "P",
          .managed = true,
          .driving = true,
          .rename_to = "R",
          .tracks = 2,
          .missing_inputs = {"Bass"},
          .armed = 1,
          .takes = 3,
          .recording = true,
          .old_link = true,
          .restart_pending = true,
          .default_tracks = true,
          .next_step = "Go",
          .guide = LinkGuide{5, "Hint"},
          .notice = LinkNotice{"take_started", 6, 3, false},
          .trouble = LinkTrouble{"refused", "D"}};
}
const std::string kLink =
    R"({"armed":1,"default_tracks":true,"detail":"no","driving":true,"guide":{"n":5,"text":"Hint"},)"
    R"("link":"not_connected","managed":true,"missing_inputs":["Bass"],"next_step":"Go",)"
    R"("notice":{"count":3,"kind":"take_started","n":6,"saved":false},"old_link":true,)"
    R"("phase":"ready","project":"P","recording":true,"rename_to":"R","restart_pending":true,)"
    R"("takes":3,"tracks":2,"trouble":{"detail":"D","kind":"refused"},"why":"refused"})";

SoundInfo full_sound() {
  // The track is filled by position: index, name, state, input number, input name, routed, clip,
  // then the peak and rms levels. Index 0 and current 0 check that a zero is written and not taken
  // for a missing value.
  return {.active = true,
          .phase = "uploaded",
          .why = "template_has_project",
          .tracks = {{0, "Vox", SoundTrackState::Good, 1, "In 1", true, false, 0.1f, -12.5f}},
          .done = 1,
          .current = 0,
          .source = "pipewire",
          .interface = "Scarlett",
          .instruction = SoundInstruction{"pick_input", "Vox", "In 1"},
          .template_name = "Band",
          .version = 4,
          .unchanged = true,
          .error = "e",
          .relaying = true,
          .take_key = "F9"};
}
// The peak reads 0.10000000149011612 because the float 0.1f is widened to double before it is
// printed, and that is the shortest decimal for the widened value. -12.5 is exact in binary and
// stays short. template_name is written under the key "template".
const std::string kSound =
    R"({"active":true,"current":0,"done":1,"error":"e","instruction":{"input":"In 1",)"
    R"("kind":"pick_input","track":"Vox"},"interface":"Scarlett","phase":"uploaded",)"
    R"("relaying":true,"source":"pipewire","take_key":"F9","template":"Band","tracks":[{"clip":false,)"
    R"("i":0,"input":1,"input_name":"In 1","name":"Vox","peak_db":0.10000000149011612,"rms_db":-12.5,)"
    R"("routed":true,"state":"good"}],"unchanged":true,"version":4,"why":"template_has_project"})";

BitwigInfo full_bitwig() {
  // The numbers 1 to 4 given to the renamed, rename_failed, export and toast records are all
  // different, so a record written under the wrong key would be noticed. export_notice is written
  // as "export".
  return {.waiting = {"A"},
          .renamed = BwRenamed{1, "Old", "New"},
          .rename_failed = BwRenameFailed{2, "P", "io"},
          .ask_trial = true,
          .trial = BwTrial{25, 5, "running", 28},
          .unsent = {"U1"},
          .unsent_more = 4,
          .export_notice = BwExport{3, "open_it", "S"},
          .toast = BwToast{4, "T", "B"}};
}
const std::string kBitwig =
    R"({"ask_trial":true,"export":{"kind":"open_it","n":3,"name":"S"},"rename_failed":{"n":2,)"
    R"("project":"P","why":"io"},"renamed":{"from":"Old","n":1,"to":"New"},"toast":{"body":"B",)"
    R"("n":4,"title":"T"},"trial":{"day":25,"days_left":5,"reminder":28,"state":"running"},)"
    R"("unsent":["U1"],"unsent_more":4,"waiting":["A"]})";

// The default Device as JSON. A missing fingerprint is written as null, while a missing band name
// is an empty string, because band_name is a plain string and not an optional.
const std::string kEmptyDevice =
    R"({"band_confirmed":false,"band_name":"","key_fingerprint":null,"name":"","paired":false,)"
    R"("revoked":false,"server":""})";

// ---- snapshots ----

TEST(SnapshotLine, FreshSnapshotCarriesNullsAndNoOptionalRecords) {
  Snapshot s;
  // The value comes from the build's version macro, but the expected line spells it out, so a
  // version change has to be made in that text as well.
  s.runner_version = runner_version();
  // Two rules for absent records meet here: current, last, pairing and problem are written as
  // null, while setup, update, share, session and the other feature records have no key at all.
  EXPECT_EQ(line(s), R"({"current":null,"device":)" + kEmptyDevice +
                         R"(,"last":null,"pairing":null,"paused":false,"problem":null,)"
                         R"("runner_version":"0.3.12","state":"unpaired","t":"snapshot","v":1,"watch":[]})");
}

TEST(SnapshotLine, EveryOptionalRecordPresent) {
  // paused is true while the state is AwaitingBandConfirm, and the expected line has both
  // unchanged: the serializer writes each field as stored and does not derive one from the other.
  Snapshot s{.runner_version = "0.3.12",
             .device = full_device(),
             .watch = {{"/home/u/Music", "dawproject"}},
             .paused = true,
             .state = RunnerState::AwaitingBandConfirm,
             .current = full_current(),
             .last = full_last(),
             .problem = full_problem(),
             .pairing = full_pairing(),
             .setup = full_setup(),
             .update = full_update(),
             .share = ShareInfo{"https://band.example/s/x", "Join us"},
             .session = full_session(),
             .ardour_folder = "/home/u/Practice",
             .program_link = full_link(),
             .sound_check = full_sound(),
             .take_key = TakeKey{"F9", "file"},
             .bitwig = full_bitwig()};
  // The nested texts are joined in sorted key order, so a new top-level key has to be inserted at
  // its alphabetical place. kUpdateKeys gets its braces here; the other constants bring their own.
  EXPECT_EQ(line(s), R"({"ardour_folder":"/home/u/Practice","bitwig":)" + kBitwig +
                         R"(,"current":)" + kCurrent + R"(,"device":)" + kDevice + R"(,"last":)" +
                         kLast + R"(,"pairing":)" + kPairing + R"(,"paused":true,"problem":)" +
                         kProblem + R"(,"program_link":)" + kLink +
                         R"(,"runner_version":"0.3.12","session":)" + kSession + R"(,"setup":)" +
                         kSetup + R"(,"share":{"text":"Join us","url":"https://band.example/s/x"})" +
                         R"(,"sound_check":)" + kSound +
                         R"(,"state":"awaiting_band_confirm","t":"snapshot","take_key":{"how":"file","key":"F9"})" +
                         R"(,"update":{)" + kUpdateKeys +
                         R"(},"v":1,"watch":[{"kind":"dawproject","path":"/home/u/Music"}]})");
}

TEST(SnapshotLine, IdKeyAddedByThePipeTakesItsSortedPlace) {
  Snapshot s;
  auto o = serialize_snapshot(s);
  // Added after serialization, the key still lands between "device" and "last", because the object
  // sorts its keys on insertion. The search text includes both neighbours, so it checks the
  // position and not just the presence of the key.
  o["id"] = "r1";
  auto text = dump_compact(o);
  EXPECT_NE(text.find(R"("device":)" + kEmptyDevice + R"(,"id":"r1","last":null)"), std::string::npos) << text;
}

TEST(SnapshotLine, TextIsEscapedOntoOneLineAndBadUtf8PathsAreWrittenLossily) {
  Snapshot s;
  // The byte 0xff can't occur in valid UTF-8, but a Linux path may contain it. A strict JSON dump
  // would throw on it, so this checks that such a path still yields a line.
  s.watch = {{"/home/u/\xff" "Music", "dawproject"}};
  s.problem = Problem{"file", "two\nlines\t\x01 \"q\" a/b \xc3\xa9", std::nullopt, std::nullopt};
  auto text = line(s);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("message":"two\nlines\t\u0001 \"q\" a/b )" "\xc3\xa9" R"(")"),
            std::string::npos)
      << text;
  // The bytes ef bf bd are U+FFFD, the replacement character, which stands in for the one bad
  // byte; the rest of the path is kept.
  EXPECT_NE(text.find(R"("path":"/home/u/)" "\xef\xbf\xbd" R"(Music")"), std::string::npos) << text;
}

// ---- nested records: the null/omitted rules ----

TEST(RecordLine, OptionalFieldRules) {
  Current c{.file = "f"};
  // The copies with zeros differ from their originals only in the optional counts. They separate
  // "absent" from "zero": presence decides whether the key is written, so a test on the value,
  // such as if (*tracks), would fail these cases.
  Current c0 = c;
  c0.tracks = 0;
  Last l{.file = "f", .outcome = "failed", .finished_at = "1970-01-01T00:00:00Z"};
  Last l0 = l;
  l0.tracks = 0;
  l0.songs = 0;
  l0.count = 0;
  SessionNote note{.program = "p", .name = "n", .state = "found", .key = "k"};
  // Between them the two notices cover a missing count together with a missing saved flag, and a
  // missing count with the flag set.
  LinkNotice rechecked{"rechecked", 1, std::nullopt, std::nullopt};
  LinkNotice ended{"ended", 2, std::nullopt, true};
  LinkInfo with_notice;
  with_notice.connected = true;
  with_notice.notice = ended;
  // The first track has no level readings, the second has readings that are not finite. JSON has
  // no infinity or NaN, so the second expects null for both levels, while the first has no level
  // keys at all; a reader can tell "not measured" from "not a number".
  SoundTrack silent{1, "G", SoundTrackState::Silent};
  SoundTrack loud{1, "G", SoundTrackState::NeedsInput};
  loud.clip = true;
  loud.peak_db = -std::numeric_limits<float>::infinity();
  loud.rms_db = std::numeric_limits<float>::quiet_NaN();
  SoundInfo sound;
  sound.tracks = {silent, loud};
  // A recipe with its lists left empty shows that they are not treated alike: steps and
  // project_folders are written as [], while native_steps and platforms are left out.
  SetupRecipe bare{.id = "x", .name = "X", .tier = RecipeTier::ExportsDawprojectUntested};
  // The type is qualified because the test body is a member of a class derived from testing::Test,
  // which declares a member called Setup to catch misspellings of SetUp. The plain name would find
  // that member before the struct.
  lk::status::Setup setup{.recipes_version = "v", .recipes_origin = RecipesOrigin::Server, .recipes = {bare}};
  BwTrial trial{3, 27, "ended", std::nullopt};
  BitwigInfo bw;
  bw.trial = trial;

  struct Case {
    const char* name;
    // Each row stores the JSON already serialized, so records of different types fit in one table
    // and only the dump is left for the loop.
    nlohmann::json value;
    std::string want;
  } cases[] = {
      {"current without optional values", serialize_current(c),
       R"({"bytes_sent":0,"chunk":0,"chunks":0,"eta_s":null,"file":"f","phase":"settle",)"
       R"("rate_bps":null,"size":0,"upload_id":null})"},
      {"current with zero tracks", serialize_current(c0),
       R"({"bytes_sent":0,"chunk":0,"chunks":0,"eta_s":null,"file":"f","phase":"settle",)"
       R"("rate_bps":null,"size":0,"tracks":0,"upload_id":null})"},
      {"last without optional values", serialize_last(l),
       R"({"file":"f","finished_at":"1970-01-01T00:00:00Z","outcome":"failed","session_id":null})"},
      {"last with zero counts", serialize_last(l0),
       R"({"count":0,"file":"f","finished_at":"1970-01-01T00:00:00Z","outcome":"failed",)"
       R"("session_id":null,"songs":0,"tracks":0})"},
      {"problem without retry or action", serialize_problem({"file", "m", std::nullopt, std::nullopt}),
       R"({"action":null,"kind":"file","message":"m","retry_at":null})"},
      {"pairing without optional values", serialize_pairing({"c", "v", "e"}),
       R"({"expires_at":"e","user_code":"c","verification_uri":"v"})"},
      {"update with nothing known", serialize_update({.status = "unknown", .can_self_update = true}),
       R"({"can_self_update":true,"check_ok":true,"checks":0,"error":null,"latest_version":null,)"
       R"("managed_by":null,"managed_reason":null,"min_version":null,"needs_parts":false,)"
       R"("notes":null,"package_manager":null,"server_version":null,"status":"unknown"})"},
      {"session note without items", serialize_session_note(note),
       R"({"key":"k","name":"n","program":"p","state":"found"})"},
      {"link not connected", serialize_link_info(LinkInfo{}),
       R"({"armed":0,"default_tracks":false,"driving":false,"link":"not_connected","managed":false,)"
       R"("old_link":false,"phase":"none","recording":false,"restart_pending":false,"takes":0,"tracks":0})"},
      {"link with an ended notice", serialize_link_info(with_notice),
       R"({"armed":0,"default_tracks":false,"driving":false,"link":"connected","managed":false,)"
       R"("notice":{"kind":"ended","n":2,"saved":true},"old_link":false,"phase":"none",)"
       R"("recording":false,"restart_pending":false,"takes":0,"tracks":0})"},
      {"sound tracks without and with non-finite readings", serialize_sound_info(sound),
       R"({"active":false,"done":0,"phase":"idle","relaying":false,"source":"link","tracks":[)"
       R"({"clip":false,"i":1,"name":"G","state":"silent"},)"
       R"({"clip":true,"i":1,"name":"G","peak_db":null,"rms_db":null,"state":"needs_input"}]})"},
      {"bitwig with nothing to report", serialize_bitwig_info(BitwigInfo{}), R"({"ask_trial":false})"},
      {"bitwig trial without a reminder", serialize_bitwig_info(bw),
       R"({"ask_trial":false,"trial":{"day":3,"days_left":27,"state":"ended"}})"},
      {"setup with nothing detected", serialize_setup(setup),
       R"({"checked":[],"chosen":null,"detected":[],"recipes":[{"detected":false,"id":"x","name":"X",)"
       R"("native_tested":false,"project_folders":[],"steps":[],"tier":"exports_dawproject_untested",)"
       R"("watch_folder_exists":false}],"recipes_origin":"server","recipes_version":"v"})"},
  };
  // EXPECT_EQ doesn't stop the loop, so one run reports every failing row, and the name tells
  // which one it was.
  for (const auto& c : cases) EXPECT_EQ(dump_compact(c.value), c.want) << c.name;

  auto link_line = dump_compact(serialize_link_info(LinkInfo{.notice = rechecked}));
  // The search text pins both ends of the notice: "kind" directly after the opening brace shows
  // that count was left out, and the closing brace directly after n shows that saved was left out.
  EXPECT_NE(link_line.find(R"("notice":{"kind":"rechecked","n":1})"), std::string::npos) << link_line;
}

TEST(RecordLine, WordsOfEveryFixedSet) {
  // A second, hand-written copy of the words. Reordering the enum or the table in records.cpp
  // alone would shift the words against the numbers and fail here. The loop bounds are plain
  // numbers, so a new enumerator needs a new word and a higher bound.
  const char* states[] = {"unpaired", "pairing",   "awaiting_band_confirm", "idle",
                          "detected", "uploading", "verifying",             "ingesting",
                          "waiting_network", "paused", "revoked",           "error"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(state_word(static_cast<RunnerState>(i)), states[i]);
  const char* phases[] = {"settle", "hash", "upload", "verify", "ingest"};
  // Five phases map to four states, since hash and upload both count as uploading; the entries are
  // in the order of UploadPhase, like the words above.
  RunnerState implied[] = {RunnerState::Detected, RunnerState::Uploading, RunnerState::Uploading,
                           RunnerState::Verifying, RunnerState::Ingesting};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(phase_word(static_cast<UploadPhase>(i)), phases[i]);
    EXPECT_EQ(phase_state(static_cast<UploadPhase>(i)), implied[i]);
  }
  const char* tracks[] = {"waiting", "listening", "silent", "needs_input", "quiet",
                          "loud",    "good",      "done",   "skipped"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(sound_track_word(static_cast<SoundTrackState>(i)), tracks[i]);
  // Just the words that the record lines don't reach: "tested" and "bundled" appear in kSetup, and
  // "exports_dawproject_untested" and "server" in the setup row of OptionalFieldRules.
  EXPECT_EQ(tier_word(RecipeTier::Stems), "stems");
  EXPECT_EQ(tier_word(RecipeTier::Mixer), "mixer");
  EXPECT_EQ(origin_word(RecipesOrigin::Cache), "cache");
}

TEST(RecordEquality, NotANumberLevelNeverEqualsItself) {
  SoundInfo a;
  a.tracks = {{1, "G", SoundTrackState::Listening}};
  a.tracks[0].peak_db = std::nanf("");
  // b is an exact copy, yet the two compare unequal, because the comparison goes down to the float
  // and NaN is not equal to itself. Code that compares records to detect a change will therefore
  // see one each time a level is NaN.
  SoundInfo b = a;
  EXPECT_FALSE(a == b);
  // With the same finite peak on both sides the records are equal again, so the NaN was the sole
  // difference.
  b.tracks[0].peak_db = -3.0f;
  a.tracks[0].peak_db = -3.0f;
  EXPECT_TRUE(a == b);
  // Only a has an rms level now. An optional with a value never equals an empty one, so presence
  // alone makes the records differ.
  a.tracks[0].rms_db = -20.0f;
  EXPECT_FALSE(a == b);
}

// ---- events ----

TEST(EventLine, EveryKind) {
  ProgressEvent progress{"a.dawproject", UploadPhase::Upload, 2, 4, 500};
  // The pair shows that a progress event without a measurement writes rate_bps and eta_s as null
  // and does not leave them out, so the set of keys stays the same in both rows.
  ProgressEvent measured = progress;
  measured.rate_bps = 250;
  measured.eta_s = 2;
  // Filled by position: file, tracks, session id, songs, title, practice URL, program, count and
  // message. Short, distinct values make a swapped pair visible in the expected line.
  DoneEvent done_full{"a", 2, "s", 3, "T", "u", "p", 7, "m"};
  SessionNote note{.program = "p", .name = "n", .state = "found", .key = "k"};

  // The rows show two ways to carry a record. Problem, pairing, update and share put its keys
  // beside "t", while session, link, sound, take_key and bitwig nest it under a key of its own and
  // leave that key out when there is no record. A cleared problem shares the "t" of a problem and
  // is told apart by "clear".
  struct Case {
    Event event;
    std::string want;
  } cases[] = {
      {StateEvent{RunnerState::Paused}, R"({"state":"paused","t":"state"})"},
      {progress,
       R"({"bytes_sent":500,"chunk":2,"chunks":4,"eta_s":null,"file":"a.dawproject",)"
       R"("phase":"upload","rate_bps":null,"t":"progress"})"},
      {measured,
       R"({"bytes_sent":500,"chunk":2,"chunks":4,"eta_s":2,"file":"a.dawproject",)"
       R"("phase":"upload","rate_bps":250,"t":"progress"})"},
      {DetectedEvent{"a", 10}, R"({"file":"a","size":10,"t":"detected"})"},
      {DetectedEvent{"a", 10, 0}, R"({"file":"a","size":10,"t":"detected","tracks":0})"},
      {DoneEvent{"a"}, R"({"file":"a","session_id":null,"t":"done"})"},
      {done_full,
       R"({"count":7,"file":"a","message":"m","practice_url":"u","program":"p","session_id":"s",)"
       R"("songs":3,"t":"done","title":"T","tracks":2})"},
      {DuplicateEvent{"a"}, R"({"file":"a","session_id":null,"t":"duplicate"})"},
      {DuplicateEvent{"a", "s", "m"}, R"({"file":"a","message":"m","session_id":"s","t":"duplicate"})"},
      {FailedEvent{"a", "m"}, R"({"file":"a","message":"m","t":"failed"})"},
      {ProblemEvent{{"file", "m", std::nullopt, std::nullopt}},
       R"({"action":null,"kind":"file","message":"m","retry_at":null,"t":"problem"})"},
      {ProblemEvent{full_problem()},
       R"({"action":"retry","kind":"server","message":"Server down","retry_at":"2024-05-01T10:05:00Z","t":"problem"})"},
      {ProblemClearedEvent{}, R"({"clear":true,"t":"problem"})"},
      {PairingEvent{{"c", "v", "e"}}, R"({"expires_at":"e","t":"pairing","user_code":"c","verification_uri":"v"})"},
      {PairingEvent{full_pairing()},
       R"({"band_name":"The Larks","confirm_code":"42","expires_at":"2024-05-01T10:15:00Z",)"
       R"("notice":"Waiting","t":"pairing","user_code":"ABCD-EFGH","verification_uri":"https://band.example/pair"})"},
      {PairedEvent{"B"}, R"({"band_name":"B","t":"paired"})"},
      {RevokedEvent{}, R"({"t":"revoked"})"},
      {PendingJoinsEvent{3}, R"({"count":3,"t":"pending_joins"})"},
      {UpdateEvent{full_update()}, "{" + kUpdateKeys + R"(,"t":"update"})"},
      {ShareEvent{}, R"({"t":"share"})"},
      {ShareEvent{ShareInfo{"u", "x"}}, R"({"t":"share","text":"x","url":"u"})"},
      {ArdourFolderEvent{}, R"({"t":"ardour_folder"})"},
      {ArdourFolderEvent{"/f"}, R"({"folder":"/f","t":"ardour_folder"})"},
      {SetupEvent{}, R"({"chosen":null,"t":"setup"})"},
      {SetupEvent{"bitwig"}, R"({"chosen":"bitwig","t":"setup"})"},
      {SessionEvent{}, R"({"t":"session"})"},
      {SessionEvent{note}, R"({"session":{"key":"k","name":"n","program":"p","state":"found"},"t":"session"})"},
      {SessionEvent{full_session()}, R"({"session":)" + kSession + R"(,"t":"session"})"},
      {LinkEvent{}, R"({"t":"link"})"},
      {LinkEvent{full_link()}, R"({"link":)" + kLink + R"(,"t":"link"})"},
      {SoundEvent{}, R"({"t":"sound"})"},
      {SoundEvent{full_sound()}, R"({"sound":)" + kSound + R"(,"t":"sound"})"},
      {TakeKeyEvent{}, R"({"t":"take_key"})"},
      {TakeKeyEvent{TakeKey{"F9", "xfce"}}, R"({"t":"take_key","take_key":{"how":"xfce","key":"F9"}})"},
      {BitwigEvent{}, R"({"t":"bitwig"})"},
      {BitwigEvent{full_bitwig()}, R"({"bitwig":)" + kBitwig + R"(,"t":"bitwig"})"},
  };
  // Collects the variant index of each row; several rows of one kind count once. An event type
  // added to the variant without a row here makes the set smaller than the variant and fails the
  // check after the loop.
  std::set<std::size_t> kinds;
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.event), c.want) << "kind " << c.event.index();
    kinds.insert(c.event.index());
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<Event>);
  // Pins the number of event kinds, so adding or removing one has to be a deliberate change here
  // too.
  EXPECT_EQ(std::variant_size_v<Event>, 21u);
}

// ---- times ----

TEST(TimestampText, Examples) {
  // The rows sit on the edges of the calendar arithmetic: both sides of the epoch, the last second
  // of a day, the leap day of 2000 (divisible by 400), and 1 March 2100, which directly follows 28
  // February because 2100 has no leap day. Year 1 checks the zero padding and year 10000 that a
  // fifth digit is kept. For 1714557600 the split is day 19844 and second 36000, which gives
  // 10:00:00 on 1 May 2024.
  struct Case {
    std::int64_t s;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1714557600, "2024-05-01T10:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_text(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace lk::status
