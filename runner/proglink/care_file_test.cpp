/*
 * Checks the JSON text of a CareFile from both sides: the exact bytes dump_care_file writes, and
 * what parse_care_file accepts, drops or refuses. The first test compares the output with literal
 * text and reads it back, while the others feed hand-written JSON to the parser alone. They keep
 * three outcomes apart: a full value, a value without the entries whose date is malformed, and
 * nullopt for the whole text.
 */
#include "runner/proglink/care_file.hpp"

#include <gtest/gtest.h>

namespace lk::proglink {
namespace {

TEST(CareFile, WritesTheFixedPrettyForm) {
  CareFile f;
  f.first_start = 1714521600;
  f.on_trial = true;
  f.reminded = {23};
  // The quotes inside the band make the escaping visible: each must come out as a backslash and a
  // quote, and read back as the bare quote.
  f.waiting = {Saved{"Untitled 3", "2024-05-01", "The \"Band\"", 1714525200}};
  const std::string expected =
      "{\n"
      "  \"first_start\": 1714521600,\n"
      "  \"on_trial\": true,\n"
      "  \"reminded\": [\n"
      "    23\n"
      "  ],\n"
      "  \"waiting\": [\n"
      "    {\n"
      "      \"project\": \"Untitled 3\",\n"
      "      \"date\": \"2024-05-01\",\n"
      "      \"band\": \"The \\\"Band\\\"\",\n"
      "      \"since\": 1714525200\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(dump_care_file(f), expected);
  EXPECT_EQ(parse_care_file(expected), f);

  // Absent optionals are written as null instead of being left out, and an empty array stays on
  // one line as [].
  EXPECT_EQ(dump_care_file(CareFile{}),
            "{\n  \"first_start\": null,\n  \"on_trial\": null,\n  \"reminded\": [],\n  \"waiting\": []\n}");
  CareFile two;
  two.on_trial = false;
  two.reminded = {23, 28};
  // Values easily lost in a round trip: an empty band, a negative since, and above, an on_trial of
  // false, which must not turn into none.
  two.waiting = {Saved{"a", "2024-05-01", "", 1}, Saved{"b", "2024-05-02", "x", -5}};
  EXPECT_EQ(parse_care_file(dump_care_file(two)), two);
}

TEST(CareFile, ReadingAcceptsAnyOrderUnknownKeysAndMissingOptionals) {
  auto f = parse_care_file(
      R"({"waiting":[{"since":7,"extra":1,"band":"B","date":"2024-05-01","project":"p"}],"x":[1],"reminded":[30]})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first_start, std::nullopt);
  EXPECT_EQ(f->on_trial, std::nullopt);
  EXPECT_EQ(f->reminded, std::vector<std::uint32_t>{30});
  EXPECT_EQ(f->waiting, (std::vector<Saved>{Saved{"p", "2024-05-01", "B", 7}}));
  // An explicit null reads like a missing key for these two optionals. The same does not hold for
  // reminded, which the last test refuses as null.
  auto nulls = parse_care_file(R"({"first_start":null,"on_trial":null,"reminded":[],"waiting":[]})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, CareFile{});
}

// The date becomes part of the name a project is renamed to: only "YYYY-MM-DD" is read, and an
// entry with any other date is dropped while the rest of the file still reads.
TEST(CareFile, AnEntryWhoseDateIsNotADateIsDropped) {
  // Only the shape counts, so 0000-00-00 is kept although no calendar has it. 2024-05-01/../../x
  // begins with a good date and fails only if the whole string is checked; 2024-05-0/ has the
  // right length, and its slash is the character just below 0 in ASCII.
  const std::pair<std::string, bool> dates[] = {
      {"2024-05-01", true},
      {"0000-00-00", true},
      {"../../Elsewhere", false},
      {"2024-05-01/../../x", false},
      {"2024-05-0/", false},
      {"2024-5-01", false},
      {"2024-05-1", false},
      {" 2024-05-01", false},
      {"2024-05-01 ", false},
      {"2024/05/01", false},
      {"2024-05-0a", false},
      {"\u0662024-05-01", false},  // an Arabic-Indic digit is no ASCII digit
      {"", false},
  };
  for (const auto& [date, kept] : dates) {
    // The good entry stands first in every case, so a rejected date must remove its own entry and
    // leave both that neighbour and reminded intact.
    const std::string text = R"({"reminded":[23],"waiting":[{"project":"a","date":"2024-05-02","band":"","since":1},)"
                             R"({"project":"evil","date":")" + date + R"(","band":"B","since":2}]})";
    auto f = parse_care_file(text);
    ASSERT_TRUE(f) << date;
    EXPECT_EQ(f->reminded, std::vector<std::uint32_t>{23}) << date;
    std::vector<Saved> want{Saved{"a", "2024-05-02", "", 1}};
    if (kept) want.push_back(Saved{"evil", date, "B", 2});
    EXPECT_EQ(f->waiting, want) << date;
  }
}

TEST(CareFile, UnusableFilesGiveNothing) {
  // Two rows pair the malformed date "d" with a missing since or a null band. They must still
  // refuse the whole file: a bad date drops one entry, but a field that is missing or of the wrong
  // type is not excused by it.
  for (const char* text : {
           R"({"reminded":[],"waiting":[{"project":"p","date":"d","band":"b"}]})",        // no since
           R"({"reminded":[],"reminded":[],"waiting":[]})",                               // repeated key
           R"({"reminded":null,"waiting":[]})",                                           // null reminded
           R"({"waiting":[]})",                                                           // missing reminded
           R"({"reminded":[]})",                                                          // missing waiting
           R"({"reminded":[-1],"waiting":[]})",                                           // not u32
           R"({"reminded":[],"waiting":[],"on_trial":"yes"})",                            // wrong type
           R"({"reminded":[],"waiting":[],"first_start":1.5})",                           // not an integer
           R"({"reminded":[],"waiting":[{"project":"p","date":"d","band":null,"since":1}]})",
           R"({"reminded":[],"waiting":[)",                                               // malformed
           R"([null,null,[],[]])",                                                        // not an object
           "",
       }) {
    EXPECT_EQ(parse_care_file(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace lk::proglink
