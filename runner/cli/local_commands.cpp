/*
 * Changes the files on this computer first and prints to `out` afterwards, so a failure leaves
 * `out` untouched and comes back as the error alone. Having nothing to do still counts as success:
 * a folder already watched, a folder not watched or no pairing files each give their own line and
 * code 0. Nothing is kept in memory between calls; the settings file and the two device files are
 * the whole state.
 */
#include "runner/cli/local_commands.hpp"

#include <system_error>

#include "common/text/utf8.hpp"
#include "runner/state/settings.hpp"

namespace lk::cli {
namespace {

void print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

Error watch_error(const state::WatchError& e) { return Error(e.message); }

}  // namespace

Result<int> watch_command(const WatchArgs& args, const state::RunnerDirs& dirs, std::FILE* out) {
  const auto config = state::runner_config_path(dirs);
  using Kind = state::WatchChange::Kind;
  if (const auto* add = std::get_if<WatchAddArgs>(&args.cmd)) {
    const std::string folder = text::path_lossy(add->dir);
    auto change = state::add_watch_folder(config, folder, add->kind, false);
    if (!change) return fail(watch_error(change.error()));
    if (add->no_stems) {
      // The folder stays watched when this fails; the command still reports the failure.
      auto stems = state::set_watch_stems(config, folder, false);
      if (!stems) return fail(watch_error(stems.error()));
    }
    if (change->kind == Kind::kAdded) {
      print(out, "now watching " + change->folder + "\n");
      print(out, kRestartNote);
    } else {
      print(out, "already watching " + change->folder + "\n");
    }
    return 0;
  }
  // The variant is taken to hold a removal here; `std::get` would throw on another alternative.
  const auto& remove = std::get<WatchRemoveArgs>(args.cmd);
  auto change = state::remove_watch_folder(config, text::path_lossy(remove.dir), false);
  if (!change) return fail(watch_error(change.error()));
  if (change->kind == Kind::kRemoved) {
    print(out, "no longer watching " + change->folder + "\n");
    print(out, kRestartNote);
  } else {
    print(out, change->folder + " was not being watched\n");
  }
  return 0;
}

Result<int> unpair_command(const state::RunnerDirs& dirs, std::FILE* out) {
  bool deleted = false;
  for (const auto& path : {state::device_state_path(dirs), state::device_key_path(dirs)}) {
    std::error_code ec;
    // A missing file gives false with `ec` clear, so `ec` alone marks a real failure.
    const bool removed = std::filesystem::remove(path, ec);
    if (ec) return fail(Error::os(ec.value()).context(path_context("removing {}", path)));
    // With device.toml gone and device.key present, `removed` is false and then true, so the key
    // alone counts as an unpairing.
    deleted = deleted || removed;
  }
  print(out, deleted ? "Unpaired locally; device key deleted. Ask a band member to revoke this device on the server.\n"
                     : "Nothing to unpair.\n");
  return 0;
}

Result<int> autostart_command(const AutostartArgs&) { return fail(std::string(kAutostartRefusal)); }

}  // namespace lk::cli
