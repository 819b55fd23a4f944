// Updating a macOS application bundle as a whole: "X.app/Contents/MacOS/larkspire" and
// "X.app/Contents/MacOS/larkspire-runner" are swapped together with the bundle around them.
//
// - `SystemTools` runs the system's "/usr/bin/ditto" and "/usr/bin/codesign" (absolute paths,
//   an argument list, no input, both outputs captured): the answer is standard output followed
//   by standard error, each lossy UTF-8. `output_if_success` answers only when the tool started
//   and exited with 0, `output_any_status` whenever it started. The update steps take the tools
//   as an argument, so tests can stand in their own.
// - `unpack_zip_with_ditto`: "ditto -x -k <archive> <dest>", then exactly one application
//   folder (an "app" extension, a folder with links followed) must lie in `dest`.
// - `read_bundle_info`: "Contents/Info.plist" (XML or binary, at most 1 MiB) must be a
//   dictionary with string values for "CFBundleIdentifier" and "CFBundleShortVersionString".
// - `check_new_app`: identifier `kBundleIdentifier` (the notifications' identifier), the
//   expected version exactly, and both inner executables present as regular files.
// - `check_app_signature`: "codesign --verify --deep --strict" must pass; when the installed
//   bundle shows a team ("TeamIdentifier=" in "codesign -dv --verbose=2"), the new one must
//   show the same.
// - `app_paths`: beside the bundle ".X.app.new" (staged) and ".X.app.previous" (previous);
//   `replace_app` swaps the staged bundle in and keeps the installed one as previous;
//   `rollback_app` swaps previous and current through "X.app.undo".
// - Recursive deletes never follow links: a link is removed as itself, its target untouched.
//
// No state; every operation blocks on the file system and the tools; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace lk::update {

inline constexpr std::string_view kDittoPath = "/usr/bin/ditto";
inline constexpr std::string_view kCodesignPath = "/usr/bin/codesign";
// The inner executables a new bundle must hold, in the order they are checked.
inline constexpr std::string_view kBundleRunner = "Contents/MacOS/larkspire";
inline constexpr std::string_view kBundleWindow = "Contents/MacOS/larkspire-runner";
inline constexpr std::uint64_t kMaxInfoPlistBytes = 1'048'576;

class SystemTools {
 public:
  virtual ~SystemTools() = default;
  virtual std::optional<std::string> output_if_success(std::string_view program,
                                                       const std::vector<std::string>& args) const = 0;
  virtual std::optional<std::string> output_any_status(std::string_view program,
                                                       const std::vector<std::string>& args) const = 0;
};

// The tools started through common/proc. A tool past `limit` is killed with its process
// group and counts as one that gave no answer.
class ProcessSystemTools final : public SystemTools {
 public:
  explicit ProcessSystemTools(std::chrono::milliseconds limit = std::chrono::minutes(10)) : limit_(limit) {}
  std::optional<std::string> output_if_success(std::string_view program,
                                               const std::vector<std::string>& args) const override;
  std::optional<std::string> output_any_status(std::string_view program,
                                               const std::vector<std::string>& args) const override;

 private:
  std::chrono::milliseconds limit_;
};

struct BundleInfo {
  std::string identifier;
  std::string version;
  friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

struct AppPaths {
  std::filesystem::path current;
  std::filesystem::path staged;
  std::filesystem::path previous;
  friend bool operator==(const AppPaths&, const AppPaths&) = default;
};

// The expected identifier: the one the runner's notifications are filed under.
std::string_view bundle_identifier();

Result<std::filesystem::path> unpack_zip_with_ditto(const std::filesystem::path& archive,
                                                    const std::filesystem::path& dest, const SystemTools& tools);
bool is_app_dir(const std::filesystem::path& path);
std::optional<BundleInfo> read_bundle_info(const std::filesystem::path& app);
Result<> check_new_app(const std::filesystem::path& app, std::string_view version);
Result<> check_app_signature(const std::filesystem::path& installed, const std::filesystem::path& fresh,
                             const SystemTools& tools);
std::optional<std::string> team_identifier(const SystemTools& tools, const std::filesystem::path& app);
AppPaths app_paths(const std::filesystem::path& bundle);
Result<> replace_app(const AppPaths& paths);
Result<> rollback_app(const AppPaths& paths);

// Whatever lies at `path`, removed with all its content; links are removed as themselves.
// Nothing there is no failure.
Result<> remove_tree(const std::filesystem::path& path);

}  // namespace lk::update
