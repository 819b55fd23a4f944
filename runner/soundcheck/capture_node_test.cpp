/*
 * Checks how one capture node is picked from the JSON text of a PipeWire dump, and how a USB
 * device name is cut out of a node name. Small builders nest the input: property text becomes a
 * node object, objects become an array, and `choose` parses that array and passes it to the
 * search. Two tables pair an input with its expected result, and a third test looks at the fields
 * of the node that was picked. The tests share no state and need no running PipeWire.
 */
#include "runner/soundcheck/capture_node.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/json.hpp"

namespace lk::soundcheck {
namespace {

// A node object of a dump with the given "/info/props" members (JSON text without braces).
std::string node(const std::string& props) {
  // The literal leaves three braces open, for the node, `info` and `props`, and the tail closes
  // all three. `props` must be a plain member list without a comma at its end.
  return R"({"id":40,"type":"PipeWire:Interface:Node","info":{"state":"suspended","props":{)" + props + "}}}";
}

std::string source(const std::string& name, int channels, const std::string& extra = "") {
  // `extra` lands right behind the channel count, so it has to bring its own leading comma. `name`
  // goes in unescaped: a quote or backslash in it would break the JSON.
  return node(R"("media.class":"Audio/Source","node.name":")" + name + R"(","audio.channels":)" +
              std::to_string(channels) + extra);
}

std::string dump(const std::vector<std::string>& objects) {
  std::string out = "[";
  // `out` holds just "[" until the first object is in, so a size of 1 means no comma yet. An empty
  // list gives "[]".
  for (const auto& o : objects) out += (out.size() > 1 ? "," : "") + o;
  return out + "]";
}

std::optional<CaptureNode> choose(const std::string& text) {
  auto v = json::parse_strict(text);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. Without this
  // check a typo in the JSON would yield nullopt and pass as a case that expects no node.
  EXPECT_TRUE(v) << text;
  return v ? find_capture_node(*v) : std::nullopt;
}

TEST(CaptureNodeChoice, Table) {
  const std::string device = R"({"id":30,"type":"PipeWire:Interface:Device","info":{"props":{"device.name":"x"}}})";
  const std::string no_props = R"({"id":41,"type":"PipeWire:Interface:Node","info":{"state":"idle"}})";
  struct Case {
    const char* what;
    std::string dump;
    std::optional<std::string> chosen;  // the node name, or none
  };
  // The rows together fix the ranking: USB first (2 channels beat 16 on PCI), then the channel
  // count, then the earlier position. Rows marked "skipped" put a fit node beside the unfit one,
  // so they show that the search goes on. A node without props is different: it voids the result
  // even when a fit node came before it.
  const Case cases[] = {
      {"only a monitor source", dump({source("alsa_output.usb-Acme_Box-00.analog-stereo.monitor", 2)}), std::nullopt},
      {"USB wins over more channels",
       dump({source("alsa_input.pci-0000_00_1f.3.analog-stereo", 16), source("alsa_input.usb-Acme_Box-00.x", 2)}),
       "alsa_input.usb-Acme_Box-00.x"},
      {"USB by its bus",
       dump({source("alsa_input.pci-a", 16), source("bus-node", 2, R"(,"device.bus":"usb")")}), "bus-node"},
      {"a bus that is not exactly usb", dump({source("a", 16), source("b", 2, R"(,"device.bus":"USB")")}), "a"},
      {"more channels among USB nodes", dump({source("usb-A", 2), source("usb-B", 8)}), "usb-B"},
      {"more channels first", dump({source("usb-B", 8), source("usb-A", 2)}), "usb-B"},
      {"equal nodes keep the earlier", dump({source("first", 2), source("second", 2)}), "first"},
      {"a virtual source qualifies",
       dump({node(R"("media.class":"Audio/Source/Virtual","node.name":"v","audio.channels":2)")}), "v"},
      {"a sink does not", dump({node(R"("media.class":"Audio/Sink","node.name":"s","audio.channels":2)")}),
       std::nullopt},
      {"a class cut short does not", dump({node(R"("media.class":"Audio/Sour","node.name":"s","audio.channels":2)")}),
       std::nullopt},
      {"a node without props ends the search", dump({source("usb-A", 2), no_props, source("usb-B", 8)}), std::nullopt},
      {"props missing at the end too", dump({source("usb-A", 2), no_props}), std::nullopt},
      {"other object types are passed over", dump({device, source("a", 2)}), "a"},
      {"a device without props is no node",
       dump({R"({"type":"PipeWire:Interface:Device"})", source("a", 2)}), "a"},
      {"not an array", R"({"type":"PipeWire:Interface:Node"})", std::nullopt},
      {"an empty array", "[]", std::nullopt},
      {"zero channels skipped", dump({source("z", 0), source("ok", 1)}), "ok"},
      {"64 channels qualify", dump({source("usb-A", 2), source("usb-B", 64)}), "usb-B"},
      // The count sizes the meter: 100 million channels in a 160-byte dump would take 1.1 GiB.
      {"65 channels skipped", dump({source("usb-A", 2), source("usb-B", 65)}), "usb-A"},
      {"a huge count skipped even on USB", dump({source("pci-a", 2), source("usb-B", 100000000)}), "pci-a"},
      {"a huge count alone leaves no node", dump({source("usb-B", 100000000)}), std::nullopt},
      {"a count past 64 bits skipped",
       dump({node(R"("media.class":"Audio/Source","node.name":"f","audio.channels":18446744073709551616)"),
             source("ok", 1)}),
       "ok"},
      {"negative channels skipped", dump({source("n", -2), source("ok", 1)}), "ok"},
      {"channels as text skipped",
       dump({node(R"("media.class":"Audio/Source","node.name":"t","audio.channels":"2")"), source("ok", 1)}), "ok"},
      {"fractional channels skipped",
       dump({node(R"("media.class":"Audio/Source","node.name":"f","audio.channels":2.0)"), source("ok", 1)}), "ok"},
      {"missing channels skipped", dump({node(R"("media.class":"Audio/Source","node.name":"m")"), source("ok", 1)}),
       "ok"},
      {"an empty name skipped", dump({source("", 8), source("ok", 1)}), "ok"},
      {"a name that is no text skipped",
       dump({node(R"("media.class":"Audio/Source","node.name":7,"audio.channels":8)"), source("ok", 1)}), "ok"},
  };
  for (const auto& c : cases) {
    auto got = choose(c.dump);
    // Wrapping the name in an optional lets "none" be compared like a value, so a wrong row is
    // reported by its label and the loop goes on without dereferencing an empty result.
    EXPECT_EQ(got ? std::optional(got->name) : std::nullopt, c.chosen) << c.what;
  }
}

TEST(CaptureNodeChoice, TheChosenNodesFields) {
  auto got = choose(dump({source("alsa_input.usb-Acme_Box_4-00.multichannel-input", 4,
                                 R"(,"node.description":"Acme Box 4 Multichannel")")}));
  ASSERT_TRUE(got);
  // The third field comes from the node name: the text after "usb-" up to the dot is
  // "Acme_Box_4-00", and dropping "-00" leaves "Acme_Box_4".
  EXPECT_EQ(*got, (CaptureNode{"alsa_input.usb-Acme_Box_4-00.multichannel-input", "Acme Box 4 Multichannel",
                               "Acme_Box_4", 4, true}));

  // An empty description is kept as it is. Only a missing one, or one that is not text, is
  // replaced by the node name, as the next two cases show.
  auto empty = choose(dump({source("pci-in", 2, R"(,"node.description":"")")}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->description, "");
  EXPECT_EQ(empty->usb_name, std::nullopt);
  EXPECT_FALSE(empty->usb);

  auto missing = choose(dump({source("pci-in", 2)}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->description, "pci-in");

  auto not_text = choose(dump({source("pci-in", 2, R"(,"node.description":5)")}));
  ASSERT_TRUE(not_text);
  EXPECT_EQ(not_text->description, "pci-in");
}

// The device is the text after the first "usb-" up to the next dot. A last dash with two digits,
// or with nothing behind it, is dropped once: "Acme-01-02" becomes "Acme-01", while "Acme-1234"
// and "Acme-12a" stay whole. If nothing remains, there is no name. The match is case-sensitive.
TEST(UsbDeviceName, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> device;
  };
  const Case cases[] = {
      {"alsa_input.usb-Acme_Box_4-00.analog-stereo", "Acme_Box_4"},
      {"usb-Acme-1234", "Acme-1234"},
      {"usb-Acme-", "Acme"},
      {"usb-Acme-12a", "Acme-12a"},
      {"usb-Acme-01-02", "Acme-01"},
      {"alsa_input.pci-0000", std::nullopt},
      {"usb-", std::nullopt},
      {"usb-.x", std::nullopt},
      {"usb--00", std::nullopt},
      {"alsa_input.usb-First-00.usb-Second-00", "First"},
      {"x.usb-Box", "Box"},
      {"USB-Box", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usb_device_name(c.name), c.device) << c.name;
}

}  // namespace
}  // namespace lk::soundcheck
