/*
 * Runs the common start-up work of a command: notice, folder lookup, then the move of the former
 * folders.
 */
#include "runner/cli/start.hpp"

#include <cstdio>
#include <filesystem>

#include "runner/state/legacy_move.hpp"

namespace lk::cli {
namespace {

void err_line(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

bool started_under_former_name(std::string_view program_path) {
  if (program_path.empty()) return false;
  // Only the last path component without its extension counts, so "/opt/bin/wrenfold" matches and
  // "/opt/wrenfold/run" does not.
  return std::filesystem::path(program_path).stem().native() == state::kFormerProgramName;
}

Result<state::RunnerDirs> run_start_steps(std::string_view program_path) {
  if (started_under_former_name(program_path)) err_line(kFormerNameNotice);
  auto dirs = state::dirs_for_name(state::kProgramName);
  // The move needs the folders, so a failed lookup returns before anything is moved.
  if (!dirs) return dirs;
  for (const std::string& note : state::move_former_folders(*dirs)) err_line(note);
  return dirs;
}

}  // namespace lk::cli
