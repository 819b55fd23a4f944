// Installing the Bitwig extension the runner carries into Bitwig Studio's Extensions folder.
//
// The check installs a missing file, replaces an older one, leaves an equal or newer one alone
// and never touches a file that something else manages. On this system "something else manages
// it" means: the path is a symbolic link (looked at without following it), or its mode has no
// write bit at all (also when running as root). Any other file that is not a regular file (a
// directory, a FIFO, a socket, a device) is `Failed` "<path> is not a file", so nothing blocks
// on reading it; the installed file is read through a descriptor opened without following
// links. A new file is written to ".LarkspireProgramLink.bwextension.part" in the same folder
// and renamed over the path; a failed write removes that file and leaves the old one as it was.
//
// Blocking file work; no shared state (the caller owns the `checked` flag).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error/error.hpp"
#include "runner/proglink/link.hpp"

namespace lk::proglink {

struct InstallOutcome {
  enum class Kind { Installed, Updated, Current, Kept, Failed };
  Kind kind = Kind::Failed;
  std::string reason;  // Kept and Failed
  friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

// The debug form written to the log: Installed, Updated, Current, Kept("…"), Failed("…").
std::string install_outcome_text(const InstallOutcome& o);

std::filesystem::path link_extensions_folder(const std::filesystem::path& home);

// Not detected: clears `checked`, nothing. Detected and already checked: nothing. Otherwise sets
// `checked` and installs the carried archive into the home folder's Extensions folder.
std::optional<InstallOutcome> ensure_link_extension(bool& checked, bool detected,
                                                    const std::optional<std::filesystem::path>& home);

InstallOutcome install_link_extension(const std::filesystem::path& folder, std::span<const unsigned char> bytes);

// The version in the "META-INF/larkspire-link-version" entry of a ZIP archive held in memory,
// read through the bounded ZIP reader (stored or deflated, at most 64 KiB, its content ending
// exactly at its stated size with its CRC-32), or why there is none: the archive cannot be
// read, has no such entry, the entry is damaged, shorter or longer than it says, larger,
// packed otherwise, not text, or no version (`parse_link_version`).
Result<LinkVersion> read_link_extension_version(std::span<const unsigned char> bytes);
// The version of the archive the runner carries (read once); none when it holds none.
std::optional<LinkVersion> carried_link_extension_version();
// Trims white space, then `parse_major_minor`.
std::optional<LinkVersion> parse_link_version(std::string_view text);


}  // namespace lk::proglink
