/*
 * Feeds literal bodies to the reply readers and compares the record they yield, or checks only
 * that a body is refused. The tests go by reply family: pairing and login, version document, band,
 * uploads. The last two tests build an HttpResponse and go through read_reply, where a refused
 * body has to turn into the one fixed protocol text. Longer cases assert that reading succeeded
 * before they look inside the record, while lists of bad bodies use EXPECT and print the body, so
 * one wrongly accepted entry does not hide the rest.
 */
#include "runner/api/replies.hpp"

#include <gtest/gtest.h>

namespace lk::api {
namespace {

// Bodies every reader refuses, whatever its record.
const char* const kNeverRecords[] = {"", "nul", "{} x", "{}}", "\"text\"", "5", "true", "null", "{\"a\":1,}"};

// With just the three required texts present, the lifetime and the interval fall back to 600 and
// 5, and the optional address stays absent.
TEST(PairingReplies, PairStartDefaultsAndStrictTypes) {
  auto p = read_pair_start(R"({"device_code":"d","user_code":"U-1","verification_uri":"https://x/pair"})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(*p, (PairStart{"d", "U-1", "https://x/pair", std::nullopt, 600, 5}));

  // Key order is free and unknown keys are skipped whatever they nest. Values that look empty
  // still count as sent: interval 0 does not fall back to 5, and an empty user_code is accepted.
  auto full = read_pair_start(
      R"( {"interval":0,"verification_uri_complete":"https://x/p?c=1","expires_in":30,"device_code":"d",)"
      R"("user_code":"","verification_uri":"v","extra":{"deep":[1,2,{"x":null}]},"more":-1.5e3} )");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(*full, (PairStart{"d", "", "v", "https://x/p?c=1", 30, 0}));

  // Holds the three required members without braces, so that each case below adds one member and
  // its outcome depends on that member alone.
  const std::string base = R"("device_code":"d","user_code":"u","verification_uri":"v")";
  // 6e2 equals 600 but is refused for its exponent form; null fails because this field has a
  // default yet is not optional. The last entry is 2^64, one more than 64 bits hold.
  for (const char* bad : {R"("600")", "-1", "1.5", "6e2", "null", "18446744073709551616"})
    EXPECT_FALSE(read_pair_start("{" + base + R"(,"expires_in":)" + bad + "}")) << bad;
  // 2^64 - 1 is the largest value that fits and must be read.
  EXPECT_TRUE(read_pair_start("{" + base + R"(,"expires_in":18446744073709551615})"));
  EXPECT_TRUE(read_pair_start("{" + base + R"(,"verification_uri_complete":null})"));
  EXPECT_FALSE(read_pair_start("{" + base + R"(,"device_code":"again"})"));
  // The missing verification_uri has no default to fall back to, so the reply is refused.
  EXPECT_FALSE(read_pair_start(R"({"device_code":"d","user_code":"u"})"));
  EXPECT_FALSE(read_pair_start(R"(["d","u","v"])"));  // objects only
  for (const char* body : kNeverRecords) EXPECT_FALSE(read_pair_start(body)) << body;
}

// A null band_name reads as absent, but an empty one stays present, so a caller can tell the two
// apart.
TEST(PairingReplies, TokenStartBandName) {
  auto none = read_token_start(R"({"device_code":"d","confirm_code":"C","band_name":null})");
  ASSERT_TRUE(none);
  // TokenStart declares interval before expires_in, the reverse of PairStart, hence 5 before 600
  // in this positional initialiser.
  EXPECT_EQ(*none, (TokenStart{"d", "C", 5, 600, std::nullopt}));
  auto empty = read_token_start(R"({"device_code":"d","confirm_code":"C","band_name":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->band_name, std::optional<std::string>(""));
  EXPECT_FALSE(read_token_start(R"({"device_code":"d","band_name":"B"})"));
  EXPECT_FALSE(read_token_start(R"({"device_code":"d","confirm_code":"C","band_name":3})"));
}

// The nonce is required and must be a text, whereas the session's expires_in may be missing or
// null. That absence has to survive reading, because login puts its own default lifetime in its
// place.
TEST(LoginReplies, ChallengeAndSession) {
  auto c = read_challenge(R"({"nonce":"abc","other":[1,{"x":"y"}],"n":null})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nonce, "abc");
  EXPECT_FALSE(read_challenge(R"({"other":"abc"})"));
  EXPECT_FALSE(read_challenge(R"({"nonce":null})"));
  EXPECT_FALSE(read_challenge(R"({"nonce":"a","nonce":"b"})"));
  EXPECT_TRUE(read_challenge("\t{\"nonce\":\"a\"}\r\n "));

  EXPECT_EQ(*read_session(R"({"session_token":"t"})"), (SessionResp{"t", std::nullopt}));
  EXPECT_EQ(*read_session(R"({"session_token":"t","expires_in":null})"), (SessionResp{"t", std::nullopt}));
  EXPECT_EQ(*read_session(R"({"session_token":"t","expires_in":3600})"), (SessionResp{"t", 3600}));
  EXPECT_FALSE(read_session(R"({"session_token":"t","expires_in":"3600"})"));
  EXPECT_FALSE(read_session(R"({"expires_in":3600})"));
  for (const char* body : kNeverRecords) EXPECT_FALSE(read_session(body)) << body;
}

// Every field of the version document has a default, so an empty object succeeds, and both lookups
// answer false on their empty lists.
TEST(MetaReply, EmptyObjectIsAValidDocument) {
  auto m = read_meta("{}");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Meta{});
  EXPECT_FALSE(m->has_capability("pending_joins"));
  EXPECT_FALSE(m->accepts_upload_kind("stems"));
}

// Repeats are treated by place: a repeated key among the downloads replaces the earlier entry as a
// whole, and a repeated capability in the list is harmless, while a repeated key of the record
// itself is refused in the next test.
TEST(MetaReply, FullDocument) {
  auto m = read_meta(R"({
    "server_version":"2.1","api_version":4294967295,"min_runner_version":"0.3.0",
    "latest_runner":{"version":"0.4.0","notes":"n","sums_url":"/s","sig_url":"/g","gui_deps":2,
      "downloads":{"linux/x86_64":{"url":"/a"},"linux/x86_64":{"url":"/b","sha256":"AB"},"windows/x86_64":{"url":"/w"}}},
    "capabilities":["pending_joins","Share_link"," setup_check","pending_joins"],
    "upload_kinds":["stems"],"Capabilities":["soundcheck"]} )");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->server_version, "2.1");
  EXPECT_EQ(m->api_version, 4294967295u);
  ASSERT_TRUE(m->latest_runner);
  const Latest& l = *m->latest_runner;
  EXPECT_EQ(l.version, "0.4.0");
  EXPECT_EQ(l.gui_deps, std::optional<std::uint32_t>(2));
  ASSERT_EQ(l.downloads.size(), 2u);
  EXPECT_EQ(l.downloads.at("linux/x86_64"), (Download{"/b", "AB"}));  // the later of two keys
  EXPECT_EQ(l.downloads.at("windows/x86_64"), (Download{"/w", ""}));
  EXPECT_TRUE(m->has_capability("pending_joins"));
  // Capability lookup is exact: "Share_link" differs in case and " setup_check" has a leading
  // space, so neither matches.
  EXPECT_FALSE(m->has_capability("share_link"));
  EXPECT_FALSE(m->has_capability("setup_check"));
  EXPECT_FALSE(m->has_capability("soundcheck"));  // "Capabilities" is another key
  EXPECT_TRUE(m->accepts_upload_kind("stems"));
}

TEST(MetaReply, ArrayFormAndRefusals) {
  auto a = read_meta(R"(["1.0",3])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->server_version, "1.0");
  EXPECT_EQ(a->api_version, 3u);
  EXPECT_TRUE(a->capabilities.empty());
  // Seven elements are one more than the record has fields, so the whole array is refused rather
  // than cut short.
  EXPECT_FALSE(read_meta(R"(["1",1,"",null,[],[],"x"])"));

  auto no_release = read_meta(R"({"latest_runner":null})");
  ASSERT_TRUE(no_release);
  EXPECT_FALSE(no_release->latest_runner);
  // The array form also works for a nested record; this one gives the version alone.
  auto release_array = read_meta(R"({"latest_runner":["0.5.0"]})");
  ASSERT_TRUE(release_array);
  EXPECT_EQ(release_array->latest_runner->version, "0.5.0");

  // Apart from the last, each body breaks one rule inside otherwise readable JSON. A release needs
  // its version and a download its url; lists and downloads may not be null; downloads is a map,
  // so an empty array does not stand for it. 4294967296 is 2^32, one past the field's range.
  const char* refused[] = {
      R"({"latest_runner":{}})",
      R"({"capabilities":null})",
      R"({"capabilities":["a",1]})",
      R"({"upload_kinds":[null]})",
      R"({"api_version":1.5})",
      R"({"api_version":-1})",
      R"({"api_version":4294967296})",
      R"({"api_version":null})",
      R"({"server_version":null})",
      R"({"capabilities":[],"capabilities":[]})",
      R"({"latest_runner":{"version":"1","downloads":{"k":{"sha256":"x"}}}})",
      R"({"latest_runner":{"version":"1","downloads":null}})",
      R"({"latest_runner":{"version":"1","downloads":[]}})",
      R"({"latest_runner":{"version":"1","gui_deps":-2}})",
      "{} x",
  };
  for (const char* body : refused) EXPECT_FALSE(read_meta(body)) << body;
  EXPECT_TRUE(read_meta("{} \n\t"));
  EXPECT_TRUE(read_meta(R"({"latest_runner":{"version":"1","gui_deps":null}})"));
}

TEST(MetaReply, NestingLimit) {
  // The arrays sit inside one object, so the depth is the argument plus one. They hang under an
  // unknown key, which shows that the limit also covers values that are skipped.
  auto nested = [](int arrays) {
    return R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(read_meta(nested(127)));   // 128 levels with the outer object
  EXPECT_FALSE(read_meta(nested(128)));  // 129 levels
}

// The count is required even though the record initialises it to 0: both "{}" and "[]" are
// refused, so a missing count can't pass for no pending joins.
TEST(BandReplies, PendingJoinsAndShareLink) {
  EXPECT_EQ(read_pending_joins(R"({"count":0})")->count, 0u);
  EXPECT_EQ(read_pending_joins("[2]")->count, 2u);
  EXPECT_EQ(read_pending_joins(R"({"count":7,"other":{"a":1}})")->count, 7u);
  for (const char* bad : {"{}", "[]", R"({"count":null})", R"({"count":-1})", R"({"count":1.0})",
                          R"({"count":4294967296})", "[1,2]"})
    EXPECT_FALSE(read_pending_joins(bad)) << bad;

  // The text may be missing and becomes empty, but not null. A url of blanks is kept as sent,
  // since the reader checks types and not content.
  EXPECT_EQ(*read_share_link(R"({"url":"https://x/j"})"), (ShareLink{"https://x/j", ""}));
  EXPECT_EQ(*read_share_link(R"({"url":"   ","text":"t","n":1})"), (ShareLink{"   ", "t"}));
  EXPECT_EQ(*read_share_link(R"(["u","t"])"), (ShareLink{"u", "t"}));
  for (const char* bad : {R"({"text":"t"})", R"({"url":"a","url":"b"})", R"({"url":"a","text":null})", R"(["u","t",1])"})
    EXPECT_FALSE(read_share_link(bad)) << bad;
}

// No field is required here, so an empty object and an empty array both give the default record.
TEST(UploadReplies, CreateResp) {
  EXPECT_EQ(*read_create("{}"), CreateResp{});
  EXPECT_EQ(*read_create("[]"), CreateResp{});
  EXPECT_EQ(*read_create(R"({"duplicate":true,"session_id":null})"), (CreateResp{true, std::nullopt, std::nullopt, 0, 0}));
  EXPECT_EQ(*read_create(R"([true,"s1"])"), (CreateResp{true, "s1", std::nullopt, 0, 0}));
  EXPECT_EQ(*read_create(R"({"upload_id":"u","chunk_bytes":8388608,"chunk_count":3})"),
            (CreateResp{false, std::nullopt, "u", 8388608, 3}));
  // The array at the end fails on length alone: its nulls stand at the two optional ids, and the
  // sixth element is one more than the five fields.
  for (const char* bad : {R"({"chunk_bytes":-1})", R"({"chunk_bytes":1.5})", R"({"chunk_bytes":1e6})",
                          R"({"chunk_bytes":"8"})", R"({"chunk_bytes":null})", R"({"duplicate":null})",
                          R"({"duplicate":1})", R"([false,null,null,0,0,0])"})
    EXPECT_FALSE(read_create(bad)) << bad;
}

// The list of received numbers keeps its order and repeats, here 2 twice. Songs, title and message
// are kept as raw JSON values, so their kind is looked at as well as their content.
TEST(UploadReplies, StatusResp) {
  auto s = read_status(
      R"({"state":"done","songs":3,"title":"Take 1","unknown":{"a":[1,{"b":2}]},"received":[0,2,2,7],)"
      R"("message":{"k":1,"k":2},"duplicate":true})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->state, "done");
  EXPECT_EQ(s->received, (std::vector<std::uint64_t>{0, 2, 2, 7}));
  ASSERT_TRUE(s->songs);
  EXPECT_EQ(s->songs->kind, lk::json::Value::Kind::Unsigned);
  EXPECT_EQ(s->songs->unsigned_number, 3u);
  ASSERT_TRUE(s->title);
  EXPECT_EQ(s->title->string, "Take 1");
  ASSERT_TRUE(s->message);
  ASSERT_EQ(s->message->members.size(), 1u);  // a repeated key inside keeps the later value
  EXPECT_EQ(s->message->members[0].second.unsigned_number, 2u);
  EXPECT_TRUE(s->duplicate);
  EXPECT_FALSE(s->updated);

  // A text, a negative number and 2^32 are all accepted for songs, because its type is not checked
  // while reading; null still means absent.
  auto text_songs = read_status(R"({"songs":"3","title":null})");
  ASSERT_TRUE(text_songs);
  EXPECT_EQ(text_songs->songs->kind, lk::json::Value::Kind::String);
  EXPECT_FALSE(text_songs->title);
  EXPECT_TRUE(read_status(R"({"songs":-1})"));
  EXPECT_TRUE(read_status(R"({"songs":4294967296})"));
  EXPECT_EQ(read_status("{}")->state, "");
  for (const char* bad : {R"({"received":null})", R"({"received":[1,null]})", R"({"received":[-1]})",
                          R"({"state":"a","state":"b"})", R"({"state":null})", R"({"updated":null})",
                          R"({"state":"a"} x)"})
    EXPECT_FALSE(read_status(bad)) << bad;
  EXPECT_TRUE(read_status("{\"state\":\"a\"}\r\n"));
}

// A NUL byte is not the end of a body: the count after it, or junk, never yields a record.
TEST(ReadReply, RawNulBytesRefuseTheBody) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal. Without it the first body would end at its
  // first NUL and read as a valid count of 7. The last body has its raw NUL inside a JSON string
  // instead of after the object.
  for (const std::string& body : {"{\"count\":7}\0{\"count\":99}\xff"s, "{\"count\":7}\0"s, "{\"count\":7} \0 "s,
                                 "{\"count\":7}\0\xc3\x28"s, "{\"count\":7,\"x\":\"a\0\"}"s}) {
    EXPECT_FALSE(read_pending_joins(body)) << testing::PrintToString(body);
    // The status reader skips count as an unknown key and requires no field, so its refusal can
    // come only from the bytes around it.
    EXPECT_FALSE(read_status(body)) << testing::PrintToString(body);
    HttpResponse r;
    r.status = 200;
    r.body = body;
    EXPECT_EQ(read_reply(r, read_pending_joins).error(), (ApiError{ProtocolError{"error decoding response body"}}));
  }
  // An escaped NUL is legal JSON and becomes a real NUL byte in the text, so state has three bytes
  // and the comparison needs literals that carry their length.
  auto escaped = read_status(R"({"state":"a\u0000b","title":"\u0000"})");
  ASSERT_TRUE(escaped) << escaped.error().to_string();
  EXPECT_EQ(escaped->state, "a\0b"s);
  EXPECT_EQ(escaped->title->string, "\0"s);
}

TEST(ReadReply, FailuresBecomeProtocolErrors) {
  HttpResponse good;
  good.status = 200;
  good.body = R"({"nonce":"n"})";
  EXPECT_EQ(read_reply(good, read_challenge)->nonce, "n");

  // An empty object is valid JSON but lacks the nonce; the missing field gives the same text as a
  // body that does not parse.
  HttpResponse bad = good;
  bad.body = "{}";
  EXPECT_EQ(read_reply(bad, read_challenge).error(), (ApiError{ProtocolError{"error decoding response body"}}));

  // The body is still the readable one, which shows that body_error is looked at first and its own
  // text is passed on.
  HttpResponse broken = good;
  broken.body_error = "error reading response body: transfer closed";
  EXPECT_EQ(read_reply(broken, read_challenge).error(),
            (ApiError{ProtocolError{"error reading response body: transfer closed"}}));
}

}  // namespace
}  // namespace lk::api
