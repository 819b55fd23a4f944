/*
 * Picks one recording node from a parsed PipeWire dump and derives a device name from the node's
 * name. Each node object is reduced to its properties, turned into a candidate if it qualifies,
 * and compared with the best one so far. A candidate that fails is skipped, but a node without
 * properties ends the search with no result.
 */
#include "runner/soundcheck/capture_node.hpp"

#include <algorithm>

#include "common/json/json.hpp"

namespace lk::soundcheck {
namespace {

using json::Value;

// A member of another type counts as missing. The pointer leads into the dump, so it is valid only
// as long as that value is.
const std::string* string_member(const Value& props, std::string_view key) {
  const Value* v = props.find(key);
  return v && v->kind == Value::Kind::String ? &v->string : nullptr;
}

// The value at the JSON pointer "/info/props", or nullptr when it does not resolve.
const Value* info_props(const Value& node) {
  const Value* info = node.find("info");
  if (!info || info->kind != Value::Kind::Object) return nullptr;
  return info->find("props");
}

bool is_node_object(const Value& v) {
  if (v.kind != Value::Kind::Object) return false;
  const std::string* type = string_member(v, "type");
  return type && *type == "PipeWire:Interface:Node";
}

// The node described by `props`, or none when it does not qualify as a capture source.
std::optional<CaptureNode> candidate(const Value& props) {
  const std::string* media_class = string_member(props, "media.class");
  if (!media_class || !media_class->starts_with("Audio/Source")) return std::nullopt;
  const std::string* name = string_member(props, "node.name");
  if (!name || name->empty() || name->find(".monitor") != std::string::npos) return std::nullopt;
  const Value* channels = props.find("audio.channels");
  // The count must have been parsed as an unsigned integer, so a negative number or a string such
  // as "2" disqualifies the node.
  if (!channels || channels->kind != Value::Kind::Unsigned || channels->unsigned_number == 0 ||
      channels->unsigned_number > kMaxCaptureChannels) {
    return std::nullopt;
  }
  CaptureNode node;
  node.name = *name;
  const std::string* bus = string_member(props, "device.bus");
  node.usb = (bus && *bus == "usb") || name->find(".usb-") != std::string::npos;
  const std::string* description = string_member(props, "node.description");
  node.description = description ? *description : *name;
  node.usb_name = usb_device_name(*name);
  node.channels = channels->unsigned_number;
  return node;
}

}  // namespace

std::optional<CaptureNode> find_capture_node(const Value& dump) {
  if (dump.kind != Value::Kind::Array) return std::nullopt;
  std::optional<CaptureNode> kept;
  for (const Value& item : dump.items) {
    if (!is_node_object(item)) continue;
    const Value* props = info_props(item);
    if (!props) return std::nullopt;
    auto node = candidate(*props);
    if (!node) continue;
    // USB is weighed before channels: a USB node with 2 beats another kind with 32, and a later
    // USB node with 18 then replaces it. The strict comparison keeps the earlier node on a tie.
    bool better = !kept || (node->usb && !kept->usb) ||
                  (node->usb == kept->usb && node->channels > kept->channels);
    if (better) kept = std::move(node);
  }
  return kept;
}

std::optional<std::string> usb_device_name(std::string_view name) {
  constexpr std::string_view kMarker = ".usb-";
  std::string_view rest;
  if (auto at = name.find(kMarker); at != std::string_view::npos) {
    rest = name.substr(at + kMarker.size());
    rest = rest.substr(0, rest.find(kMarker));
  } else if (name.starts_with("usb-")) {
    rest = name.substr(4);
  } else {
    return std::nullopt;
  }
  // Cutting at the dot comes before the dash search, which would otherwise find the dash in an
  // ending like ".analog-stereo".
  rest = rest.substr(0, rest.find('.'));
  if (auto dash = rest.rfind('-'); dash != std::string_view::npos) {
    std::string_view tail = rest.substr(dash + 1);
    // At most three digits count as a suffix, so "Box-1234-00" loses "-00" but keeps "-1234". An
    // empty tail passes too, which removes a trailing dash.
    bool numeric = tail.size() <= 3 && std::ranges::all_of(tail, [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) rest = rest.substr(0, dash);
  }
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace lk::soundcheck
