/*
 * Plays ditto and codesign for the tests and builds the bundles and zips they work on. Each call
 * is logged and then answered by program path: ditto really unpacks through libzip, codesign reads
 * its answer from a "fake-codesign" file inside the bundle. make_bundle writes that file,
 * tree_entries lists the folder, and write_zip stores the entries with the Unix modes that unpack
 * reads back. The log is the state shared between calls and is guarded by `mu_`.
 */
#include "runner/update/bundle_tools_testing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "testing/hermetic.hpp"

namespace lk::update::testing {
namespace {

namespace fs = std::filesystem;

// Accepts relative names without a ".." part. Whole parts are compared, so "a..b/c" passes and
// "x/../y" does not. Refusing the empty name also keeps `name.back()` valid in unpack.
bool safe_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // With a trailing slash `start` ends up equal to the size; substr allows that and gives an empty
  // last part, which ends the loop.
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// Works in two passes: every name and type is checked before anything is written, so one bad entry
// refuses the archive with `dest` untouched. A failure in the second pass leaves the files written
// so far.
bool unpack(const std::string& archive, const fs::path& dest) {
  int err = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(archive.c_str(), ZIP_RDONLY, &err), &zip_discard);
  if (!za) return false;
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  struct Item {
    std::string name;
    unsigned mode;
  };
  std::vector<Item> items;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name || !safe_name(name)) return false;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    // The upper 16 bits are a Unix mode only if the entry was made on Unix; otherwise 0 stands for
    // "unknown".
    const unsigned mode = opsys == ZIP_OPSYS_UNIX ? (attr >> 16) : 0;
    // A link could lead a later entry out of `dest`.
    if (S_ISLNK(mode)) return false;
    items.push_back({name, mode});
  }
  for (zip_int64_t i = 0; i < n; ++i) {
    const Item& item = items[static_cast<std::size_t>(i)];
    const fs::path out = dest / item.name;
    std::error_code ec;
    if (item.name.back() == '/') {
      fs::create_directories(out, ec);
      if (ec) return false;
      continue;
    }
    // A zip need not list a folder before the files in it.
    fs::create_directories(out.parent_path(), ec);
    if (ec) return false;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zf(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0),
                                                          &zip_fclose);
    if (!zf) return false;
    // 0100755 gives 0755, an unknown mode 0644; set-id and sticky bits are dropped.
    const unsigned perms = (item.mode & 07777) ? (item.mode & 0777) : 0644;
    // O_EXCL makes a repeated name fail instead of overwriting. The umask may trim `perms` here,
    // which is why fchmod sets them again after the writing.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
    if (fd < 0) return false;
    char buf[8192];
    zip_int64_t got = 0;
    bool ok = true;
    while ((got = zip_fread(zf.get(), buf, sizeof buf)) > 0)
      if (::write(fd, buf, static_cast<std::size_t>(got)) != got) ok = false;
    ::fchmod(fd, perms);
    ::close(fd);
    // Checked only after the close, so a failed read or write does not leak the descriptor.
    if (got < 0 || !ok) return false;
  }
  return true;
}

// Nothing is quoted: an argument with a blank looks like two in the log.
std::string join(std::string_view program, const std::vector<std::string>& args) {
  std::string line(program);
  for (const auto& a : args) line += " " + a;
  return line;
}

}  // namespace

std::optional<std::string> FakeSystemTools::answer(std::string_view program, const std::vector<std::string>& args,
                                                   bool need_success) const {
  {
    // The lock covers the log alone, not the file work below. Logging comes first, so refused
    // calls are recorded too.
    std::lock_guard lock(mu_);
    calls_.push_back(join(program, args));
  }
  if (program == kDittoPath) {
    if (args.size() != 4 || args[0] != "-x" || args[1] != "-k") return std::nullopt;
    if (!unpack(args[2], args[3])) return std::nullopt;
    // An empty string means "ran and printed nothing"; only nullopt means failure.
    return std::string();
  }
  if (program != kCodesignPath || args.empty()) return std::nullopt;
  // The bundle is taken from the last argument, whatever flags precede it.
  const fs::path sig = fs::path(args.back()) / "Contents/_CodeSignature/fake-codesign";
  std::string text;
  if (fs::exists(sig)) text = lk::testing::read_file(sig);
  // "valid\nTeamIdentifier=TEAM1\n" splits into "valid" and the team line. A missing file leaves
  // both parts empty, so verification fails and "-dv" prints nothing.
  const auto nl = text.find('\n');
  const std::string first = text.substr(0, nl);
  const std::string rest = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  if (args.front() == "--verify") {
    if (first != "valid") return std::nullopt;
    return std::string();
  }
  // Any codesign call other than "--verify" acts like one that printed its text but exited with an
  // error, so its text is reachable through output_any_status only.
  if (need_success) return std::nullopt;
  return rest;
}

