/*
 * Feeds JSON text through the strict parser into the status formatters and compares the exact
 * result. The tests are tables of input and expected text, and each failure prints its input, so a
 * new case needs only a new row. Many rows hold wrong types on purpose, to pin the fallback for
 * each member.
 */
#include "runner/cli/status_text.hpp"

#include <gtest/gtest.h>

#include "common/json/json.hpp"

namespace lk::cli {
namespace {

// The value as the watch client reads a line: with the strict reader.
json::Value parse(std::string_view text) {
  auto v = json::parse_strict(text);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. Bad
  // test input is reported, and the test goes on with a default value.
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value{};
}

TEST(StatusText, Rates) {
  // The rows surround the change of unit at 1,000,000 and cover rounding: 2.56 goes up to 2.6, the
  // exact tie 1.25 goes to 1.2, and 999 is cut to 0. The largest 64-bit value shows that big rates
  // do not overflow.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {999'999, " 999 KB/s"}, {999, " 0 KB/s"},         {1'000'000, " 1.0 MB/s"}, {2'560'000, " 2.6 MB/s"},
      {1'250'000, " 1.2 MB/s"}, {1'350'000, " 1.4 MB/s"}, {0, " 0 KB/s"},
      {18'446'744'073'709'551'615ull, " 18446744073709.6 MB/s"},
  };
  for (const auto& [bps, want] : cases) EXPECT_EQ(format_rate(bps), want) << bps;
}

TEST(StatusText, FieldText) {
  // "d" appears twice to pin that the last value counts, and "e" shows that an empty string is
  // real text and does not become "?".
  const json::Value o = parse(R"({"a":"x","e":"","n":null,"i":3,"d":1,"d":"last"})");
  EXPECT_EQ(field_text(o, "a"), "x");
  EXPECT_EQ(field_text(o, "e"), "");
  EXPECT_EQ(field_text(o, "n"), "?");
  EXPECT_EQ(field_text(o, "i"), "?");
  EXPECT_EQ(field_text(o, "missing"), "?");
  EXPECT_EQ(field_text(o, "d"), "last");
  // An array has no members, so the lookup must give the fallback instead of failing.
  EXPECT_EQ(field_text(parse("[]"), "a"), "?");
}

TEST(StatusText, Summaries) {
  // The first row has each part of a running upload, with 1,520,000 shown as 1.5 MB/s. The next
  // rows go from null sections to a state of the wrong type and values that are no object. Later
  // ones drop bad numbers piece by piece, prefer the confirm code over the user code, ignore a
  // message that is no string, and do not take "paused":1 as paused.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"t":"snapshot","state":"uploading","current":{"file":"Tuesday.dawproject","chunk":3,"chunks":10,
          "rate_bps":1520000,"eta_s":42},"problem":null,"pairing":null,"paused":false})",
       "state: uploading - Tuesday.dawproject 3/10 1.5 MB/s, 42 s left"},
      {R"({"state":"idle","current":null})", "state: idle"},
      {R"({"state":7})", "state: unknown"},
      {R"([1,2])", "state: unknown"},
      {R"("idle")", "state: unknown"},
      {R"({"state":"uploading","current":{"chunk":0,"chunks":0}})", "state: uploading - ?"},
      {R"({"state":"uploading","current":{"file":"a","chunk":1,"chunks":-2,"rate_bps":2.0,"eta_s":"5"}})",
       "state: uploading - a"},
      {R"({"state":"s","problem":{"message":"No network"},"pairing":{"confirm_code":"AB","user_code":"CD",
          "verification_uri":"https://x/d"},"paused":true})",
       "state: s | problem: No network | confirm code AB at https://x/d | paused"},
      {R"({"state":"s","problem":{"message":1},"pairing":{"user_code":"CD"}})", "state: s | pairing code CD at ?"},
      {R"({"state":"s","pairing":{"verification_uri":"u"},"paused":1})", "state: s"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(format_status_summary(parse(in)), want) << in;
}

TEST(StatusText, Events) {
  // Rows with the same "t" follow the branches in `format_status_event`: for "pairing", the band
  // name beats the confirm code, which beats the user code. For "done", 0 songs is shown but 2.0
  // and -1 are not. An empty file name stays empty, hence the two spaces in "failed:  - m". The
  // rows ending in no value cover types without a line, a "t" in the wrong case, of the wrong type
  // or missing, and an array.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"t":"state","state":"idle"})", "state: idle"},
      {R"({"t":"state"})", "state: ?"},
      {R"({"t":"progress","file":"a","chunk":2,"chunks":5,"rate_bps":999})", "a 2/5 0 KB/s"},
      {R"({"t":"progress","file":"a","chunk":0,"chunks":0})", "a 0/0"},
      {R"({"t":"progress"})", "? 0/0"},
      {R"({"t":"detected","file":"x.dawproject"})", "found x.dawproject"},
      {R"({"t":"done","file":"a","songs":0,"practice_url":"https://p"})", "done: a (0 songs) https://p"},
      {R"({"t":"done","file":"a","songs":2.0})", "done: a"},
      {R"({"t":"done","file":"a","songs":-1,"practice_url":3})", "done: a"},
      {R"({"t":"duplicate","file":"a"})", "already uploaded: a"},
      {R"({"t":"failed","file":"","message":"m"})", "failed:  - m"},
      {R"({"t":"problem","clear":true,"message":"m"})", "problem cleared"},
      {R"({"t":"problem","clear":false})", "problem: ?"},
      {R"({"t":"pairing","band_name":"B","confirm_code":"C"})", "approved for B; confirm the band"},
      {R"({"t":"pairing","confirm_code":"C","verification_uri":"u"})", "confirm code C at u"},
      {R"({"t":"pairing","user_code":"U"})", "pairing code U at ?"},
      {R"({"t":"paired","band_name":"B"})", "paired to B"},
      {R"({"t":"revoked"})", "this computer was removed from the band"},
      {R"({"t":"session","session":{"program":"Ardour","name":"Mon","state":"found"}})", "Ardour session Mon: found"},
      {R"({"t":"session","session":{"program":"Ardour"}})", "no saved session waiting"},
      {R"({"t":"session","session":null})", "no saved session waiting"},
      {R"({"t":"pending_joins","count":3})", "people waiting to join: 3"},
      {R"({"t":"pending_joins","count":"3"})", "people waiting to join: 0"},
      {R"({"t":"update"})", std::nullopt},
      {R"({"t":"take_key"})", std::nullopt},
      {R"({"t":"ok"})", std::nullopt},
      {R"({"t":"State","state":"x"})", std::nullopt},
      {R"({"t":1})", std::nullopt},
      {R"({"state":"x"})", std::nullopt},
      {R"([])", std::nullopt},
  };
  // Compares optionals, so an event without a line must give no value; an empty string would fail
  // the row.
  for (const auto& [in, want] : cases) EXPECT_EQ(format_status_event(parse(in)), want) << in;
}

}  // namespace
}  // namespace lk::cli
