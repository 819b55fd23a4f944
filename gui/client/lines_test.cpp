/*
 * Feeds raw runner lines to handle_line and checks four results: the cached snapshot, the
 * published copies, the returned action and the pending reply slots. Most tests hang a Recorder on
 * the LineState, so that each publish goes through the real cell and slot and lands in a vector.
 * Table tests build a new recorder and state for each row, so no row sees what another left
 * behind. The last tests drive publish_snapshot and LineSplitter directly, without handle_line.
 */
#include "gui/client/lines.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "gui/client/line_splitter.hpp"
#include "gui/client/message.hpp"
#include "gui/client/read_records.hpp"

namespace lk::gui {
namespace {

// The window's side as the tests see it: every publish recorded with what the slot then held.
struct Recorder {
  std::shared_ptr<SnapshotSlot> slot = std::make_shared<SnapshotSlot>();
  std::vector<std::optional<Snapshot>> published;
  AppHandleCell cell;
  Recorder() {
    // The refresh reads the slot back at the moment it runs, so a publish that refreshed before
    // storing would record the old value. The callback holds this, so a Recorder must stay where
    // it was built while its cell is in use.
    cell.set(AppHandle{slot, [this] { published.push_back(slot->load()); }});
  }
};

// Builds the expected value through the record reader alone, so it does not depend on the
// handle_line path under test. The "t" key of the line does no harm here, as the record rules skip
// unknown keys.
Snapshot read_snapshot(const std::string& text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v);
  auto s = read_record<Snapshot>(*v);
  EXPECT_TRUE(s) << s.error().to_string();
  return *s;
}

// A snapshot with an upload under way, a session, a setup record and a finished upload.
const char* kBase =
    R"({"t":"snapshot","state":"uploading","paused":false,"device":{"paired":false,"band_name":"Old"},)"
    R"("current":{"file":"a.dawproject","size":100,"phase":"upload","chunk":2,"chunks":4,"bytes_sent":50,)"
    R"("rate_bps":10,"eta_s":5,"upload_id":"u1","tracks":6,"program":"bitwig"},)"
    R"("session":{"name":"Tuesday"},"setup":{"chosen":"reaper"},"problem":{"kind":"k","message":"m"},)"
    R"("share":{"url":"https://s","text":"t"},"ardour_folder":"/a","take_key":{"key":"F9"}})";

// Each row applies its line to kBase and makes the same change by hand on a separately read copy.
// Whole snapshots are compared, so a field that the event should have left alone also fails the
// row if it moves.
TEST(HandleLine, EventsPatchTheCachedSnapshot) {
  struct Row {
    std::string line;
    std::function<void(Snapshot&)> expect;
    // Only the progress rows override this, as the other events all ask for a fresh snapshot.
    LineAction action = LineAction::AskSnapshot;
  };
  // A "done" of file "a" whose counts all read as missing.
  const auto done_without_counts = [](Snapshot& s) {
    // The 6 tracks of the current upload are not carried into a "done" result, so tracks stays
    // none here. The duplicate and failed rows below do take them over.
    s.current.reset();
    s.session.reset();
    s.last = Last{};
    s.last->file = "a";
    s.last->outcome = "done";
  };
  // What a missing member does depends on the event: "paired" without a name keeps "Old", "setup"
  // without a choice clears "reaper", and "state" without a state stores empty text.
  const std::vector<Row> rows = {
      {R"({"t":"state","state":"paused"})", [](Snapshot& s) { s.state = "paused", s.paused = true; }},
      {R"({"t":"state","state":"revoked"})", [](Snapshot& s) { s.state = "revoked"; }},
      {R"({"t":"state"})", [](Snapshot& s) { s.state = ""; }},
      {R"({"t":"progress","file":"b.dawproject","chunk":3})",
       [](Snapshot& s) {
         // Rate and remaining time hold only for the line that brings them, so the old 10 and 5
         // are cleared. Other absent members keep their values, such as the 50 bytes sent and the
         // phase.
         s.current->file = "b.dawproject";
         s.current->chunk = 3u;
         s.current->rate_bps.reset();
         s.current->eta_s.reset();
       },
       LineAction::None},
      {R"({"t":"progress","file":"a","phase":"hash","bytes_sent":60,"rate_bps":1,"eta_s":2})",
       [](Snapshot& s) {
         // The chunk is absent from this line and stays at 2, while all members that are present
         // replace the old ones.
         s.current->file = "a";
         s.current->phase = "hash";
         s.current->bytes_sent = 60u;
         s.current->rate_bps = 1u;
         s.current->eta_s = 2u;
       },
       LineAction::None},
      {R"({"t":"detected","file":"n.dawproject","size":7,"tracks":3})",
       [](Snapshot& s) { s.current = Current{"n.dawproject", 7u, "settle", {}, {}, {}, {}, {}, {}, 3u, {}}; }},
      {R"({"t":"done","file":"a","session_id":"s1","songs":4294967297,"title":"T","tracks":"6","count":2})",
       [](Snapshot& s) {
         // The song count 4294967297 is 2^32 + 1 and keeps its low 32 bits, which gives 1. The
         // track count is text, not a number, so it reads as missing and does not spoil the line.
         s.current.reset();
         s.session.reset();
         s.last = Last{};
         s.last->file = "a";
         s.last->outcome = "done";
         s.last->session_id = "s1";
         s.last->songs = 1u;
         s.last->title = "T";
         s.last->count = 2u;
       }},
      {R"({"t":"done","file":"a","songs":-1})", done_without_counts},
      {R"({"t":"done","file":"a","songs":-0,"tracks":-0,"count":-0})", done_without_counts},
      {R"({"t":"duplicate","file":"a","session_id":"s0","message":"Sent before."})",
       [](Snapshot& s) {
         // A duplicate ends the upload but keeps the session, unlike "done". The 6 tracks come
         // from the current upload, so they have to be taken before that record is dropped.
         s.current.reset();
         s.last = Last{};
         s.last->file = "a";
         s.last->outcome = "duplicate";
         s.last->session_id = "s0";
         s.last->message = "Sent before.";
         s.last->tracks = 6u;
       }},
      {R"({"t":"failed","file":"a","message":7})",
       [](Snapshot& s) {
         // The message is a number and so reads as missing, but the failure itself is still
         // recorded, again with the 6 tracks of the upload it ends.
         s.current.reset();
         s.last = Last{};
         s.last->file = "a";
         s.last->outcome = "failed";
         s.last->tracks = 6u;
       }},
      {R"({"t":"problem","clear":true,"kind":"x","message":"y"})", [](Snapshot& s) { s.problem.reset(); }},
      {R"({"t":"problem","kind":"offline","message":"M","action":"retry"})",
       [](Snapshot& s) { s.problem = Problem{"offline", "M", {}, "retry"}; }},
      {R"({"t":"pairing","user_code":"ABCD"})", [](Snapshot& s) { s.pairing = Pairing{"ABCD", "", {}, {}, {}, {}}; }},
      {R"({"t":"paired","band_name":"The Band"})",
       [](Snapshot& s) { s.device.paired = true, s.device.band_name = "The Band"; }},
      {R"({"t":"paired"})", [](Snapshot& s) { s.device.paired = true; }},
      {R"({"t":"revoked"})", [](Snapshot& s) { s.device.revoked = true, s.state = "revoked"; }},
      {R"({"t":"setup","chosen":"ardour"})", [](Snapshot& s) { s.setup->chosen = "ardour"; }},
      {R"({"t":"setup"})", [](Snapshot& s) { s.setup->chosen.reset(); }},
      {R"({"t":"update","status":"available","checks":3})", [](Snapshot& s) {
         s.update = UpdateInfo{};
         s.update->status = "available";
         s.update->checks = 3;
       }},
      {R"({"t":"share","url":"","text":"x"})", [](Snapshot& s) { s.share.reset(); }},
      {R"({"t":"share","url":"https://n"})", [](Snapshot& s) { s.share = ShareInfo{"https://n", ""}; }},
      {R"({"t":"session","session":null})", [](Snapshot& s) { s.session.reset(); }},
      {R"({"t":"session"})", [](Snapshot& s) { s.session.reset(); }},
      {R"({"t":"session","session":{"name":"Wed","items":[{"key":"k"}]}})", [](Snapshot& s) {
         // The new note replaces the cached one as a whole and is not merged into it. An item that
         // has only a key is accepted, with its other members empty or zero.
         s.session = SessionNote{};
         s.session->name = "Wed";
         s.session->items = {OlderItem{"k", "", "", 0, {}}};
       }},
      {R"({"t":"ardour_folder","folder":""})", [](Snapshot& s) { s.ardour_folder.reset(); }},
      {R"({"t":"ardour_folder","folder":"/b"})", [](Snapshot& s) { s.ardour_folder = "/b"; }},
      {R"({"t":"link","link":{"link":"connected","tracks":2}})", [](Snapshot& s) {
         // The outer "link" key holds the record, and the record has a text member of the same
         // name.
         s.program_link = LinkInfo{};
         s.program_link->link = "connected";
         s.program_link->tracks = 2;
       }},
      {R"({"t":"sound","sound":{"active":true}})", [](Snapshot& s) {
         s.sound_check = SoundInfo{};
         s.sound_check->active = true;
       }},
      {R"({"t":"take_key","take_key":null})", [](Snapshot& s) { s.take_key.reset(); }},
      {R"({"t":"bitwig","bitwig":{"ask_trial":true}})", [](Snapshot& s) {
         s.bitwig = BitwigInfo{};
         s.bitwig->ask_trial = true;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    Recorder rec;
    LineState st;
    st.app = &rec.cell;
    // The base line is itself a publish, so the row's own copy is the second one, at index 1.
    EXPECT_EQ(handle_line(kBase, st), LineAction::None);
    Snapshot want = read_snapshot(kBase);
    row.expect(want);
    EXPECT_EQ(handle_line(row.line, st), row.action);
    ASSERT_TRUE(st.cached);
    EXPECT_TRUE(*st.cached == want);
    ASSERT_EQ(rec.published.size(), 2u);
    // The published copy is checked apart from the cache, since a patch could reach one and miss
    // the other.
    EXPECT_TRUE(rec.published[1] == want);
  }
}

// With no upload to patch, a progress line creates one in phase "upload", whereas "detected"
// starts in "settle".
TEST(HandleLine, ProgressWithoutCurrentStartsAnUpload) {
  Recorder rec;
  LineState st{Snapshot{}, {}, &rec.cell};
  EXPECT_EQ(handle_line(R"({"t":"progress","file":"f"})", st), LineAction::None);
  EXPECT_TRUE(st.cached->current == (Current{"f", {}, "upload", {}, {}, {}, {}, {}, {}, {}, {}}));
}

// There is no setup record to patch and the event does not create one. The unchanged snapshot is
// still published, and the fresh one asked for will bring the record if there is one.
TEST(HandleLine, SetupEventWithoutSetupStillPublishesAndAsks) {
  Recorder rec;
  LineState st{Snapshot{}, {}, &rec.cell};
  EXPECT_EQ(handle_line(R"({"t":"setup","chosen":"x"})", st), LineAction::AskSnapshot);
  EXPECT_FALSE(st.cached->setup);
  EXPECT_EQ(rec.published.size(), 1u);
}

// A snapshot line that the record rules would take (its one unknown key is skipped unread) but
// that holds more values than the reader's budget: the longest line the splitter passes.
std::string snapshot_past_the_budget() {
  // The loop leaves room for the two closing bytes: with exactly 4 bytes left it adds ",0" and
  // then "]}", which ends right on kMaxLineBytes. The splitter would pass such a line, so only the
  // value budget can reject it.
  std::string line = R"({"t":"snapshot","a":[0)";
  while (line.size() + 4 <= kMaxLineBytes) line += ",0";
  return line + "]}";
}

TEST(HandleLine, UnreadableLinesChangeNothing) {
  // The rows cover each stage of reading: JSON syntax, the outer object, the exact and
  // case-sensitive tag, and the strict record rules. Two objects on one line fail as well,
  // although each alone would be a valid event.
  for (const std::string& line : std::vector<std::string>{
           R"(not json)",
           R"([1,2])",
           R"({"state":"idle"})",
           R"({"t":"pending_joins","count":2})",
           R"({"t":"Snapshot"})",
           R"({"t":"snapshot","state":null})",
           R"({"t":"problem","clear":"true"})",
           R"({"t":"session","session":{"items":["k"]}})",
           R"({"t":"progress","chunk":-1})",
           R"({"t":"state"} {"t":"state"})",
           // A minus sign where a count is expected, even on zero.
           R"({"t":"progress","file":"f","bytes_sent":-0})",
           R"({"t":"snapshot","current":{"file":"f","size":100,"bytes_sent":-0}})",
           snapshot_past_the_budget(),
       }) {
    // The trace is cut because the last row is about as long as the splitter's limit.
    SCOPED_TRACE(line.substr(0, 80));
    Recorder rec;
    LineState st;
    st.app = &rec.cell;
    handle_line(kBase, st);
    // This must be a copy, as a reference would change along with the cache and the comparison
    // would prove nothing.
    const Snapshot before = *st.cached;
    EXPECT_EQ(handle_line(line, st), LineAction::None);
    EXPECT_TRUE(*st.cached == before);
    EXPECT_EQ(rec.published.size(), 1u);
  }
}

// Whether to ask depends on the kind of event and not on the cache, so a state event asks even
// though there is nothing to patch.
TEST(HandleLine, EventBeforeFirstSnapshotPublishesNothingButAsks) {
  Recorder rec;
  LineState st;
  st.app = &rec.cell;
  EXPECT_EQ(handle_line(R"({"t":"state","state":"idle"})", st), LineAction::AskSnapshot);
  EXPECT_EQ(handle_line(R"({"t":"progress","file":"f"})", st), LineAction::None);
  EXPECT_EQ(handle_line(R"({"t":"hello","v":1,"runner_version":"9.9.9"})", st), LineAction::None);
  EXPECT_FALSE(st.cached);
  EXPECT_TRUE(rec.published.empty());
}

TEST(HandleLine, RepliesAnswerThePendingCaller) {
  struct Row {
    std::string line;
    std::optional<Reply> outcome;  // none: the caller stays waiting
  };
  // Two layers are needed: an optional that holds an error means the caller got an error reply,
  // while an empty optional means no reply came at all.
  auto err = [](const char* s) { return std::optional<Reply>(std::unexpected(std::string(s))); };
  // A message with text wins over the sentence for the code. Codes are matched exactly, so "Busy"
  // gets the general sentence, and a message that is not text counts as empty.
  const std::vector<Row> rows = {
      {R"({"t":"ok","id":"g1"})", Reply{}},
      {R"({"t":"ok"})", std::nullopt},
      {R"({"t":"ok","id":1})", std::nullopt},
      {R"({"t":"ok","id":"g2"})", std::nullopt},
      {R"({"t":"error","id":"g1","error":"busy","message":""})", err("The runner is busy. Try again in a moment.")},
      {R"({"t":"error","id":"g1","error":"busy","message":"An update is already being installed."})",
       err("An update is already being installed.")},
      {R"({"t":"error","id":"g1","error":"not_paired"})", err("This computer isn't paired yet.")},
      {R"({"t":"error","id":"g1","error":"bad_request"})", err("The runner didn't understand that request.")},
      {R"({"t":"error","id":"g1","error":"unknown_cmd"})", err("This runner is too old for that action.")},
      {R"({"t":"error","id":"g1","error":"config_error"})", err("The runner couldn't save its settings.")},
      {R"({"t":"error","id":"g1","error":"already_paired"})", err("This computer is already paired.")},
      {R"({"t":"error","id":"g1","error":"nothing_to_retry"})", err("There's nothing waiting to be retried.")},
      {R"({"t":"error","id":"g1","error":"Busy"})", err("The runner refused that request.")},
      {R"({"t":"error","id":"g1"})", err("The runner refused that request.")},
      {R"({"t":"error","id":"g1","error":"managed","message":7})", err("The runner refused that request.")},
      {R"({"t":"error","id":"g9","error":"busy"})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    Recorder rec;
    LineState st;
    st.app = &rec.cell;
    auto [tx, rx] = async::oneshot_channel<Reply>();
    // Only "g1" is waiting, so replies for "g2" and "g9" have no caller.
    st.pending.emplace("g1", std::move(tx));
    EXPECT_EQ(handle_line(row.line, st), LineAction::None);
    std::optional<Reply> got;
    // handle_line fills the reply slot before it returns, so one look without waiting is enough.
    const auto state = rx.try_recv(got);
    if (row.outcome) {
      ASSERT_EQ(state, async::OneshotReceiver<Reply>::State::Value);
      EXPECT_EQ(*got, *row.outcome);
      EXPECT_TRUE(st.pending.empty());
    } else {
      // Still pending, with the entry still in the map, shows that a reply for another id did not
      // use up this caller's slot.
      EXPECT_EQ(state, async::OneshotReceiver<Reply>::State::Pending);
      EXPECT_EQ(st.pending.size(), 1u);
    }
    EXPECT_TRUE(rec.published.empty());
  }
}

TEST(PublishSnapshot, EmptyCellStoresNothingAndRunsNoRefresh) {
  AppHandleCell cell;
  publish_snapshot(cell, Snapshot{});  // nothing to reach: no crash, nothing stored
  auto slot = std::make_shared<SnapshotSlot>();
  int refreshes = 0;
  ASSERT_TRUE(cell.set(AppHandle{slot, [&] { ++refreshes; }}));
  // The cell takes a handle once. The refused empty handle must not replace the first, because the
  // publishes below still have to reach the slot.
  EXPECT_FALSE(cell.set(AppHandle{nullptr, nullptr}));
  // The publish made before the cell was filled is dropped, not kept for later delivery.
  EXPECT_FALSE(slot->load());
  EXPECT_EQ(refreshes, 0);
  Snapshot s;
  s.state = "idle";
  publish_snapshot(cell, s);
  EXPECT_TRUE(slot->load() == s);
  // Publishing none empties the slot and still refreshes the view, which makes the second of the
  // two refreshes.
  publish_snapshot(cell, std::nullopt);
  EXPECT_FALSE(slot->load());
  EXPECT_EQ(refreshes, 2);
}

TEST(LineSplitter, CutsLinesAsTheRunnerSendsThem) {
  struct Row {
    std::vector<std::string> reads;
    std::vector<std::string> lines;  // all complete lines, in order
    bool too_long = false;
  };
  constexpr std::size_t kLimit = 64;  // the edges of a small splitter; the real limit below
  const std::string max(kLimit, 'x');
  // One CR before the newline is removed, and empty lines and lines of invalid UTF-8 are skipped.
  // When a read goes past the limit, the whole feed fails: "done" is lost with its own read, while
  // "early" came out of an earlier one.
  const std::vector<Row> rows = {
      {{"a\r\nb\n"}, {"a", "b"}},
      {{"\r\n", "\n"}, {}},
      {{"a\r\r\n"}, {"a\r"}},
      {{"{\"t\":", "\"ok\"", "}\n"}, {"{\"t\":\"ok\"}"}},
      {{"ok\n\xff\xfe\nafter\n"}, {"ok", "after"}},
      {{"partial"}, {}},
      {{max + "\n"}, {max}},
      {{max.substr(0, 10), max.substr(10) + "\n"}, {max}},
      {{max.substr(0, kLimit - 1) + "\r\n"}, {max.substr(0, kLimit - 1)}},
      {{"done\n" + max + "y"}, {}, true},
      {{"early\n", max.substr(1), "yz"}, {"early"}, true},
  };
  for (const auto& row : rows) {
    // A splitter keeps the unfinished line between feeds, so each row needs its own.
    LineSplitter s(kLimit);
    std::vector<std::string> got;
    bool too_long = false;
    for (const auto& r : row.reads) {
      auto lines = s.feed(r);
      if (!lines) {
        too_long = true;
        break;
      }
      got.insert(got.end(), lines->begin(), lines->end());
    }
    EXPECT_EQ(too_long, row.too_long);
    EXPECT_EQ(got, row.lines);
  }
}

TEST(LineSplitter, TheWindowsLimitHoldsTheLargestSnapshots) {
  LineSplitter s;
  const std::string line(kMaxLineBytes, 'x');
  auto lines = s.feed(std::string(65537, 'y') + "\n");
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 1u);
  lines = s.feed(line + "\n");
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->at(0).size(), kMaxLineBytes);
  // Exactly the limit without a newline is still accepted, as the newline may come next. One more
  // byte cannot belong to a valid line, so the next feed fails without waiting for the end.
  EXPECT_TRUE(s.feed(line));
  EXPECT_FALSE(s.feed("x"));
}

}  // namespace
}  // namespace lk::gui
