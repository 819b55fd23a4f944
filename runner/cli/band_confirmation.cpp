/*
 * Decides whether a paired band is the right one and stores that decision. The comparison feeds
 * the check, which may ask the person; the check feeds the step that loads, updates and saves the
 * device state; and the command turns the saved flag into a line and an exit code. The load and
 * save are separate steps with a possible wait for an answer between them, and no lock is taken
 * here.
 */
#include "runner/cli/band_confirmation.hpp"

#include "common/text/utf8.hpp"

namespace lk::cli {
namespace {

// Bytes above 127 pass through unchanged whether `char` is signed or not, so the parts of a
// multi-byte UTF-8 letter are never altered.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool bands_match(std::string_view expected, std::string_view band) {
  const std::string_view a = text::trim_white_space(expected);
  const std::string_view b = text::trim_white_space(band);
  // Folding maps one byte to one byte, so names of different trimmed length cannot match, and the
  // loop may index both by `i`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool check_band_confirmation(const std::optional<std::string>& expected, std::string_view band, api::PairingUi& ui) {
  if (expected) {
    if (bands_match(*expected, band)) return true;
    ui.print_line("Expected band " + text::strip_terminal_controls(*expected) + " but the server paired this runner to " +
                  text::strip_terminal_controls(band) + ".");
  }
  if (!ui.stdin_is_terminal()) return false;
  return ui.ask_band_confirmation(band);
}

Result<state::DeviceState> confirm_pairing(const state::RunnerDirs& dirs, const std::optional<std::string>& expected,
                                           api::PairingUi& ui) {
  const auto path = state::device_state_path(dirs);
  auto loaded = state::load_device_state(path);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded || !(*loaded)->paired) return fail("not paired");
  state::DeviceState device = std::move(**loaded);
  device.band_confirmed = check_band_confirmation(expected, device.band_name, ui);
  // A failed save becomes the result, so the command never announces a confirmation that was not
  // stored.
  if (auto saved = state::save_device_state(device, path); !saved) return fail(std::move(saved.error()));
  return device;
}

Result<int> confirm_command(const state::RunnerDirs& dirs, const std::optional<std::string>& expected,
                            api::PairingUi& ui, std::FILE* out, std::FILE* err) {
  if (!expected && !ui.stdin_is_terminal()) {
    // Nobody can answer, and silence is no "no": a working pairing must not be turned off by a
    // script. "Not paired" still comes first.
    auto loaded = state::load_device_state(state::device_state_path(dirs));
    // A file that cannot be loaded is an error, while an absent one gives an empty optional and
    // falls to "not paired".
    if (!loaded) return fail(std::move(loaded.error()));
    if (!*loaded || !(*loaded)->paired) return fail("not paired");
    const std::string text =
        "error: there is no terminal to ask on and no --expect-band was given; nothing was changed\n\n"
        "Run `larkspire confirm` in a terminal and answer the question, or name the band:\n"
        "  larkspire confirm --expect-band \"" +
        text::strip_terminal_controls((*loaded)->band_name) + "\"\n";
    std::fwrite(text.data(), 1, text.size(), err);
    return 2;
  }
  auto device = confirm_pairing(dirs, expected, ui);
  if (!device) return fail(std::move(device.error()));
  const std::string_view line =
      device->band_confirmed ? "Confirmed. Uploads enabled.\n" : "Not confirmed. Uploads stay disabled.\n";
  std::fwrite(line.data(), 1, line.size(), out);
  return device->band_confirmed ? 0 : 2;
}

}  // namespace lk::cli
