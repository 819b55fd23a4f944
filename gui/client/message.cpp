/*
 * Turns one line of text into a typed message, or none. The line is parsed, its tag picks the
 * branch, and the branch reads members in one of two ways. Small events use the lenient readers,
 * where a wrong type counts as missing, while records go through read_record, where one bad member
 * rejects the whole line. No state is kept between calls.
 */
#include "gui/client/message.hpp"

#include "gui/client/read_records.hpp"

namespace lk::gui {

namespace {

// The cast reduces modulo 2^32, so 4294967297 becomes 1 and 4294967296 becomes 0, not missing.
std::optional<std::uint32_t> count32(const json::Value& o, std::string_view key) {
  auto n = count_member(o, key);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);  // the low 32 bits
}

// Missing, of another type and empty all look the same afterwards. Use text_member where the
// difference matters.
std::string text_or_empty(const json::Value& o, std::string_view key) { return text_member(o, key).value_or(""); }

// A record nested under its own key: none when missing or not an object; a failed read makes
// the whole line unreadable (the outer optional empty).
template <class R>
std::optional<std::optional<R>> nested(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  // This returns a filled outer optional around an empty inner one. A plain nullopt would reject
  // the line, and "session":null could then no longer clear the session.
  if (!v || v->kind != json::Value::Kind::Object) return std::optional<R>();
  auto r = read_record<R>(*v);
  if (!r) return std::nullopt;
  return std::optional<R>(std::move(*r));
}

template <class Event, class R>
std::optional<RunnerMessage> nested_event(const json::Value& o, std::string_view key) {
  auto r = nested<R>(o, key);
  if (!r) return std::nullopt;
  // The inner optional is passed on even when empty, since an event without its record is a valid
  // message.
  return RunnerMessage(Event{std::move(*r)});
}

template <class Event, class R>
std::optional<RunnerMessage> whole_line(const json::Value& o) {
  // The record is read from the same object that holds "t", which works because the record rules
  // skip unknown keys.
  auto r = read_record<R>(o);
  if (!r) return std::nullopt;
  return RunnerMessage(Event{std::move(*r)});
}

std::optional<RunnerMessage> read_problem(const json::Value& o) {
  msg::ProblemEvent e;
  if (const json::Value* c = o.find("clear")) {
    // Stricter than the lenient readers: "clear":"true" rejects the line instead of counting as
    // false. A missing key leaves the default, false.
    if (c->kind != json::Value::Kind::Bool) return std::nullopt;
    e.clear = c->boolean;
  }
  // Read even when clear is set, so a malformed record also rejects a line that only wants to
  // clear.
  auto p = read_record<ProblemEv>(o);
  if (!p) return std::nullopt;
  e.problem = std::move(*p);
  return RunnerMessage(std::move(e));
}

}  // namespace

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || v->kind != json::Value::Kind::String) return std::nullopt;
  // Returns a copy, so the text outlives the parsed value, which is destroyed when read_message
  // returns.
  return v->string;
}

std::optional<std::uint64_t> count_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // Negative numbers and text have another kind and read as missing; so does -0, which the tests
  // pin down.
  if (!v || v->kind != json::Value::Kind::Unsigned) return std::nullopt;
  return v->unsigned_number;
}

std::optional<RunnerMessage> read_message(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed || parsed->kind != json::Value::Kind::Object) return std::nullopt;
  const json::Value& o = *parsed;
  // A missing tag, or one that is not text, becomes empty, matches no branch and ends at the final
  // nullopt.
  const std::string tag = text_or_empty(o, "t");

  if (tag == "ok") return msg::Ok{text_member(o, "id")};
  if (tag == "error") return msg::Error{text_member(o, "id"), text_or_empty(o, "error"), text_or_empty(o, "message")};
  if (tag == "hello") return msg::Hello{count_member(o, "v"), text_member(o, "runner_version")};
  if (tag == "snapshot") return whole_line<msg::SnapshotLine, Snapshot>(o);
  if (tag == "state") return msg::State{text_or_empty(o, "state")};
  if (tag == "progress") return whole_line<msg::Progress, ProgressEv>(o);
  if (tag == "detected") return msg::Detected{text_or_empty(o, "file"), count_member(o, "size"), count32(o, "tracks")};
  if (tag == "done")
    return msg::Done{text_or_empty(o, "file"), text_member(o, "session_id"), count32(o, "songs"),
                     text_member(o, "title"),  text_member(o, "practice_url"), count32(o, "tracks"),
                     text_member(o, "program"), count32(o, "count"),      text_member(o, "message")};
  if (tag == "duplicate")
    return msg::Duplicate{text_or_empty(o, "file"), text_member(o, "session_id"), text_member(o, "message")};
  if (tag == "failed") return msg::Failed{text_or_empty(o, "file"), text_member(o, "message")};
  if (tag == "problem") return read_problem(o);
  if (tag == "pairing") return whole_line<msg::PairingEvent, Pairing>(o);
  if (tag == "paired") return msg::Paired{text_member(o, "band_name")};
  if (tag == "revoked") return msg::Revoked{};
  if (tag == "setup") return msg::SetupEvent{text_member(o, "chosen")};
  if (tag == "update") return whole_line<msg::Update, UpdateInfo>(o);
  if (tag == "share") {
    auto url = text_member(o, "url");
    // A share without an address is a message to remove the share, and any text sent with it is
    // dropped.
    if (!url || url->empty()) return msg::Share{};
    return msg::Share{ShareInfo{std::move(*url), text_or_empty(o, "text")}};
  }
  if (tag == "session") return nested_event<msg::Session, SessionNote>(o, "session");
  if (tag == "ardour_folder") {
    auto folder = text_member(o, "folder");
    // Empty text and a missing member are made the same here, so the receiver has one case for "no
    // folder".
    if (folder && folder->empty()) folder.reset();
    return msg::ArdourFolder{std::move(folder)};
  }
  if (tag == "link") return nested_event<msg::Link, LinkInfo>(o, "link");
  if (tag == "sound") return nested_event<msg::Sound, SoundInfo>(o, "sound");
  if (tag == "take_key") return nested_event<msg::TakeKeyEvent, TakeKey>(o, "take_key");
  if (tag == "bitwig") return nested_event<msg::Bitwig, BitwigInfo>(o, "bitwig");
  return std::nullopt;
}

}  // namespace lk::gui