std::optional<std::string> FakeSystemTools::output_if_success(std::string_view program,
                                                              const std::vector<std::string>& args) const {
  return answer(program, args, true);
}

std::optional<std::string> FakeSystemTools::output_any_status(std::string_view program,
                                                              const std::vector<std::string>& args) const {
  return answer(program, args, false);
}

std::vector<std::string> FakeSystemTools::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The values are inserted without XML escaping, so "&" or "<" in them would break the plist.
std::string info_plist_xml(const std::string& identifier, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n"
         "</dict>\n</plist>\n";
}

fs::path make_bundle(const fs::path& folder, const std::string& name, const BundleSpec& spec) {
  const fs::path app = folder / name;
  fs::create_directories(app / "Contents/MacOS");
  // A given `info_plist` replaces the generated one whole; `identifier` is then unused and
  // `version` only reaches the scripts.
  lk::testing::write_file(app / "Contents/Info.plist",
                          spec.info_plist.value_or(info_plist_xml(spec.identifier, spec.version)));
  const std::string body = spec.runner_script.empty() ? "echo larkspire " + spec.version + "\n" : spec.runner_script;
  lk::testing::write_file(app / kBundleRunner, "#!/bin/sh\n" + body);
  fs::permissions(app / kBundleRunner, fs::perms(0755));
  if (spec.window) {
    lk::testing::write_file(app / kBundleWindow, "#!/bin/sh\necho larkspire-runner " + spec.version + " gui_deps=1\n");
    fs::permissions(app / kBundleWindow, fs::perms(0755));
  }
  // An empty signature writes no file, which the fake codesign treats as unsigned.
  if (!spec.signature.empty()) {
    fs::create_directories(app / "Contents/_CodeSignature");
    lk::testing::write_file(app / "Contents/_CodeSignature/fake-codesign", spec.signature);
  }
  return app;
}

void write_zip(const fs::path& zip, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("cannot create " + zip.string());
  for (const auto& e : entries) {
    zip_int64_t idx = -1;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip reads the buffer only in zip_close, after this loop, so it gets a copy of its own.
      // The last argument of zip_source_buffer hands over ownership, and libzip releases it with
      // free, hence malloc. The extra byte avoids a zero-size request for empty files.
      char* copy = static_cast<char*>(std::malloc(e.bytes.size() + 1));
      std::memcpy(copy, e.bytes.data(), e.bytes.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.bytes.size(), 1);
      // A repeated file name replaces the earlier entry instead of failing.
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (idx < 0) throw std::runtime_error("cannot add " + e.name);
    // A mode that already has type bits is kept, so a caller can store a link; a bare 0755 becomes
    // the regular file 0100755.
    const unsigned mode = e.name.back() == '/' ? (S_IFDIR | 0755) : ((e.mode & S_IFMT) ? e.mode : (S_IFREG | e.mode));
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
  }
  // The archive is written here, so errors with its content or the disk show up only now.
  if (zip_close(za) != 0) throw std::runtime_error("cannot write " + zip.string());
}

// `prefix` must end in "/": it becomes the entry for the root folder itself and the start of each
// name, as in "Larkspire.app/Contents/".
std::vector<ZipEntry> tree_entries(const fs::path& root, const std::string& prefix) {
  std::vector<ZipEntry> out{{prefix, "", 0755}};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = prefix + fs::relative(it->path(), root).string();
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out.push_back({rel + "/", "", 0755});
    } else {
      // Only the permission bits are passed on, so write_zip marks the entry as a regular file.
      out.push_back({rel, lk::testing::read_file(it->path()), st.st_mode & 0777});
    }
  }
  return out;
}

}  // namespace lk::update::testing
