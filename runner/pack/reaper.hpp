// Reading a Reaper project's text: which audio files its audible items play, which part of
// each, where they lie on disk, and the key lines of its arrangement.
//
// Malformed lines never fail the read; the only error is a text that is not a project.
// Pure apart from the file-system lookups; no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "runner/pack/session_file.hpp"

namespace lk::upload {

Result<SessionReadout> parse_reaper_project(std::string_view bytes, const std::filesystem::path& folder);

// Tokens of one project line: white space separates, quotes (", ', `) group and are dropped.
std::vector<std::string> split_rpp_line(std::string_view line);

double parse_number_or_zero(const std::optional<std::string>& token);

std::optional<std::filesystem::path> find_reaper_recording_file(const std::string& source,
                                                                 const std::filesystem::path& folder,
                                                                 const std::string& record_path);

}  // namespace lk::upload
