// Projects of recording programs the service cannot send, found in the watched folders, and
// the sentence that tells the user how to get such a project to the band instead.
//
// A refresh looks at each watched folder and at most 500 of its direct sub-folders (at most
// 20,000 entries per folder, names beginning with "." passed over); a project may be a file or
// a folder (Logic Pro's are folders) and is not searched further. The list is newest first;
// equal times keep the order found. Nothing is reported; unreadable folders give nothing.
// Plain functions of the file system; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lk::daemon {

struct OtherProject {
  std::string name;
  std::string program;
  std::uint64_t saved_ns = 0;
  friend bool operator==(const OtherProject&, const OtherProject&) = default;
};

inline constexpr std::size_t kMaxOtherSubfolders = 500;

std::vector<OtherProject> other_music_programs(const std::vector<std::filesystem::path>& watched);
void scan_for_other_projects(const std::filesystem::path& folder, std::vector<OtherProject>& found,
                             std::vector<std::filesystem::path>& subfolders);
std::string dawproject_hint(std::string_view program);

}  // namespace lk::daemon
