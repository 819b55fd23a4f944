#include "common/json/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lk::json {
namespace {

// A small record with the usual rules, read the way reply readers read theirs.
struct Sample {
  std::string name;
  std::uint32_t level = 0;
  std::optional<std::string> note;
  std::vector<std::string> words;
};

Result<Sample> read_sample(std::string_view body) {
  auto v = parse_strict(body);
  if (!v) return fail(v.error());
  auto r = Record::open(*v, "struct Sample", {"name", "level", "note", "words"});
  if (!r) return fail(r.error());
  Sample s;
  auto name = r->required_text("name");
  auto level = r->u32("level");
  auto note = r->opt_text("note");
  auto words = r->text_list("words");
  if (!name) return fail(name.error());
  if (!level) return fail(level.error());
  if (!note) return fail(note.error());
  if (!words) return fail(words.error());
  s.name = *name;
  s.level = *level;
  s.note = *note;
  s.words = *words;
  return s;
}

TEST(StrictJson, RecordRules) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"name":"a"})", true},
      {R"({"name":"a","Level":"x","extra":{"deep":[1,2,{}]}})", true},  // unknown keys skipped
      {R"({"name":"a","name":"b"})", false},                          // repeated key
      {R"({"level":1})", false},                                      // required missing
      {R"({"name":null})", false},
      {R"({"name":"a","level":4294967295})", true},
      {R"({"name":"a","level":4294967296})", false},
      {R"({"name":"a","level":-1})", false},
      {R"({"name":"a","level":1.5})", false},
      {R"({"name":"a","level":1e2})", false},
      {R"({"name":"a","note":null})", true},
      {R"({"name":"a","words":null})", false},
      {R"({"name":"a","words":["x",3]})", false},
      {R"(["a",3])", true},  // array form, missing trailing fields take defaults
      {R"(["a",3,null,[],"too many"])", false},
      {"{\"name\":\"a\"} \n\t", true},
      {R"({"name":"a"} x)", false},
      {"", false},
      {"{\"name\":\"\xff\"}", false},
      {"[]", false},  // required name missing
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.body);
    EXPECT_EQ(s.has_value(), c.ok) << c.body << (s ? "" : " -> " + s.error().to_string());
  }
  auto s = read_sample(R"(["v1",3])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "v1");
  EXPECT_EQ(s->level, 3u);
}

// A NUL byte is not the end of the input: whatever follows it, the value is refused.
TEST(StrictJson, RawNulBytesAreRefusedWherever) {
  using namespace std::string_literals;
  for (const std::string body : {
           "4\0"s,
           "{\"count\":7}\0{\"count\":99}\xff"s,
           "{\"count\":7}  \0  "s,
           "{\"count\":7}\n\0\n"s,
           "{\"count\":7}\0\xc3\x28"s,
           "{\"name\":\"a\0b\"}"s,
           "\0{\"count\":7}"s,
           "[1,\0 2]"s,
       }) {
    EXPECT_FALSE(parse_strict(body)) << testing::PrintToString(body);
  }
  auto escaped = read_sample(R"({"name":"a\u0000b"})");
  ASSERT_TRUE(escaped) << escaped.error().to_string();
  EXPECT_EQ(escaped->name, "a\0b"s);
}

TEST(StrictJson, DepthLimitIs128) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_strict(nest(128)));
  EXPECT_FALSE(parse_strict(nest(129)));
}

TEST(StrictJson, ObjectsKeepRepeatedMembersAndFindTakesTheLast) {
  auto v = parse_strict(R"({"k":1,"k":2})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->find("k")->unsigned_number, 2u);
}

TEST(CompactJson, SortedKeysEscapesAndNumbers) {
  nlohmann::json j = {{"zeta", 1},
                      {"alpha", {{"b", true}, {"a", nullptr}}},
                      {"Upper", "x"},
                      {"text", std::string("q\"\\/\x01\x1f\t\xc3\xa9\xff")},
                      {"f", 0.1f},
                      {"d", 2.5},
                      {"neg", -3},
                      {"nan", std::nan("")}};
  EXPECT_EQ(dump_compact(j),
            "{\"Upper\":\"x\",\"alpha\":{\"a\":null,\"b\":true},\"d\":2.5,\"f\":0.10000000149011612,\"nan\":null,"
            "\"neg\":-3,\"text\":\"q\\\"\\\\/\\u0001\\u001f\\t\xc3\xa9\xef\xbf\xbd\",\"zeta\":1}");
}

}  // namespace
}  // namespace lk::json
