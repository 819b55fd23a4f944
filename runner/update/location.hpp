// Install-location checks: whether the updater may replace a program file, and how the
// runner's installation is shown in the status snapshot.
//
// - Kind table (first match wins, compared component by component on the path's text, so
//   "//usr//bin/x" is under "/usr/", "/usrx/bin/x" is not, and a drive-letter or network path
//   never matches): "/nix/store/" nix, "/usr/" package, "/opt/" other, "/snap/" snap,
//   "/var/lib/flatpak/" and "/app/" flatpak, "/gnu/store/" other.
// - Canonical paths come from `realpath`; when that fails the path is used as given.
// - The write test creates ".larkspire-write-test-<pid>" in the folder with
//   O_CREAT|O_EXCL|O_NOFOLLOW and unlinks it again; a test file left by an earlier process with
//   the same id makes it refuse with the system's already-exists text.
// - Every refusal begins with "Updates are managed by your system." except the application
//   bundle's translocation sentence.
// - The package databases are reached only through `PackageQuery`; `query_package_owner`
//   asks `dpkg -S`, then `rpm -qf --qf "%{NAME}\n"`, through a `PackageTool` (the program
//   by name on the search path, our environment with LC_ALL=C, no input, both outputs
//   captured). A path that is not UTF-8 is never passed to either tool.
//
// No state; may block on the file system and on the package tools; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/status/version.hpp"

namespace lk::update {

using status::InstallLocation;
using status::PackageManager;

inline constexpr std::string_view kManagedSentence = "Updates are managed by your system.";
inline constexpr std::string_view kTranslocatedSentence =
    "Move Larkspire to your Applications folder, then open it from there. Updates need that.";

struct PackageOwner {
  PackageManager manager = PackageManager::Dpkg;
  std::vector<std::string> names;  // in the order found; may be empty, hold repeats or ""
  friend bool operator==(const PackageOwner&, const PackageOwner&) = default;
};

class PackageQuery {
 public:
  virtual ~PackageQuery() = default;
  virtual std::optional<PackageOwner> package_owner(const std::filesystem::path& path) const = 0;
};

// Runs a package tool: its standard output (lossy UTF-8) when it started and exited with 0,
// else nothing. Nothing is reported or logged.
class PackageTool {
 public:
  virtual ~PackageTool() = default;
  virtual std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args) const = 0;
};

// The kind word and the refusal naming `path`, or nothing.
struct ManagedKind {
  std::string word;
  std::string refusal;
};
std::optional<ManagedKind> package_managed_kind(const std::filesystem::path& path);

// Component-wise prefix test on the path's text ("/usr/bin/" against "//usr//bin/x").
bool path_under(std::string_view path, std::string_view prefix);

// Nothing when the file may be replaced now, else the sentence for the user.
std::optional<std::string> check_writable(const std::filesystem::path& program);

InstallLocation check_install_location(const std::filesystem::path& program, const PackageQuery& query);

// A tool's output as lines: split at line feeds, a carriage return at a line's end dropped.
std::vector<std::string_view> split_lines(std::string_view text);

// Names from `dpkg -S` output for `path`, and from `rpm -qf --qf "%{NAME}\n"` output.
std::vector<std::string> parse_dpkg_owners(std::string_view output, std::string_view path);
std::vector<std::string> parse_rpm_owners(std::string_view output);
// "larkspire", "larkspire-runner" or "larkspire-desktop", exactly.
bool is_own_package_name(std::string_view name);

std::optional<PackageOwner> query_package_owner(const std::filesystem::path& path, const PackageTool& tool);

// The package tools started through common/proc, each with a time limit (30 s in the
// product): one past its limit is killed with its process group and counts as no answer.
class ProcessPackageTool final : public PackageTool {
 public:
  explicit ProcessPackageTool(std::chrono::milliseconds limit = std::chrono::seconds(30)) : limit_(limit) {}
  std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args) const override;

 private:
  std::chrono::milliseconds limit_;
};

// `query_package_owner` through the given tool.
class SystemPackageQuery final : public PackageQuery {
 public:
  explicit SystemPackageQuery(const PackageTool& tool) : tool_(tool) {}
  std::optional<PackageOwner> package_owner(const std::filesystem::path& path) const override {
    return query_package_owner(path, tool_);
  }

 private:
  const PackageTool& tool_;
};

// macOS application bundles: ".../X.app/Contents/MacOS/<program>" gives ".../X.app".
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& program);
std::optional<std::string> check_bundle_location(const std::filesystem::path& bundle);
bool is_translocated(const std::filesystem::path& path);

}  // namespace lk::update
