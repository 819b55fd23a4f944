// The Bitwig extension archive the runner carries and installs ("LarkspireProgramLink.bwextension").
//
// The bytes are packed at build time from the extension's class files by the same fixed
// layout every time, so two builds of the same sources give identical bytes; the installer
// compares an installed file with them byte for byte. Built only where a JDK is present (a
// missing javac fails the targets that link this, and only those). Immutable; thread-safe.
#pragma once

#include <span>
#include <string_view>

namespace lk::proglink {

inline constexpr std::string_view kLinkExtensionFileName = "LarkspireProgramLink.bwextension";

std::span<const unsigned char> link_extension_archive();

}  // namespace lk::proglink
