// The runner's connector against the real extension, loaded by the Java fake host in a child
// process, over real loopback TCP: handshake, every runner command, text in both directions,
// and an extension holding another key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "runner/proglink/commands.hpp"
#include "runner/proglink/link.hpp"
#include "runner/state/dirs.hpp"
#include "testing/fake_bitwig_host.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

using namespace std::chrono_literals;

testing::FakeBitwigHostSetup host_setup() {
  return {LK_JAVA, std::string(LK_STUB_CLASSES) + ":" + LK_FAKE_HOST_CLASSES, LK_EXTENSION_ARCHIVE, {}};
}

// Connect attempts (each with its 150 ms accept window) until one connects or is refused, as
// the runner's controller retries. An attempt can also fail with `io` when it accepted the
// extension's probe (a plain connection the extension closes at once) or a connection of an
// extension that has just gone; the next attempt takes the real one.
LinkResult<LinkConnection> connect_within(LinkConnector& c, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = connect_program_link(c);
    const bool retry = !r && (r.error().kind == LinkErrorKind::no_reply || r.error().kind == LinkErrorKind::io);
    if (!retry || std::chrono::steady_clock::now() > end) return r;
  }
}

std::vector<std::string> control(testing::FakeBitwigHostProcess& host, const std::string& line) {
  auto r = host.command(line);
  EXPECT_TRUE(r) << line << ": " << host.last_error();
  return r.value_or(std::vector<std::string>{});
}

TEST(ExtensionOverTcp, TheConnectorDrivesTheExtensionInTheFakeHost) {
  ASSERT_FALSE(std::string(LK_JAVA).empty()) << "java not found: install openjdk-17-jdk-headless";
  LinkConnector connector{state::dirs_for_name(state::kProgramName)->data};
  ASSERT_FALSE(connect_program_link(connector));  // creates the key, the listener and the port file

  // An extension whose state folder holds another key (and a copy of the port file).
  {
    const auto other = testing::make_temp_dir("other");
    std::filesystem::create_directories(other / "larkspire");
    testing::write_file(other / "larkspire" / "program-link.key", std::string(32, 'k'));
    std::filesystem::copy_file(connector.data_dir / "program-link.port", other / "larkspire" / "program-link.port");
    auto setup = host_setup();
    setup.env_set = {{"XDG_STATE_HOME", other.string()}};
    testing::FakeBitwigHostProcess wrong(setup);
    ASSERT_TRUE(wrong.started()) << wrong.start_error();
    auto r = connect_within(connector, 20s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), LinkError::refused("auth", "bad proof")) << link_error_text(r.error());
  }

  testing::FakeBitwigHostProcess host(host_setup());
  ASSERT_TRUE(host.started()) << host.start_error();
  control(host, "track 0 Audio 1 Bass");
  control(host, "track 1 Audio 0 B\xC3\xA4ss");
  control(host, "track 2 Instrument 0 Keys \xF0\x9F\x8E\xB9");
  control(host, "meter 1 90 40");
  control(host, "newname Band practice");
  auto connected = connect_within(connector, 20s);
  ASSERT_TRUE(connected) << link_error_text(connected.error());
  LinkConnection c = std::move(*connected);
  EXPECT_EQ(c.extension_version, "2.5");

  auto listing = request_listing(c);
  ASSERT_TRUE(listing) << link_error_text(listing.error());
  EXPECT_EQ(*listing, (Listing{"Untitled", false,
                               {{0, "Bass", true}, {1, "B\xC3\xA4ss", false}, {2, "Keys \xF0\x9F\x8E\xB9", false}}}));

  auto mismatch = request_rename_track(c, 0, "Drums", "x");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, LinkErrorKind::refused);
  EXPECT_EQ(link_error_text(mismatch.error()), "mismatch: track 0 is \"Bass\"");
  ASSERT_TRUE(request_rename_track(c, 0, "Bass", "Gtr \xF0\x9F\x8E\xB8 \xC3\xA4"));
  EXPECT_EQ(control(host, "tracks"), (std::vector<std::string>{"track 0 Audio 0 1 Gtr \xF0\x9F\x8E\xB8 \xC3\xA4",
                                                               "track 1 Audio 0 0 B\xC3\xA4ss",
                                                               "track 2 Instrument 0 0 Keys \xF0\x9F\x8E\xB9"}));

  auto project = request_new_project(c);
  ASSERT_TRUE(project) << link_error_text(project.error());
  EXPECT_EQ(*project, (NewProject{"Band practice", true}));

  control(host, "engine 0");
  auto engine = link_request(c, kCmdActivateEngine, nullptr, kShortLimit);
  ASSERT_TRUE(engine) << link_error_text(engine.error());
  ASSERT_NE(engine->find("engine"), nullptr);
  EXPECT_TRUE(engine->find("engine")->boolean);

  auto status = request_status(c);
  ASSERT_TRUE(status) << link_error_text(status.error());
  EXPECT_EQ(status->project, "Band practice");
  EXPECT_TRUE(status->managed);
  EXPECT_FALSE(status->take_active);

  auto armed = request_arm_tracks(c);
  ASSERT_TRUE(armed) << link_error_text(armed.error());
  EXPECT_EQ(*armed, 2u);
  ASSERT_TRUE(link_request(c, kCmdSessionModeOff, nullptr, kShortLimit));
  ASSERT_TRUE(request_stop(c));

  auto start = request_take_toggle(c);
  ASSERT_TRUE(start) << link_error_text(start.error());
  EXPECT_EQ(*start, (TakeToggle{true, 1}));
  auto stop = request_take_toggle(c);
  ASSERT_TRUE(stop) << link_error_text(stop.error());
  EXPECT_EQ(*stop, (TakeToggle{false, 1}));
  auto markers = control(host, "markers");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_TRUE(markers[0].ends_with(" Take 1")) << markers[0];

  control(host, "modified 1");
  auto ended = request_end_session(c);
  ASSERT_TRUE(ended) << link_error_text(ended.error());
  EXPECT_EQ(*ended, (Ended{true, "Band practice"}));
  EXPECT_EQ(control(host, "actions"),
            (std::vector<std::string>{"action New", "action Save", "action export_project"}));

  auto meters = request_meters(c);
  ASSERT_TRUE(meters) << link_error_text(meters.error());
  EXPECT_EQ(*meters, (Meters{true, {{0, 0, 0, true}, {1, 90, 40, true}}}));
  auto inputs = request_inputs(c);
  ASSERT_TRUE(inputs) << link_error_text(inputs.error());
  EXPECT_EQ(*inputs, (Inputs{true,
                             {{0, "Gtr \xF0\x9F\x8E\xB8 \xC3\xA4", "Audio", true, true},
                              {1, "B\xC3\xA4ss", "Audio", false, true},
                              {2, "Keys \xF0\x9F\x8E\xB9", "Instrument", false, false}}}));

  auto state = control(host, "state");
  ASSERT_FALSE(state.empty());
  EXPECT_TRUE(state[0].ends_with("failures=0")) << testing::read_file(connector.data_dir / "program-link.log");
  // The extension logs into the runner's data folder: both ends name the same folder.
  const std::string log = testing::read_file(connector.data_dir / "program-link.log");
  EXPECT_NE(log.find("init (Program link 2.5, state " + connector.data_dir.string() + ")"), std::string::npos) << log;
  auto lines = control(host, "log");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" init (Program link 2.5, state " + connector.data_dir.string() + ")")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" tcp connected")) << lines[1];
}

}  // namespace
}  // namespace lk::proglink
