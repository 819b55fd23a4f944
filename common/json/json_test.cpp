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
      {R"({"name":"a","level":-0})", false},  // a minus sign, whatever the value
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
  for (const std::string& body : {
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

// A number keeps the sign it was written with: only one written without a minus sign is
// unsigned, so no unsigned field takes "-0".
TEST(StrictJson, NumberKindsFollowTheSignAsWritten) {
  struct Case {
    const char* text;
    Value::Kind kind;
  } cases[] = {
      {"0", Value::Kind::Unsigned},
      {"-0", Value::Kind::Negative},
      {"-1", Value::Kind::Negative},
      {"-9223372036854775808", Value::Kind::Negative},
      {"-9223372036854775809", Value::Kind::Float},
      {"18446744073709551615", Value::Kind::Unsigned},
      {"18446744073709551616", Value::Kind::Float},
      {"-0.0", Value::Kind::Float},
      {"-0e0", Value::Kind::Float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->kind, c.kind);
  }
  auto minus_zero = parse_strict("-0");
  ASSERT_TRUE(minus_zero);
  EXPECT_FALSE(as_u64(*minus_zero, "n"));
  EXPECT_FALSE(as_u32(*minus_zero, "n"));
  auto as_signed = as_i64(*minus_zero, "n");
  ASSERT_TRUE(as_signed);
  EXPECT_EQ(*as_signed, 0);
}

// A document past the caller's budget of values is refused before its tree grows further; every
// value counts, containers included, keys not.
TEST(StrictJson, ValueBudget) {
  struct Case {
    std::string text;
    std::size_t budget;
    bool ok;
  } cases[] = {
      {"0", 1, true},
      {"0", 0, false},
      {"[0,0,0]", 4, true},
      {"[0,0,0]", 3, false},
      {R"({"a":{"b":[1,"x",null,true,-2,0.5]}})", 9, true},
      {R"({"a":{"b":[1,"x",null,true,-2,0.5]}})", 8, false},
      {R"({"a":{},"b":{},"c":{}})", 4, true},
      {R"({"a":{},"b":{},"c":{}})", 3, false},
      // A document refused for its syntax keeps that reason, within budget or not.
      {"[0,0,", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " within " + std::to_string(c.budget));
    EXPECT_EQ(parse_strict(c.text, c.budget).has_value(), c.ok);
  }
  auto refused = parse_strict("[0,0,0]", 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid JSON: more than 3 values");

  // The default budget: a flat array of exactly that many values reads, one more does not.
  auto array_of = [](std::size_t values) {
    std::string text = "[0";
    for (std::size_t i = 2; i < values; ++i) text += ",0";
    return text + "]";
  };
  EXPECT_TRUE(parse_strict(array_of(kDefaultMaxValues)));
  EXPECT_FALSE(parse_strict(array_of(kDefaultMaxValues + 1)));
  EXPECT_TRUE(parse_strict(array_of(kDefaultMaxValues + 1), kNoValueLimit));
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
