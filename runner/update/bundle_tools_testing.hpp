// Stand-ins for the macOS tools and bundles in tests, on Linux.
//
// `FakeSystemTools` answers for "/usr/bin/ditto" and "/usr/bin/codesign":
// - "ditto -x -k <archive> <dest>" unpacks a zip with libzip, keeping each entry's Unix mode;
//   an archive that cannot be read, or holds any entry that is absolute, climbs out with "..",
//   or is a link, gives no answer and writes nothing.
// - codesign reads the app's "Contents/_CodeSignature/fake-codesign": its first line "valid"
//   makes "--verify" answer, the rest is what "-dv --verbose=2" answers ("" when the file is
//   missing, as for an unsigned app).
// Every call is recorded. `make_bundle` writes a bundle tree, `zip_tree` zips a folder with
// its modes.
//
// Test-only. Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/update/bundle.hpp"

namespace lk::update::testing {

class FakeSystemTools final : public SystemTools {
 public:
  std::optional<std::string> output_if_success(std::string_view program,
                                               const std::vector<std::string>& args) const override;
  std::optional<std::string> output_any_status(std::string_view program,
                                               const std::vector<std::string>& args) const override;
  // "program arg arg ..." per call.
  std::vector<std::string> calls() const;

 private:
  std::optional<std::string> answer(std::string_view program, const std::vector<std::string>& args,
                                    bool need_success) const;
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

struct BundleSpec {
  std::string version = "0.3.13";
  std::string identifier = "org.larkspire.Larkspire";
  // The inner runner's script body after "#!/bin/sh"; empty: print "larkspire <version>".
  std::string runner_script;
  bool window = true;             // write Contents/MacOS/larkspire-runner
  std::string signature = "valid\nTeamIdentifier=TEAM123456\n";  // empty: unsigned
  std::optional<std::string> info_plist;  // empty: an XML plist of identifier and version
};

// Writes `<folder>/<name>` as a bundle.
std::filesystem::path make_bundle(const std::filesystem::path& folder, const std::string& name,
                                  const BundleSpec& spec);

// An XML property list with the two keys.
std::string info_plist_xml(const std::string& identifier, const std::string& version);

struct ZipEntry {
  std::string name;  // a folder ends in "/"
  std::string bytes;
  unsigned mode = 0644;  // Unix mode bits; S_IFLNK marks a link whose bytes are its target
};
void write_zip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries);
// Every file and folder under `root`, named below `prefix` (e.g. "Larkspire.app/").
std::vector<ZipEntry> tree_entries(const std::filesystem::path& root, const std::string& prefix);

}  // namespace lk::update::testing
