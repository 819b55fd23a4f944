// Whether the band this computer was paired to is the right one: uploads start only once
// `band_confirmed` in device.toml is true.
//
// `bands_match`: both names trimmed of Unicode white space, then equal byte for byte with only
// the ASCII letters folded (so "ÄRGER" is not "ärger"). `check_band_confirmation`: a matching
// expected name confirms silently; a different one prints the mismatch line; then, with no
// terminal, the band stays unconfirmed, else the person is asked. Names in printed lines have
// control characters and terminal escapes removed; comparisons use them as received.
// `confirm_pairing` runs the check on device.toml's pairing ("not paired" when there is none
// or it is not paired; the revoked flag is not consulted) and saves the outcome both ways.
// `confirm_command` is the `confirm` command: its line on `out`, exit 0 or 2. Run with no
// terminal to ask on and no expected name (from a script), it changes nothing: the stored
// answer stands, whatever it is, and `err` says how to run it; exit 2, as for a usage error.
//
// Free functions; they block on file I/O and on the console.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "runner/api/pair_console.hpp"
#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"

namespace lk::cli {

bool bands_match(std::string_view expected, std::string_view band);

bool check_band_confirmation(const std::optional<std::string>& expected, std::string_view band, api::PairingUi& ui);

Result<state::DeviceState> confirm_pairing(const state::RunnerDirs& dirs, const std::optional<std::string>& expected,
                                           api::PairingUi& ui);

Result<int> confirm_command(const state::RunnerDirs& dirs, const std::optional<std::string>& expected,
                            api::PairingUi& ui, std::FILE* out, std::FILE* err);

}  // namespace lk::cli
