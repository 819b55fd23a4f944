#include "runner/daemon/dawproject.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "common/text/utf8.hpp"
#include "runner/pack/path_names.hpp"
#include "runner/pack/zip_reader.hpp"

namespace lk::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = "dawproject";

// Rules on the name alone: a name other than "..", with the extension "dawproject".
bool has_dawproject_name(std::string_view name) {
  if (name.empty() || name == "..") return false;
  const auto ext = upload::extension_text(fs::path(name));
  return ext && upload::equals_ascii_nocase(*ext, kExtension);
}

// The entry itself (a final link not followed) is a regular file.
bool is_regular_entry(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_dawproject_candidate(const fs::path& folder, const fs::path& path) {
  if (!path.has_filename() || !has_dawproject_name(path.filename().native())) return false;
  std::error_code ec;
  const fs::path parent = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  if (ec) return false;
  const fs::path watched = fs::canonical(folder, ec);
  if (ec || parent != watched) return false;
  return is_regular_entry(path);
}

Result<> scan_watch_folder(const fs::path& folder, std::set<fs::path>& pending) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail_os(errno);
  // Entries come from this folder's own listing, so they lie directly in it: only the name and
  // the entry's type are left to test.
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || !has_dawproject_name(name)) continue;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG) continue;
    fs::path entry = folder / name;
    if (is_regular_entry(entry)) pending.insert(std::move(entry));
  }
  ::closedir(dir);
  return {};
}

FileVersion file_version(const struct stat& st) {
  const auto ns = [](const timespec& t) {
    const std::int64_t v = static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    return v < 0 ? 0 : v;
  };
  return {static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

namespace {

std::string entry_name(const upload::ZipEntry& e) { return text::lossy_utf8(e.name); }

std::unexpected<Error> incomplete(const upload::ZipEntry& e, const Error& why) {
  return fail("not a complete zip: " + entry_name(e) + ": " + why.to_string());
}

// Every entry's layout first, so that an archive that would make the reading costly (another
// method, overlapping entries, data outside the file) is refused before a byte of data is
// read; then every entry read to its end against its size and CRC-32.
Result<upload::ZipRead> check_entries(const upload::ZipSource& source, upload::ZipDirectory& directory,
                                      const ExportStopping& stopping) {
  for (upload::ZipEntry& e : directory.entries)
    if (auto r = upload::locate_zip_entry(source, directory, e); !r) return incomplete(e, r.error());
  if (auto both = upload::find_zip_overlap(directory.entries)) {
    const upload::ZipEntry& first = directory.entries[both->first];
    return incomplete(directory.entries[both->second], Error("its data overlaps that of " + entry_name(first)));
  }
  upload::ZipEntryReader reader(source);
  for (const upload::ZipEntry& e : directory.entries) {
    auto read = reader.read(e, {}, stopping);
    if (!read) return incomplete(e, read.error());
    if (*read == upload::ZipRead::Stopped) return upload::ZipRead::Stopped;
  }
  return upload::ZipRead::Whole;
}

}  // namespace

ExportCheck check_dawproject_export(const fs::path& path, const ExportStopping& stopping) {
  ExportCheck out;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {fail_os(errno), std::nullopt, false};
  if (!S_ISREG(st.st_mode)) return {fail("not a regular file"), std::nullopt, false};
  // Non-blocking, so a FIFO swapped in after the check cannot hold the open.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return {fail_os(errno), std::nullopt, false};
  if (::fstat(file.fd, &st) != 0) return {fail_os(errno), std::nullopt, false};
  if (!S_ISREG(st.st_mode)) return {fail("not a regular file"), std::nullopt, false};
  out.version = file_version(st);

  const upload::ZipFileSource source(file.fd, out.version->size);
  auto directory = upload::read_zip_directory(source);
  if (!directory) {
    out.result = fail("not a readable zip: " + directory.error().to_string());
  } else if (!directory->find("project.xml")) {
    out.result = fail("zip has no project.xml");
  } else {
    auto checked = check_entries(source, *directory, stopping);
    if (!checked) {
      out.result = fail(std::move(checked.error()));
    } else if (*checked == upload::ZipRead::Stopped) {
      out.stopped = true;
      return out;
    }
  }
  if (::fstat(file.fd, &st) != 0 || file_version(st) != *out.version) out.changed = true;
  return out;
}

Result<> check_dawproject_zip(const fs::path& path) { return check_dawproject_export(path).result; }

}  // namespace lk::daemon
