// device.toml: this computer's pairing with a band (`DeviceState`).
//
// A missing file means "not paired" (absent). Every key is optional when read; unknown keys
// are dropped by the next save, which writes all eight keys in a fixed order through
// write_atomically. Errors come under "reading {}" or "parsing {}". Free functions;
// thread-safe (the last writer wins).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error/error.hpp"

namespace lk::state {

struct DeviceState {
  std::string server;
  std::string device_name;
  std::string device_id;
  std::string band_id;
  std::string band_name;
  bool paired = false;
  bool band_confirmed = false;
  bool revoked = false;
  friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

Result<std::optional<DeviceState>> load_device_state(const std::filesystem::path& path);
Result<> save_device_state(const DeviceState& state, const std::filesystem::path& path);
std::string render_device_state(const DeviceState& state);

// Why this computer may not upload, first rule first: not paired "not paired; run `larkspire
// pair --server <url>`", revoked "revoked or key replaced - this device may be compromised;
// re-pair", band not confirmed "pairing not confirmed by the local user; run `larkspire
// confirm`"; none when uploads are enabled.
std::optional<std::string> refusal_reason(const DeviceState& state);

}  // namespace lk::state
