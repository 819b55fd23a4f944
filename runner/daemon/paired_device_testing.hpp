// Test helper: makes the data folders hold a computer paired with, and confirmed for, the band
// "The Wrens" on the fake web service `svc`: a new device key (replacing any earlier one), the
// device registered with `svc` under `device_id`, and device.toml naming `svc` as its server.
//
// Test-only; failures are reported through GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"
#include "runner/state/keystore.hpp"
#include "testing/fake_service.hpp"

namespace lk::daemon::testing {

inline void save_paired_device(lk::testing::FakeService& svc, const state::RunnerDirs& dirs, const std::string& device_id) {
  auto key = *state::generate_device_key();
  std::filesystem::remove(state::device_key_path(dirs));  // an earlier round's
  EXPECT_TRUE(state::create_device_key_file(state::device_key_path(dirs), key));
  svc.register_device(device_id, key.public_key());
  state::DeviceState d;
  d.server = svc.url();
  d.device_name = "rehearsal-pc";
  d.device_id = device_id;
  d.band_id = "band-1";
  d.band_name = "The Wrens";
  d.paired = true;
  d.band_confirmed = true;
  EXPECT_TRUE(state::save_device_state(d, state::device_state_path(dirs)));
}

}  // namespace lk::daemon::testing
