/*
 * Decides whether the carried Bitwig extension has to be put into the Extensions folder, and
 * writes it so that a failure leaves the old file in place. `ensure_link_extension` limits the
 * check to once per detection through the caller's flag, then hands folder and archive to
 * `install_link_extension`. That function first rules out by `lstat` what must not be touched,
 * then compares the bytes, then the versions inside both archives, and only then lets
 * `write_extension` replace the file through a part file and a rename. Versions come from a
 * bounded read of one ZIP entry, followed by trimming and parsing.
 */
#include "runner/proglink/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text/utf8.hpp"
#include "runner/pack/zip_format.hpp"
#include "runner/pack/zip_reader.hpp"
#include "runner/proglink/extension/link_extension_archive.hpp"
#include "runner/state/dirs.hpp"

namespace lk::proglink {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersionEntry = "META-INF/larkspire-link-version";

// Copied into a string at once, because a later `strerror` call may overwrite the text it points
// to.
std::string sys_text(int code) { return std::strerror(code); }

InstallOutcome kept(std::string r) { return {InstallOutcome::Kind::Kept, std::move(r)}; }
InstallOutcome failed(std::string r) { return {InstallOutcome::Kind::Failed, std::move(r)}; }

// The version entry is a few bytes; anything larger is not one.
constexpr std::uint64_t kMaxVersionEntryBytes = 1 << 16;

// The version entry's bytes from an archive held in memory. The bounded reader takes the
// entry only when its local header agrees with the directory and its content ends exactly at
// its stated size with its stated CRC-32, so a damaged entry is refused rather than taken for
// a version.
Result<std::string> version_entry(std::span<const unsigned char> bytes) {
  const std::string name(kVersionEntry);
  const upload::ZipMemorySource source(bytes);
  auto directory = upload::read_zip_directory(source);
  if (!directory) return fail("not a readable zip: " + directory.error().to_string());
  upload::ZipEntry* entry = directory->find(name);
  if (!entry) return fail("the archive has no " + name);
  // Judged by the stated size before any content is unpacked, so an oversized entry costs no
  // memory. 65,536 bytes still pass, 65,537 do not.
  if (entry->size > kMaxVersionEntryBytes) return fail(name + " is larger than a version can be");
  if (entry->method != upload::zip::kMethodStored && entry->method != upload::zip::kMethodDeflated)
    return fail(name + " is packed in a way the runner does not read");
  if (auto r = upload::locate_zip_entry(source, *directory, *entry); !r)
    return fail("cannot read " + name + ": " + r.error().to_string());
  std::string out;
  upload::ZipEntryReader reader(source);
  // The content may come in several pieces, so each is appended. When the read fails, whatever was
  // gathered is dropped with the error.
  auto read = reader.read(*entry, [&](std::span<const unsigned char> b) { out.append(b.begin(), b.end()); });
  if (!read) return fail("cannot read " + name + ": " + read.error().to_string());
  return out;
}

// Reads a file through a descriptor that does not follow links; errno on failure.
std::optional<std::vector<unsigned char>> read_no_follow(const fs::path& path, int& err) {
  // The caller's `lstat` may be out of date by now. O_NOFOLLOW makes the open fail if a link has
  // taken the file's place, and O_NONBLOCK keeps a FIFO from blocking it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::vector<unsigned char> out;
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before `close`, which may change `errno`.
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// A write may take fewer bytes than offered, so the loop goes on with the rest: if 60 of 100 are
// taken, the next call offers 40. Empty input succeeds without a write.
bool write_all(int fd, std::span<const unsigned char> bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The caller has already decided that `path` may be replaced; `replacing` only selects the outcome
// reported.
InstallOutcome write_extension(const fs::path& folder, const fs::path& path, std::span<const unsigned char> bytes,
                               bool replacing) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failed("cannot create " + folder.string() + ": " + ec.message());
  // In the same folder as the target, so the rename stays within one file system and swaps the
  // file in a single step: a reader finds the old archive or the new one, never half of one.
  fs::path part = folder / ("." + std::string(kLinkExtensionFileName) + ".part");
  // The error code is passed by value, so it is fixed before `unlink` can change `errno`. Inside
  // this function the name hides the `fail` that makes a `Result` error.
  auto fail = [&](int err) {
    ::unlink(part.c_str());
    return failed("cannot write " + path.string() + ": " + sys_text(err));
  };
  // O_TRUNC clears a part file left by an interrupted run.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  int err = 0;
  // The data is synced before the rename, so after a crash the final name does not point to
  // content that never reached the disk. The comma expression stores `errno` and yields false.
  bool ok = write_all(fd, bytes, err) && (::fsync(fd) == 0 || ((err = errno), false));
  // `close` stands first so that it runs in either case; its error counts only if nothing failed
  // earlier, which keeps the first cause.
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (!ok) return fail(err);
  if (::rename(part.c_str(), path.c_str()) != 0) return fail(errno);
  return {replacing ? InstallOutcome::Kind::Updated : InstallOutcome::Kind::Installed, {}};
}

}  // namespace

std::string install_outcome_text(const InstallOutcome& o) {
  switch (o.kind) {
    case InstallOutcome::Kind::Installed:
      return "Installed";
    case InstallOutcome::Kind::Updated:
      return "Updated";
    case InstallOutcome::Kind::Current:
      return "Current";
    case InstallOutcome::Kind::Kept:
      return "Kept(\"" + o.reason + "\")";
    case InstallOutcome::Kind::Failed:
      return "Failed(\"" + o.reason + "\")";
  }
  // Reached only by a value outside the enum. Without a `default`, compilers can warn about a kind
  // that has no case.
  return {};
}

fs::path link_extensions_folder(const fs::path& home) { return state::bitwig_studio_folder(home) / "Extensions"; }

std::optional<InstallOutcome> ensure_link_extension(bool& checked, bool detected, const std::optional<fs::path>& home) {
  if (!detected) {
    // Losing the detection re-arms the check, so the next detection looks at the file again.
    checked = false;
    return std::nullopt;
  }
  if (checked) return std::nullopt;
  // Set before the work, so a `Kept` or `Failed` result is not tried again until the detection has
  // been lost once.
  checked = true;
  if (!home) return kept("no home folder");
  return install_link_extension(link_extensions_folder(*home), link_extension_archive());
}

InstallOutcome install_link_extension(const fs::path& folder, std::span<const unsigned char> bytes) {
  fs::path path = folder / kLinkExtensionFileName;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOENT also covers a missing folder, which `write_extension` creates.
    if (errno == ENOENT) return write_extension(folder, path, bytes, false);
    return failed("cannot look at " + path.string() + ": " + sys_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return kept("a link to a file something else manages (TessaLY)");
  if (!S_ISREG(st.st_mode)) return failed(path.string() + " is not a file");
  // Looks at the mode bits themselves, since root could write regardless: 0444 leaves no bit and
  // is kept, 0644 leaves the owner's and goes on.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return kept("read-only: something else manages it");
  int err = 0;
  auto installed = read_no_follow(path, err);
  if (!installed) {
    // The file vanished after the `lstat`, so this is a first installation.
    if (err == ENOENT) return write_extension(folder, path, bytes, false);
    return failed("cannot read " + path.string() + ": " + sys_text(err));
  }
  // The sizes must be compared first: `std::equal` reads as many bytes from the installed file as
  // the carried one has.
  if (installed->size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), installed->begin()))
    return {InstallOutcome::Kind::Current, {}};
  auto have = read_link_extension_version(*installed);
  auto carried = read_link_extension_version(bytes);
  // Major decides, then minor: installed 2.5 against carried 2.5 is kept even with different
  // bytes, 2.4 is replaced. If either version cannot be read there is nothing to compare, and the
  // file is replaced.
  if (have && carried &&
      (have->first > carried->first || (have->first == carried->first && have->second >= carried->second)))
    return kept("a newer or equal version is installed");
  return write_extension(folder, path, bytes, true);
}

Result<LinkVersion> read_link_extension_version(std::span<const unsigned char> bytes) {
  auto text = version_entry(bytes);
  if (!text) return fail(std::move(text.error()));
  const std::string name(kVersionEntry);
  if (!text::is_valid_utf8(*text)) return fail(name + " is not text");
  auto version = parse_link_version(*text);
  if (!version) return fail(name + " holds no version");
  return *version;
}

std::optional<LinkVersion> carried_link_extension_version() {
  // Worked out on the first call and then kept, a missing version included; the language makes
  // this initialisation safe across threads.
  static const std::optional<LinkVersion> version = [] {
    auto v = read_link_extension_version(link_extension_archive());
    return v ? std::optional<LinkVersion>(*v) : std::nullopt;
  }();
  return version;
}

std::optional<LinkVersion> parse_link_version(std::string_view text) {
  return parse_major_minor(text::trim_white_space(text));
}


}  // namespace lk::proglink
