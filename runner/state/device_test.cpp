/*
 * Checks the pairing record's file format and the order of the refusal rules. The file tests write
 * TOML to a temporary folder, load it, and compare either the full record or the two ends of the
 * error chain; the fixtures are also saved and loaded again. The refusal tests need no file and
 * set the flags on a record directly.
 */
#include "runner/state/device.hpp"

#include <gtest/gtest.h>

#include "testing/hermetic.hpp"

namespace lk::state {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::write_file;

TEST(DeviceStateFile, MissingIsAbsent) {
  auto d = load_device_state(make_temp_dir() / "device.toml");
  // Two levels are checked: the load succeeds, and the optional inside it is empty. A missing file
  // is thus not an error.
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->has_value());
}

TEST(DeviceStateFile, FixturesLoadToRecords) {
  // Filled by position, so the values follow the field order of `DeviceState`; the last three are
  // `paired`, `band_confirmed` and `revoked`.
  DeviceState full{"https://band.example", "Rehearsal PC", "0b8f3c1e-2f6a-4c55-9d7e-1a2b3c4d5e6f", "b1",
                   "The Larks", true, true, false};
  struct Case {
    const char* name;
    const char* text;
    DeviceState want;
  } cases[] = {
      {"empty", "", DeviceState{}},
      {"only paired", "paired = true\n", DeviceState{.paired = true}},
      {"unknown key", "colour = 1\nrevoked = true\n", DeviceState{.revoked = true}},
      {"full",
       "server = \"https://band.example\"\ndevice_name = \"Rehearsal PC\"\n"
       "device_id = \"0b8f3c1e-2f6a-4c55-9d7e-1a2b3c4d5e6f\"\nband_id = \"b1\"\nband_name = \"The Larks\"\n"
       "paired = true\nband_confirmed = true\nrevoked = false\n",
       full},
  };
  for (const auto& c : cases) {
    fs::path p = make_temp_dir() / "device.toml";
    write_file(p, c.text);
    auto got = load_device_state(p);
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.want) << c.name;
    ASSERT_TRUE(save_device_state(**got, p));
    EXPECT_EQ(**load_device_state(p), c.want) << c.name;
    // The save rebuilds the text from the record, so the unknown `colour` key of the third fixture
    // has to be gone.
    EXPECT_EQ(read_file(p).find("colour"), std::string::npos);
  }
}

TEST(DeviceStateFile, SavesAllEightKeysInOrder) {
  // Unset strings must appear as empty strings and false flags as false, unlike the settings file,
  // which omits some defaults.
  EXPECT_EQ(render_device_state(DeviceState{.device_id = "ab-12", .paired = true}),
            "server = \"\"\ndevice_name = \"\"\ndevice_id = \"ab-12\"\nband_id = \"\"\nband_name = \"\"\n"
            "paired = true\nband_confirmed = false\nrevoked = false\n");
}

TEST(DeviceStateFile, WrongTypeFailsUnderParsing) {
  fs::path p = make_temp_dir() / "device.toml";
  // Valid TOML with the wrong type: the parser accepts it and `read_device` rejects it, yet the
  // error must still carry the "parsing" context.
  write_file(p, "paired = \"yes\"\n");
  auto got = load_device_state(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().outermost(), "parsing " + p.string());
  EXPECT_NE(got.error().cause().find("`paired`"), std::string::npos);
}

TEST(DeviceStateFile, NonAsciiOutsideAStringIsAParseError) {
  // These are well-formed characters in places where TOML allows none, so the read succeeds and
  // the failure must come from the parser.
  for (const char* text : {"server = \"x\" \u00e9\n", "\u00a9\n", "paired = true \u03a9\n", "band_id = \u2d30\n"}) {
    fs::path p = make_temp_dir() / "device.toml";
    write_file(p, text);
    auto got = load_device_state(p);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().outermost(), "parsing " + p.string()) << text;
    EXPECT_NE(got.error().cause().find("TOML parse error at line 1"), std::string::npos) << got.error().cause();
  }
}

}  // namespace
}  // namespace lk::state

TEST(RefusalReason, FirstRuleThatHoldsDecides) {
  struct Case {
    bool paired, revoked, confirmed;
    std::optional<std::string> reason;
  };
  // The first row has every flag set except `paired`, and the second is both revoked and
  // unconfirmed, so two rules apply to each and the earlier one must answer. The last row is the
  // one combination that permits uploads.
  const Case cases[] = {
      {false, true, true, "not paired; run `larkspire pair --server <url>`"},
      {true, true, false, "revoked or key replaced - this device may be compromised; re-pair"},
      {true, false, false, "pairing not confirmed by the local user; run `larkspire confirm`"},
      {true, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    lk::state::DeviceState d;
    d.paired = c.paired;
    d.revoked = c.revoked;
    d.band_confirmed = c.confirmed;
    EXPECT_EQ(lk::state::refusal_reason(d), c.reason);
  }
}
