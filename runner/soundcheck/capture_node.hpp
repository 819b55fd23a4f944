// Choosing the audio interface's capture node from a PipeWire dump (the JSON array that
// `pw-dump` prints).
//
// A node qualifies when its "/info/props" has a "media.class" that begins with "Audio/Source"
// (virtual sources included), a non-empty "node.name" without ".monitor" in it, and an
// "audio.channels" that is an integer from 1 to `kMaxCaptureChannels`. The count sizes the
// meter, so a dump cannot make it allocate without bound; a node with more channels than any
// real interface is not usable, like one with none. Among the qualifying nodes a USB device wins,
// then the most channels; a tie stays with the earlier node. A node object without
// "/info/props" at all makes the dump unusable: nothing is chosen, whatever came before it.
//
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lk::json {
struct Value;
}

namespace lk::soundcheck {

// Far above the largest real interface.
inline constexpr std::uint64_t kMaxCaptureChannels = 64;

struct CaptureNode {
  std::string name;         // "node.name": the target given to pw-record
  std::string description;  // "node.description", else the name; the interface's name
  std::optional<std::string> usb_name;  // usb_device_name of the name
  std::uint64_t channels = 0;           // 1 to kMaxCaptureChannels
  bool usb = false;                     // "device.bus" is "usb", or the name holds ".usb-"
  friend bool operator==(const CaptureNode&, const CaptureNode&) = default;
};

std::optional<CaptureNode> find_capture_node(const json::Value& dump);

// The device's name inside an ALSA-style node name: the part after ".usb-" (or a leading
// "usb-") up to the next "." with a short numeric suffix ("-00") cut off, e.g.
// "alsa_input.usb-Acme_Box_4-00.analog-stereo" gives "Acme_Box_4". None when the name has no
// such part or it is empty.
std::optional<std::string> usb_device_name(std::string_view node_name);

}  // namespace lk::soundcheck
