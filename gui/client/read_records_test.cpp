/*
 * Checks the record reader with tables of JSON texts, each paired with the record it should give
 * or with nothing when the read must fail. check_table parses a text, runs read_record on it and
 * compares the whole result, so a field filled by mistake fails a row just as a missing one does.
 * Expected records are mostly built by starting from defaults and changing the fields named in the
 * JSON. The last test stands apart and checks that a copied snapshot shares no nested data with
 * its source.
 */
#include "gui/client/read_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lk::gui {
namespace {

template <class R>
struct Row {
  std::string json;
  std::optional<R> want;  // none: the read fails
};

// An ASSERT leaves only this function, so the rows after it are skipped while the calling test
// goes on to its next table.
template <class R>
void check_table(const std::vector<Row<R>>& rows) {
  for (const auto& row : rows) {
    // Puts the JSON text into a failure message, since rows have no names of their own.
    SCOPED_TRACE(row.json);
    // The text must parse even in rows that expect a failure; otherwise a typo in the JSON would
    // pass as a correct refusal. This also pins a repeated key to being refused by the record
    // reader and not by the parser.
    auto v = json::parse_strict(row.json);
    ASSERT_TRUE(v) << v.error().to_string();
    auto got = read_record<R>(*v);
    if (!row.want) {
      EXPECT_FALSE(got) << "read although it should fail";
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      // Compares complete records with their own equality, so defaults of fields the row does not
      // mention are checked too.
      EXPECT_TRUE(*got == *row.want);
    }
  }
}

// Lets an expected value state just what differs from a default record, so adding a defaulted
// field to a struct does not disturb these rows.
template <class R>
R with(auto f) {
  R r{};
  f(r);
  return r;
}

// The largest 64-bit unsigned value, 2^64 - 1. It would lose its last digits if the number passed
// through a double.
constexpr std::uint64_t kU64Max = 18446744073709551615ull;

// Covers skipped keys, null against optional and plain fields, and numeric limits. "Paused" with a
// capital is an unknown key, so its string value does no harm, while "paused" with a string fails.
// For the 32-bit `chunk`, 4294967295 is the last value that fits and 4294967296 the first that
// does not.
TEST(ReadRecords, Snapshot) {
  check_table<Snapshot>({
      {R"({})", Snapshot{}},
      {R"({"t":"snapshot"})", Snapshot{}},
      {R"({"t":"snapshot","v":{"a":[1,{"b":null}]},"odd":[[]],"Paused":"x"})", Snapshot{}},
      {R"({"current":null,"last":null,"problem":null,"pairing":null,"setup":null,"session":null,)"
       R"("program_link":null,"sound_check":null,"take_key":null,"bitwig":null,"ardour_folder":null})",
       Snapshot{}},
      {R"({"device":null})", std::nullopt},
      {R"({"watch":null})", std::nullopt},
      {R"({"state":null})", std::nullopt},
      {R"({"paused":"true"})", std::nullopt},
      {R"({"current":{"chunk":-1}})", std::nullopt},
      {R"({"current":{"chunk":4294967296}})", std::nullopt},
      {R"({"current":{"chunk":2.0}})", std::nullopt},
      {R"({"current":{"size":1.5}})", std::nullopt},
      {R"({"current":{"size":"12"}})", std::nullopt},
      {R"({"update":{"checks":null}})", std::nullopt},
      {R"({"current":{"chunk":4294967295,"size":18446744073709551615}})", with<Snapshot>([](Snapshot& s) {
         // The optional has to hold a Current before its fields can be set through the arrow.
         s.current = Current{};
         s.current->chunk = 4294967295u;
         s.current->size = kU64Max;
       })},
      {R"({"watch":[["/a","stems"],["/b"],{"path":"/c","kind":"dawproject","x":1}],"paused":true,"state":"idle"})",
       with<Snapshot>([](Snapshot& s) {
         // One list mixes the forms: a full array, a short array that leaves `kind` empty, and an
         // object with an unknown key.
         s.watch = {{"/a", "stems"}, {"/b", ""}, {"/c", "dawproject"}};
         s.paused = true;
         s.state = "idle";
       })},
      {R"({"watch":[["/a","stems","extra"]]})", std::nullopt},
      {R"({"watch":[{"path":"/a"},{"path":"/b"},{"path":3}]})", std::nullopt},
      {R"({"device":{"name":"Rehearsal PC","paired":true,"band_name":null,"key_fingerprint":"ab"}})",
       with<Snapshot>([](Snapshot& s) {
         s.device.name = "Rehearsal PC";
         s.device.paired = true;
         s.device.key_fingerprint = "ab";
       })},
      // A key given twice is refused rather than guessed at.
      {R"({"state":"idle","state":"paused"})", std::nullopt},
  });
}

// The array rows step from a partly filled record to exactly eleven elements and then to twelve,
// which is one more than Current has fields.
TEST(ReadRecords, CurrentAndLast) {
  check_table<Current>({
      {R"({})", Current{}},
      {R"(["f.dawproject",10,"hash"])", with<Current>([](Current& c) {
         c.file = "f.dawproject";
         c.size = 10;
         c.phase = "hash";
       })},
      {R"(["f",1,"p",1,2,3,4,5,"u",6,"x"])", with<Current>([](Current& c) {
         // Aggregate initialisation follows the declaration order of the struct, so this row also
         // checks that the table lists the fields in that same order.
         c = {"f", 1, "p", 1, 2, 3, 4, 5, "u", 6, "x"};
       })},
      {R"(["f",1,"p",1,2,3,4,5,"u",6,"x","one too many"])", std::nullopt},
      {R"({"bytes_sent":-1})", std::nullopt},
      {R"({"eta_s":null,"tracks":null})", Current{}},
  });
  check_table<Last>({
      {R"({"file":"a","songs":4294967295,"outcome":"done"})", with<Last>([](Last& l) {
         l.file = "a";
         l.songs = 4294967295u;
         l.outcome = "done";
       })},
      {R"({"songs":4294967296})", std::nullopt},
      {R"({"finished_at":null})", Last{}},
      {R"({"finished_at":7})", std::nullopt},
  });
}

// Several texts carry a "t" key, which has no row in these tables and is passed over.
TEST(ReadRecords, ProblemPairingUpdateShareProgress) {
  check_table<ProblemEv>({
      {R"({"t":"problem","kind":"offline","message":"M"})", ProblemEv{"offline", "M", {}, {}}},
      {R"({"kind":"k","message":"m","retry_at":"2026-01-01T00:00:00Z","action":"retry"})",
       ProblemEv{"k", "m", "2026-01-01T00:00:00Z", "retry"}},
      {R"({"message":null})", std::nullopt},
  });
  check_table<Pairing>({
      {R"({"t":"pairing","user_code":"ABCD","verification_uri":"https://x/d","notice":null})",
       Pairing{"ABCD", "https://x/d", {}, {}, {}, {}}},
      {R"({"user_code":1})", std::nullopt},
  });
  check_table<UpdateInfo>({
      {R"({})", UpdateInfo{}},
      {R"({"t":"update","status":"current","checks":18446744073709551615,"check_ok":true})",
       with<UpdateInfo>([](UpdateInfo& u) {
         u.status = "current";
         u.checks = kU64Max;
         u.check_ok = true;
       })},
      {R"({"checks":null})", std::nullopt},
      {R"({"checks":-1})", std::nullopt},
      {R"({"can_self_update":null})", std::nullopt},
  });
  check_table<ShareInfo>({{R"(["u"])", ShareInfo{"u", ""}}, {R"(["u","t","x"])", std::nullopt}});
  check_table<ProgressEv>({
      {R"({"t":"progress","file":"a.dawproject"})", ProgressEv{"a.dawproject", {}, {}, {}, {}, {}, {}}},
      {R"({"file":"a","phase":"upload","chunk":1,"chunks":2,"bytes_sent":3,"rate_bps":4,"eta_s":5})",
       ProgressEv{"a", "upload", 1, 2, 3, 4, 5}},
      {R"({"chunk":"1"})", std::nullopt},
  });
}

// Failures placed deep in lists, such as a third step with a numeric `text`, must fail the whole
// setup even though the steps before it are good.
TEST(ReadRecords, Setup) {
  const SetupStep step{"Open the export dialog", std::nullopt, false};
  // The gui:: prefix is needed because a TEST body is a member of a class derived from
  // testing::Test, which has a member called Setup that would hide the record.
  check_table<gui::Setup>({
      {R"({})", gui::Setup{}},
      {R"({"chosen":null,"recipes_version":3,"recipes_origin":{"x":[1]}})", gui::Setup{}},
      {R"({"chosen":7})", std::nullopt},
      {R"({"recipes":[]})", gui::Setup{}},
      {R"({"recipes":["reaper"]})", std::nullopt},
      {R"({"detected":[{"id":"a","evidence":"one"}]})", std::nullopt},
      {R"({"detected":[{"id":"b"},{"id":"a","evidence":["e"]}],"checked":["c"],"chosen":"a"})",
       gui::Setup{{{"b", "", {}, {}}, {"a", "", {"e"}, {}}}, {"c"}, "a", {}}},
      {R"({"recipes":[{"id":"r","steps":[{"text":"Open the export dialog"}],"watch_folder":null,)"
       R"("native_steps":[["Open the export dialog",null,true]]}]})",
       with<gui::Setup>([&](gui::Setup& s) {
         // The same step text arrives once as an object and once as an array. The array passes
         // null for `source` to reach `generic`, so the two expected steps differ only in that
         // flag.
         SetupRecipe r;
         r.id = "r";
         r.steps = {step};
         r.native_steps = {SetupStep{"Open the export dialog", std::nullopt, true}};
         s.recipes = {r};
       })},
      {R"({"recipes":[{"watch_folder_exists":null}]})", std::nullopt},
      {R"({"recipes":[{"steps":[["t",null,true,"four"]]}]})", std::nullopt},
      {R"({"recipes":[{"steps":[{"text":"a"},{"text":"b"},{"text":1}]}]})", std::nullopt},
  });
}

// Signed and unsigned limits meet here: `send_at` takes -5 but `seconds` refuses -1, and `tracks`
// refuses 2.0 because its text has a fraction.
TEST(ReadRecords, SessionAndLink) {
  check_table<SessionNote>({
      {R"({})", SessionNote{}},
      {R"({"send_at":null,"items":[{"seconds":null}]})", with<SessionNote>([](SessionNote& s) { s.items = {OlderItem{}}; })},
      {R"({"items":[{"saved_at":null}]})", std::nullopt},
      {R"({"items":[{"seconds":-1}]})", std::nullopt},
      {R"({"items":["k"]})", std::nullopt},
      {R"({"send_at":-5,"items":[{"key":"k","saved_at":-9223372036854775808}]})",
       with<SessionNote>([](SessionNote& s) {
         s.send_at = -5;
         // INT64_MIN is the lowest value that fits `saved_at`. The next row goes one past the
         // upper end, as 9223372036854775808 is 2^63.
         s.items = {OlderItem{"k", "", "", INT64_MIN, std::nullopt}};
       })},
      {R"({"send_at":9223372036854775808})", std::nullopt},
  });
  check_table<LinkInfo>({
      {R"({})", LinkInfo{}},
      {R"({"old_link":{"x":1},"restart_pending":"y","default_tracks":[1],"guide":null})", LinkInfo{}},
      {R"({"tracks":4294967295})", with<LinkInfo>([](LinkInfo& l) { l.tracks = 4294967295u; })},
      {R"({"tracks":4294967296})", std::nullopt},
      {R"({"tracks":-1})", std::nullopt},
      {R"({"tracks":2.0})", std::nullopt},
      {R"({"notice":null,"trouble":null})", LinkInfo{}},
      {R"({"notice":{"kind":"saved"}})", with<LinkInfo>([](LinkInfo& l) { l.notice = LinkNotice{"saved", 0, {}, {}}; })},
      {R"({"notice":{"n":null}})", std::nullopt},
      {R"({"trouble":["no_inputs","Arm a track."]})",
       with<LinkInfo>([](LinkInfo& l) { l.trouble = LinkTrouble{"no_inputs", "Arm a track."}; })},
      {R"({"trouble":["a","b","c"]})", std::nullopt},
      {R"({"trouble":"a"})", std::nullopt},
  });
}

// Separates values that are easily confused: `current` as 0 is a present value and differs from
// null, and an empty `instruction` object differs from no instruction.
TEST(ReadRecords, SoundBitwigTakeKey) {
  check_table<SoundInfo>({
      {R"({})", SoundInfo{}},
      {R"({"source":"pw","take_key":{"key":"F9"},"Active":true})", SoundInfo{}},
      {R"({"current":null,"why":null,"instruction":null})", SoundInfo{}},
      {R"({"current":0})", with<SoundInfo>([](SoundInfo& s) { s.current = 0u; })},
      {R"({"tracks":null})", std::nullopt},
      {R"({"tracks":[]})", SoundInfo{}},
      {R"({"tracks":[null]})", std::nullopt},
      {R"({"tracks":[3]})", std::nullopt},
      {R"({"tracks":["a"]})", std::nullopt},
      {R"({"tracks":[{"i":4294967295,"name":"Bass","input":2,"peak_db":-3.5}]})",
       with<SoundInfo>([](SoundInfo& s) { s.tracks = {SoundTrack{4294967295u, "Bass", ""}}; })},
      {R"({"tracks":[{"i":4294967296}]})", std::nullopt},
      {R"({"instruction":{}})", with<SoundInfo>([](SoundInfo& s) { s.instruction = SoundInstruction{}; })},
      {R"({"instruction":{"kind":null}})", std::nullopt},
      {R"({"done":-1})", std::nullopt},
      {R"({"done":2.0})", std::nullopt},
      {R"({"done":18446744073709551615,"template":"t.bwproject"})", with<SoundInfo>([](SoundInfo& s) {
         s.done = kU64Max;
         s.template_ = "t.bwproject";
       })},
      {R"([true,"checking"])", with<SoundInfo>([](SoundInfo& s) {
         // Two elements fill the first two fields and the other eleven stay at their defaults. The
         // next row supplies fourteen for thirteen fields and must fail.
         s.active = true;
         s.phase = "checking";
       })},
      {R"([true,"checking",null,[],0,null,null,null,null,null,null,null,false,"fourteenth"])", std::nullopt},
      {R"("active")", std::nullopt},
      {R"(3)", std::nullopt},
      {R"(null)", std::nullopt},
  });
  check_table<BitwigInfo>({
      {R"({})", BitwigInfo{}},
      {R"({"toast":{"any":1}})", BitwigInfo{}},
      {R"({"ask_trial":null})", std::nullopt},
      {R"({"waiting":null})", std::nullopt},
      {R"({"waiting":["a",null]})", std::nullopt},
      {R"({"unsent_more":0})", with<BitwigInfo>([](BitwigInfo& b) { b.unsent_more = 0u; })},
      {R"({"unsent_more":null})", BitwigInfo{}},
      {R"({"rename_failed":{"n":1,"project":"p","why":null}})", std::nullopt},
      {R"({"rename_failed":{"n":1,"project":"p","why":"locked"},"export":{"n":2,"kind":"stems","name":"x"}})",
       with<BitwigInfo>([](BitwigInfo& b) {
         // `why` is optional in some records but not in BwRenameFailed, where the row before this
         // one expects null to fail.
         b.rename_failed = BwRenameFailed{1, "p", "locked"};
         b.export_ = BwExport{2, "stems", "x"};
       })},
      {R"({"trial":[3,27,"trial",null],"renamed":null})",
       with<BitwigInfo>([](BitwigInfo& b) { b.trial = BwTrial{3, 27, "trial", std::nullopt}; })},
      {R"("x")", std::nullopt},
  });
  check_table<TakeKey>({
      {R"({"how":"xfce"})", TakeKey{"", "xfce"}},
      {R"(["F9","xfce"])", TakeKey{"F9", "xfce"}},
      {R"(["F9","xfce",1])", std::nullopt},
      {R"(9)", std::nullopt},
  });
}

// Guards against a record type whose copy would share lists or nested records with the original.
TEST(ReadRecords, CopiesAreDeep) {
  auto v = json::parse_strict(R"({"setup":{"recipes":[{"id":"r","steps":[{"text":"a"}]}]},"watch":[["/p"]]})");
  ASSERT_TRUE(v);
  auto s = read_record<Snapshot>(*v);
  ASSERT_TRUE(s);
  // Taken before the changes below, so a shared step or watch entry would show up as "changed" in
  // the copy.
  Snapshot copy = *s;
  s->setup->recipes[0].steps[0].text = "changed";
  s->watch[0].path = "changed";
  EXPECT_EQ(copy.setup->recipes[0].steps[0].text, "a");
  EXPECT_EQ(copy.watch[0].path, "/p");
}

}  // namespace
}  // namespace lk::gui
