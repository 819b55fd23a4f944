/*
 * Reads and writes the care's JSON state. parse_care_file runs read_file_record, which checks the
 * top-level object and hands the waiting entries to read_saved; an error in either gives no record
 * at all, so callers never see a half-read one. dump_care_file builds the text by hand in a fixed
 * layout.
 */
#include "runner/proglink/care_file.hpp"

#include <fmt/format.h>

#include "common/error/error.hpp"
#include "common/json/json.hpp"

namespace lk::proglink {
namespace {

// The entry, or none when it is well-formed but its date is not a date label.
Result<std::optional<Saved>> read_saved(const json::Value& v) {
  if (v.kind != json::Value::Kind::Object) return fail("a waiting entry is not an object");
  LK_TRY(r, json::Record::open(v, "Saved", {"project", "date", "band", "since"}));
  LK_TRY(project, r.required_text("project"));
  LK_TRY(date, r.required_text("date"));
  LK_TRY(band, r.required_text("band"));
  const json::Value* since = r.get("since");
  if (!since) return fail("missing field `since`");
  LK_TRY(since_value, json::as_i64(*since, "since"));
  // Tested last, after the field types, so a wrong type still fails the whole file while a bad
  // date label drops this entry alone.
  if (!is_date_label(date)) return std::nullopt;
  return Saved{std::move(project), std::move(date), std::move(band), since_value};
}

Result<CareFile> read_file_record(std::string_view text) {
  LK_TRY(v, json::parse_strict(text));
  if (v.kind != json::Value::Kind::Object) return fail("bitwig.json is not an object");
  LK_TRY(r, json::Record::open(v, "Waiting", {"first_start", "on_trial", "reminded", "waiting"}));
  CareFile out;
  LK_TRY(first_start, r.opt_i64("first_start"));
  LK_TRY(on_trial, r.opt_bool("on_trial"));
  out.first_start = first_start;
  out.on_trial = on_trial;
  const json::Value* reminded = r.get("reminded");
  // Unlike the two optional fields, a missing or null array is an error.
  if (!reminded || reminded->kind != json::Value::Kind::Array) return fail("`reminded` is not an array");
  for (const json::Value& day : reminded->items) {
    LK_TRY(d, json::as_u32(day, "reminded"));
    out.reminded.push_back(d);
  }
  const json::Value* waiting = r.get("waiting");
  if (!waiting || waiting->kind != json::Value::Kind::Array) return fail("`waiting` is not an array");
  for (const json::Value& item : waiting->items) {
    LK_TRY(saved, read_saved(item));
    if (saved) out.waiting.push_back(std::move(*saved));
  }
  return out;
}

}  // namespace

bool is_date_label(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Positions 4 and 7 must hold a dash and the rest ASCII digits. Only the shape is tested, so
    // 2023-99-99 passes while 2023-1-005 fails.
    if (i == 4 || i == 7 ? c != '-' : (c < '0' || c > '9')) return false;
  }
  return true;
}

std::optional<CareFile> parse_care_file(std::string_view text) {
  auto r = read_file_record(text);
  // The error text is dropped here; the caller learns only that there is no usable record.
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string dump_care_file(const CareFile& f) {
  std::string out = "{\n";
  out += "  \"first_start\": ";
  out += f.first_start ? std::to_string(*f.first_start) : "null";
  out += ",\n  \"on_trial\": ";
  out += f.on_trial ? (*f.on_trial ? "true" : "false") : "null";
  out += ",\n  \"reminded\": ";
  if (f.reminded.empty()) {
    out += "[]";
  } else {
    out += "[";
    // The comma goes before each element but the first, so 23 and 28 print as "[", "23,", "28" and
    // "]" on four lines.
    for (std::size_t i = 0; i < f.reminded.size(); ++i) out += fmt::format("{}\n    {}", i ? "," : "", f.reminded[i]);
    out += "\n  ]";
  }
  out += ",\n  \"waiting\": ";
  if (f.waiting.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < f.waiting.size(); ++i) {
      const Saved& s = f.waiting[i];
      // Doubled braces print single ones. The three texts go through json::quote, since names may
      // hold quotes or backslashes.
      out += fmt::format(
          "{}\n    {{\n      \"project\": {},\n      \"date\": {},\n      \"band\": {},\n      \"since\": {}\n    }}",
          i ? "," : "", json::quote(s.project), json::quote(s.date), json::quote(s.band), s.since);
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

}  // namespace lk::proglink
