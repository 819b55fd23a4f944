/*
 * Builds the status text from the settings file, the device file, the key file and the upload
 * database, in that order. `print_status` appends to one string and returns it only at the end, so
 * a failure in a later step discards everything gathered before. Values read from files pass
 * through `safe` before they are formatted in.
 */
#include "runner/cli/status_report.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/text/path_key.hpp"
#include "common/text/utf8.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/state/keystore.hpp"
#include "runner/state/state.hpp"

namespace lk::cli {
namespace {

std::string safe(std::string_view s) { return text::strip_terminal_controls(s); }

// Pads the label to 12 columns, so "paired:" (7 characters) gets five spaces and the values line
// up.
void line(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("{:<12}{}\n", label, value);
}

}  // namespace

Result<std::string> print_status(const state::RunnerDirs& dirs) {
  auto config = state::load_runner_config(state::runner_config_path(dirs));
  if (!config) return fail(std::move(config.error()));
  auto device = state::load_device_state(state::device_state_path(dirs));
  if (!device) return fail(std::move(device.error()));

  std::string out;
  // A loaded but empty result means no device is stored; the report then has only this line about
  // pairing and goes on.
  if (!*device) {
    line(out, "paired:", "no");
  } else {
    const state::DeviceState& d = **device;
    // A server named in the settings takes precedence over the one stored with the device.
    line(out, "server:", safe(config->server.value_or(d.server)));
    line(out, "device:", fmt::format("{} ({})", safe(d.device_name), safe(d.device_id)));
    line(out, "band:", fmt::format("{} ({})", safe(d.band_name), safe(d.band_id)));
    line(out, "paired:", d.paired ? "yes" : "no");
    line(out, "confirmed:", d.band_confirmed ? "yes" : "no");
    // A returned reason means uploads are refused; no reason means they are enabled.
    const auto reason = state::refusal_reason(d);
    line(out, "uploads:", reason ? "REFUSED - " + *reason : std::string("enabled"));
  }

  const auto key = state::device_key_path(dirs);
  struct stat st {};
  // Uses lstat so that a symbolic link is seen as itself: a link with no target goes on to the key
  // check instead of being reported as missing. A failing lstat of whatever cause reads as
  // "missing".
  if (::lstat(key.c_str(), &st) != 0) {
    line(out, "key file:", "missing");
  } else if (auto checked = state::check_key_file(key); !checked) {
    line(out, "key file:", "PROBLEM - " + safe(checked.error().outermost()));
  } else {
    line(out, "key file:", "ok (in your user profile)");
  }

  // An unset bandwidth limit is shown as 0.
  out += fmt::format("after_upload: {}   bandwidth_kbps: {}\n", safe(config->after_upload),
                     config->bandwidth_kbps.value_or(0));
  if (config->watch.empty()) {
    line(out, "watching:", "(nothing; `larkspire watch add <dir>`)");
  } else {
    for (const state::Watch& w : config->watch)
      line(out, "watching:", fmt::format("{} [{}{}]", safe(w.path), safe(w.kind), w.stems ? ", track folders" : ""));
  }

  const auto db_path = state::state_db_path(dirs);
  struct stat db_st {};
  // Tested first because opening would create the database. Without one the report ends here, with
  // no "files:" line at all, unlike an existing empty database, which gives "none".
  if (::stat(db_path.c_str(), &db_st) != 0) return out;
  auto db = state::open_state_db(db_path);
  if (!db) return fail(std::move(db.error()));
  auto counts = state::status_counts(*db);
  if (!counts) return fail(std::move(counts.error()));
  std::string files;
  for (const auto& [status, count] : *counts) {
    if (!files.empty()) files += ' ';
    files += fmt::format("{}={}", safe(status), count);
  }
  line(out, "files:", files.empty() ? "none" : files);
  auto errors = state::recent_errors(*db, 5);
  if (!errors) return fail(std::move(errors.error()));
  // At most five errors, in the order `recent_errors` gives them; the stored path key is turned
  // into its display form before it is cleaned.
  for (const auto& [path, error] : *errors)
    out += fmt::format("  last error: {}: {}\n", safe(text::key_display(path)), safe(error));
  return out;
}

}  // namespace lk::cli
