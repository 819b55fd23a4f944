/*
 * Maps the pairing record to TOML and back, and decides from it whether uploads are refused.
 * Loading reads and parses the text, then fills a default record key by key; saving renders the
 * record and replaces the file atomically. The decision looks only at three flags of the record it
 * is given, so a caller needs a freshly loaded record to notice a change on disk.
 */
#include "runner/state/device.hpp"

#include "common/platform/files.hpp"
#include "runner/state/toml_fields.hpp"
#include "runner/state/toml_writer.hpp"

namespace lk::state {
namespace {

Result<DeviceState> read_device(const toml::table& t) {
  DeviceState d;
  // The pairs hold pointers into `d`, so a found value lands directly in its field and an absent
  // key leaves the default. Spelling out `std::pair` once fixes the element type for the other
  // entries.
  for (auto [key, field] : {std::pair{"server", &d.server}, {"device_name", &d.device_name},
                            {"device_id", &d.device_id}, {"band_id", &d.band_id}, {"band_name", &d.band_name}}) {
    auto v = tomlf::get_string(t, key);
    if (!v) return fail(v.error());
    if (*v) *field = **v;
  }
  for (auto [key, field] : {std::pair{"paired", &d.paired}, {"band_confirmed", &d.band_confirmed},
                            {"revoked", &d.revoked}}) {
    auto v = tomlf::get_bool(t, key);
    if (!v) return fail(v.error());
    if (*v) *field = **v;
  }
  return d;
}

}  // namespace

Result<std::optional<DeviceState>> load_device_state(const std::filesystem::path& path) {
  auto text = platform::read_utf8_file(path);
  if (!text) {
    // An absent file gives an empty optional, while an existing empty file gives a record with all
    // defaults.
    if (text.error().is_not_found()) return std::optional<DeviceState>{};
    return fail(std::move(text.error()).context(path_context("reading {}", path)));
  }
  auto table = tomlf::parse(*text);
  if (!table) return fail(std::move(table.error()).context(path_context("parsing {}", path)));
  auto d = read_device(*table);
  if (!d) return fail(std::move(d.error()).context(path_context("parsing {}", path)));
  return std::optional<DeviceState>(std::move(*d));
}

std::string render_device_state(const DeviceState& d) {
  TomlWriter w;
  w.string("server", d.server);
  w.string("device_name", d.device_name);
  w.string("device_id", d.device_id);
  w.string("band_id", d.band_id);
  w.string("band_name", d.band_name);
  w.boolean("paired", d.paired);
  w.boolean("band_confirmed", d.band_confirmed);
  w.boolean("revoked", d.revoked);
  return w.text();
}

Result<> save_device_state(const DeviceState& state, const std::filesystem::path& path) {
  return platform::write_atomically(path, render_device_state(state));
}

std::optional<std::string> refusal_reason(const DeviceState& state) {
  // The order matters. An unpaired device is told to pair even if `revoked` is set, and a revoked
  // one must not be told to confirm, since confirming would not lift the refusal.
  if (!state.paired) return "not paired; run `larkspire pair --server <url>`";
  if (state.revoked) return "revoked or key replaced - this device may be compromised; re-pair";
  if (!state.band_confirmed) return "pairing not confirmed by the local user; run `larkspire confirm`";
  return std::nullopt;
}

}  // namespace lk::state
