// Reading an Ardour session's XML: which recordings its audible regions use, which part of
// each, where they lie on disk, and the key lines of its arrangement.
//
// Documents with a document type or entity declarations are refused before parsing. Errors
// are sentences for the user. Pure apart from the file-system lookups; no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "runner/pack/session_file.hpp"

namespace lk::upload {

Result<SessionReadout> parse_ardour_session(std::string_view bytes, const std::filesystem::path& folder);

bool is_not_zero_text(const std::optional<std::string>& text);

// An attribute value with XML character and entity references resolved; none when a
// reference cannot be resolved.
std::optional<std::string> resolve_xml_references(std::string_view raw);

std::optional<std::filesystem::path> find_ardour_recording_file(const std::string& name,
                                                                 const std::filesystem::path& folder);

}  // namespace lk::upload
