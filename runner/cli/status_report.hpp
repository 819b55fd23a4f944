// The local status report of `larkspire status`: pairing, settings and upload state read from
// the runner's own files, without asking a running service.
//
// `print_status` builds the whole text in memory (nothing is printed when it fails) and
// creates nothing: it never writes the settings or the key file and opens `state.db` only
// when the file exists. Texts that come from files or the server (names, paths, error texts)
// are made safe for a terminal first.
//
// Free functions; may run while the service works on the same files.
#pragma once

#include <string>

#include "common/error/error.hpp"
#include "runner/state/dirs.hpp"

namespace lk::cli {

Result<std::string> print_status(const state::RunnerDirs& dirs);

}  // namespace lk::cli
