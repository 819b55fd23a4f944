/*
 * Checks the reply decoders on literal JSON, then the requests over TCP against a fake extension.
 * The decoder tests compare whole records, so a changed default shows up as a mismatch. The
 * connection tests share a fixture that has already connected, which puts the handshake requests
 * in front of those a test sends. A test queues its replies per command with reply_once before it
 * makes the request that uses them.
 */
#include "runner/proglink/commands.hpp"

#include <gtest/gtest.h>

#include "runner/state/dirs.hpp"
#include "testing/fake_extension.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionReply;
using testing::FakeExtension;

// Text that does not parse marks the test as failed but still returns a default value, so the
// remaining cases are run.
json::Value parsed(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

// Either the decoded record or the decoder's message, for one table.
template <class T>
std::string outcome(const LinkResult<T>& r) {
  if (!r) return "error: " + link_error_text(r.error());
  return "ok";
}

TEST(LinkReplies, StatusTable) {
  // A bare ok must equal a default Status, as no member of that record is required.
  EXPECT_EQ(*decode_status(parsed(R"({"ok":true})")), Status{});
  Status full{"2026-12-16 Practice ~0123456789", true, true, 3, true, true, true, 12.5};
  // The reply also carries engine and loop, which Status does not have; they must be ignored.
  EXPECT_EQ(*decode_status(parsed(
                R"({"ok":true,"project":"2026-12-16 Practice ~0123456789","modified":true,"managed":true,"takes":3,)"
                R"("playing":true,"recording":true,"take_active":true,"next_start":12.5,"engine":true,"loop":false})")),
            full);

  // Integers, fractions and negative numbers must all reach the double, and null must read as no
  // value.
  EXPECT_EQ(decode_status(parsed(R"({"next_start":12})"))->next_start, 12.0);
  EXPECT_EQ(decode_status(parsed(R"({"next_start":12.5})"))->next_start, 12.5);
  EXPECT_EQ(decode_status(parsed(R"({"next_start":-4})"))->next_start, -4.0);
  EXPECT_EQ(decode_status(parsed(R"({"next_start":null})"))->next_start, std::nullopt);
  // The cases are a string for a number, integers below and above the 32-bit range, a fraction,
  // null for text, a number for a boolean, and a value that is no record.
  for (const char* bad : {R"({"next_start":"12"})", R"({"takes":-1})", R"({"takes":1.5})", R"({"takes":4294967296})",
                          R"({"project":null})", R"({"playing":1})", R"("status")"}) {
    auto r = decode_status(parsed(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, LinkErrorKind::protocol) << bad;
  }
  // The highest 32-bit value is still accepted; the table above refuses the next one.
  EXPECT_EQ(decode_status(parsed(R"({"takes":4294967295})"))->takes, 4294967295u);
  EXPECT_EQ(decode_status(parsed(R"({"ok":true})"))->project, "");
  EXPECT_NE(link_error_text(decode_status(parsed(R"({"project":null})")).error()).find("project"), std::string::npos);
  EXPECT_NE(link_error_text(decode_status(parsed("7")).error()).find("struct Status"), std::string::npos);
}

TEST(LinkReplies, RowsTable) {
  // The first row is good and the second has no index: the whole listing must fail, not come back
  // one row short.
  auto missing = decode_listing(parsed(R"({"tracks":[{"i":0,"name":"Kick"},{"name":"Bass"}]})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(link_error_text(missing.error()), "unexpected answer: missing field `i`");

  // The rows mix both forms, an object with an extra color member and a plain array.
  Listing want{"p", true, {{0, "Kick", true}, {4, "Bass", false}}};
  EXPECT_EQ(*decode_listing(parsed(
                R"({"ok":true,"project":"p","managed":true,"tracks":[{"i":0,"name":"Kick","audioInput":true,"color":"red"},)"
                R"([4,"Bass",false]]})")),
            want);
  // Extra members of an object are ignored, but an array row with a fourth value for three members
  // is refused.
  EXPECT_FALSE(decode_listing(parsed(R"({"tracks":[[4,"Bass",false,1]]})")));
  EXPECT_FALSE(decode_listing(parsed(R"({"tracks":{"i":0}})")));
  EXPECT_FALSE(decode_listing(parsed(R"({"tracks":[{"i":null}]})")));

  Meters meters{true, {{1, 100, 40, true}, {2, 0, 0, false}}};
  EXPECT_EQ(*decode_meters(parsed(R"({"engine":true,"tracks":[{"i":1,"peak":100,"rms":40,"armed":true},{"i":2}]})")),
            meters);
  EXPECT_NE(link_error_text(decode_meters(parsed(R"({"tracks":[{"peak":1}]})")).error()).find("`i`"),
            std::string::npos);

  // The second array stops after the type, so audioInput and armed fall back to false, as does the
  // missing engine.
  Inputs inputs{false, {{0, "Vox", "Audio", true, false}, {1, "", "Instrument", false, false}}};
  EXPECT_EQ(*decode_inputs(parsed(
                R"({"tracks":[{"i":0,"name":"Vox","type":"Audio","audioInput":true,"armed":false},[1,"","Instrument"]]})")),
            inputs);

  EXPECT_EQ(*decode_new_project(parsed(R"({"ok":true,"project":"x","managed":true})")), (NewProject{"x", true}));
  EXPECT_EQ(*decode_ended(parsed(R"({"ok":true,"saved":true})")), (Ended{true, ""}));
  EXPECT_FALSE(decode_ended(parsed(R"({"saved":"yes"})")));
}

TEST(LinkReplies, MemberByMemberReadsNeverFail) {
  // The number is read once as given; text, absence and a negative number then all give 0.
  EXPECT_EQ(read_armed(parsed(R"({"ok":true,"armed":3})")), 3u);
  EXPECT_EQ(read_armed(parsed(R"({"ok":true,"armed":"3"})")), 0u);
  EXPECT_EQ(read_armed(parsed(R"({"ok":true})")), 0u);
  EXPECT_EQ(read_armed(parsed(R"({"armed":-2})")), 0u);
  EXPECT_EQ(read_take_toggle(parsed(R"({"ok":true,"take":null,"recording":false})")), (TakeToggle{false, 0}));
  EXPECT_EQ(read_take_toggle(parsed(R"({"ok":true,"take":4,"start":8,"recording":true})")), (TakeToggle{true, 4}));
  EXPECT_EQ(read_take_toggle(parsed(R"({"ok":true,"take":2.5,"recording":"yes"})")), (TakeToggle{false, 0}));
}

class LinkCommands : public ::testing::Test {
 protected:
  // The first attempt has to fail because the fake has not connected yet, and the same connector
  // must then succeed. A failed ASSERT in SetUp keeps the test body from running, so no test uses
  // an empty conn.
  void SetUp() override {
    ASSERT_FALSE(connect_program_link(connector));
    ASSERT_TRUE(ext.connect());
    auto c = connect_program_link(connector);
    ASSERT_TRUE(c) << link_error_text(c.error());
    conn.emplace(std::move(*c));
  }
  // The order of these members matters: ext is built from connector.data_dir, and conn is
  // destroyed first, before the fake at its other end.
  LinkConnector connector{state::dirs_for_name(state::kProgramName)->data};
  FakeExtension ext{connector.data_dir};
  std::optional<LinkConnection> conn;
};

TEST_F(LinkCommands, RenameTravelsSortedAndEscaped) {
  // The names go in as raw UTF-8 and must travel as plain ASCII. The four-byte character lies
  // outside the 16-bit range, so it becomes two escapes, a surrogate pair.
  ASSERT_TRUE(request_rename_track(*conn, 3, "B\xC3\xA4ss", "Bass \xF0\x9F\x8E\xB8"));
  auto req = ext.requests().back();
  EXPECT_EQ(req.command, kCmdRenameTrack);
  EXPECT_TRUE(req.verified);
  EXPECT_EQ(req.json, R"({"expect":"B\u00e4ss","i":3,"name":"Bass \ud83c\udfb8"})");
}

TEST_F(LinkCommands, TypedRequestsDecodeAndRefusalsPassThrough) {
  ext.reply_once(kCmdStatus, ExtensionReply{R"({"ok":true,"project":"p","takes":2,"engine":true})"});
  ext.reply_once(kCmdArmTracks, ExtensionReply{R"({"ok":true,"armed":2})"});
  ext.reply_once(kCmdTakeToggle, ExtensionReply{R"({"ok":true,"take":null,"recording":false})"});
  ext.reply_once(kCmdListing, ExtensionReply{R"({"ok":true,"tracks":[{"name":"x"}]})"});
  ext.reply_once(kCmdRenameTrack,
                 ExtensionReply{R"({"ok":false,"error":"name_mismatch","detail":"track 3 is not named x"})"});
  auto status = request_status(*conn);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->project, "p");
  EXPECT_EQ(status->takes, 2u);
  EXPECT_EQ(*request_arm_tracks(*conn), 2u);
  EXPECT_EQ(*request_take_toggle(*conn), (TakeToggle{false, 0}));
  // The reply arrives and is ok, but its row has no index, so the error comes from decoding.
  auto listing = request_listing(*conn);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), LinkError::protocol("missing field `i`"));
  auto rename = request_rename_track(*conn, 3, "x", "y");
  ASSERT_FALSE(rename);
  EXPECT_EQ(link_error_text(rename.error()), "name_mismatch: track 3 is not named x");
  // Neither the decoding error nor the refusal ends the link, so the stop below goes out on the
  // same connection.
  EXPECT_TRUE(conn->authenticated);
  ASSERT_TRUE(request_stop(*conn));

  auto reqs = ext.requests();
  std::vector<int> commands;
  // The first two records belong to the handshake. After them the counters run without a gap: the
  // request at index 2 carries 1, the one at index 3 carries 2.
  for (std::size_t i = 2; i < reqs.size(); ++i) {
    commands.push_back(reqs[i].command);
    EXPECT_EQ(reqs[i].counter, i - 1);
  }
  EXPECT_EQ(commands, (std::vector<int>{kCmdStatus, kCmdArmTracks, kCmdTakeToggle, kCmdListing, kCmdRenameTrack, kCmdStop}));
}

TEST_F(LinkCommands, JunkBeforeTheReplyIsDroppedOverTcp) {
  ExtensionReply noisy{R"({"ok":true,"armed":5})"};
  using testing::Junk;
  // Seven unusable messages come ahead of the real reply, and the request must pass over them all
  // and still return 5.
  noisy.junk_first = {Junk::late, Junk::foreign, Junk::echo, Junk::bad_start, Junk::bad_end, Junk::high_byte, Junk::not_json};
  ext.reply_once(kCmdArmTracks, noisy);
  auto armed = request_arm_tracks(*conn);
  ASSERT_TRUE(armed) << link_error_text(armed.error());
  EXPECT_EQ(*armed, 5u);
}

TEST_F(LinkCommands, TransportFaultsOverTcp) {
  ExtensionReply big;
  big.oversize = true;
  ext.reply_once(kCmdMeters, big);
  auto m = request_meters(*conn);
  ASSERT_FALSE(m);
  // The message is one byte longer than 1 MiB, which is 1048576 bytes.
  EXPECT_EQ(link_error_text(m.error()), "unexpected answer: a 1048577-byte message from the program link");

  // A second fake and a new connection serve this fault, so the oversized message before it has no
  // influence.
  FakeExtension closing(connector.data_dir);
  ExtensionReply close;
  close.close = true;
  closing.reply_once(kCmdInputs, close);
  ASSERT_TRUE(closing.connect());
  auto c2 = connect_program_link(connector);
  ASSERT_TRUE(c2) << link_error_text(c2.error());
  auto in = request_inputs(*c2);
  ASSERT_FALSE(in);
  // The kind matters to the controller: it forgives a single no_reply to a status request but
  // drops the link at once on io.
  EXPECT_EQ(in.error(), LinkError::io("the program link closed the connection"));
}

}  // namespace
}  // namespace lk::proglink
