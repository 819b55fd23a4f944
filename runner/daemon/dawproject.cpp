#include "runner/daemon/dawproject.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/text/utf8.hpp"
#include "runner/pack/path_names.hpp"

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

std::string zip_text(zip_error_t* err) { return zip_error_strerror(err); }

struct ArchiveCloser {
  void operator()(zip_t* z) const { ::zip_discard(z); }
};

// Every entry read to its end: libzip compares the bytes with the entry's size and CRC-32
// when an entry is read whole, so a torn or half-written entry fails here.
Result<> read_every_entry(zip_t* archive) {
  constexpr std::size_t kBuffer = 1 << 20;
  std::vector<char> buffer(kBuffer);
  const zip_int64_t count = ::zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = ::zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    const std::string name = text::lossy_utf8(raw ? std::string_view(raw) : std::string_view());
    zip_file_t* entry = ::zip_fopen_index(archive, index, 0);
    if (!entry) return fail("not a complete zip: " + name + ": " + zip_text(::zip_get_error(archive)));
    std::string failure;
    for (;;) {
      const zip_int64_t n = ::zip_fread(entry, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        failure = zip_text(::zip_file_get_error(entry));
        break;
      }
    }
    if (::zip_fclose(entry) != 0 && failure.empty()) failure = zip_text(::zip_get_error(archive));
    if (!failure.empty()) return fail("not a complete zip: " + name + ": " + failure);
  }
  return {};
}

}  // namespace

ExportCheck check_dawproject_export(const fs::path& path) {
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
  // libzip takes the descriptor over; our own duplicate stays to look at the file afterwards.
  Fd mine{::fcntl(file.fd, F_DUPFD_CLOEXEC, 0)};
  if (mine.fd < 0) return {fail_os(errno), out.version, false};

  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(::zip_fdopen(file.fd, ZIP_CHECKCONS, &code));
  if (!archive) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string reason = zip_text(&err);
    zip_error_fini(&err);
    out.result = fail("not a readable zip: " + reason);
  } else {
    file.fd = -1;  // the archive owns it now
    if (::zip_name_locate(archive.get(), "project.xml", ZIP_FL_ENC_RAW) < 0) {
      out.result = fail("zip has no project.xml");
    } else {
      out.result = read_every_entry(archive.get());
    }
  }
  archive.reset();
  if (::fstat(mine.fd, &st) != 0 || file_version(st) != *out.version) out.changed = true;
  return out;
}

Result<> check_dawproject_zip(const fs::path& path) { return check_dawproject_export(path).result; }

}  // namespace lk::daemon
