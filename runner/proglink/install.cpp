#include "runner/proglink/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text/utf8.hpp"
#include "runner/proglink/extension/link_extension_archive.hpp"
#include "runner/state/dirs.hpp"

namespace lk::proglink {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersionEntry = "META-INF/larkspire-link-version";

std::string sys_text(int code) { return std::strerror(code); }

InstallOutcome kept(std::string r) { return {InstallOutcome::Kind::Kept, std::move(r)}; }
InstallOutcome failed(std::string r) { return {InstallOutcome::Kind::Failed, std::move(r)}; }

std::uint32_t le16(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}
std::uint32_t le32(std::span<const unsigned char> b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}


// One entry's bytes from an in-memory ZIP archive (stored or deflated), found through the
// central directory.
std::optional<std::string> zip_entry(std::span<const unsigned char> b, std::string_view name) {
  if (b.size() < 22) return std::nullopt;
  std::size_t eocd = b.size() - 22;
  for (;;) {
    if (le32(b, eocd) == 0x06054b50) break;
    if (eocd == 0 || b.size() - eocd > 22 + 0xFFFF) return std::nullopt;
    --eocd;
  }
  std::uint32_t entries = le16(b, eocd + 10);
  std::size_t at = le32(b, eocd + 16);
  for (std::uint32_t e = 0; e < entries; ++e) {
    if (at + 46 > b.size() || le32(b, at) != 0x02014b50) return std::nullopt;
    std::uint32_t method = le16(b, at + 10);
    std::size_t csize = le32(b, at + 20), usize = le32(b, at + 24);
    std::size_t nlen = le16(b, at + 28), xlen = le16(b, at + 30), clen = le16(b, at + 32);
    std::size_t local = le32(b, at + 42);
    if (at + 46 + nlen > b.size()) return std::nullopt;
    std::string_view entry_name(reinterpret_cast<const char*>(b.data() + at + 46), nlen);
    at += 46 + nlen + xlen + clen;
    if (entry_name != name) continue;
    if (local + 30 > b.size() || le32(b, local) != 0x04034b50) return std::nullopt;
    std::size_t data = local + 30 + le16(b, local + 26) + le16(b, local + 28);
    if (data > b.size() || csize > b.size() - data || usize > 1 << 16) return std::nullopt;
    auto src = b.subspan(data, csize);
    if (method == 0) return std::string(reinterpret_cast<const char*>(src.data()), src.size());
    if (method != 8) return std::nullopt;
    std::string out(usize, '\0');
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(src.data());
    z.avail_in = static_cast<uInt>(src.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END || z.total_out != usize) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Reads a file through a descriptor that does not follow links; errno on failure.
std::optional<std::vector<unsigned char>> read_no_follow(const fs::path& path, int& err) {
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

InstallOutcome write_extension(const fs::path& folder, const fs::path& path, std::span<const unsigned char> bytes,
                               bool replacing) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failed("cannot create " + folder.string() + ": " + ec.message());
  fs::path part = folder / ("." + std::string(kLinkExtensionFileName) + ".part");
  auto fail = [&](int err) {
    ::unlink(part.c_str());
    return failed("cannot write " + path.string() + ": " + sys_text(err));
  };
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  int err = 0;
  bool ok = write_all(fd, bytes, err) && (::fsync(fd) == 0 || ((err = errno), false));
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
  return {};
}

fs::path link_extensions_folder(const fs::path& home) { return state::bitwig_studio_folder(home) / "Extensions"; }

std::optional<InstallOutcome> ensure_link_extension(bool& checked, bool detected, const std::optional<fs::path>& home) {
  if (!detected) {
    checked = false;
    return std::nullopt;
  }
  if (checked) return std::nullopt;
  checked = true;
  if (!home) return kept("no home folder");
  return install_link_extension(link_extensions_folder(*home), link_extension_archive());
}

InstallOutcome install_link_extension(const fs::path& folder, std::span<const unsigned char> bytes) {
  fs::path path = folder / kLinkExtensionFileName;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return write_extension(folder, path, bytes, false);
    return failed("cannot look at " + path.string() + ": " + sys_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return kept("a link to a file something else manages (TessaLY)");
  if (!S_ISREG(st.st_mode)) return failed(path.string() + " is not a file");
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return kept("read-only: something else manages it");
  int err = 0;
  auto installed = read_no_follow(path, err);
  if (!installed) {
    if (err == ENOENT) return write_extension(folder, path, bytes, false);
    return failed("cannot read " + path.string() + ": " + sys_text(err));
  }
  if (installed->size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), installed->begin()))
    return {InstallOutcome::Kind::Current, {}};
  auto have = read_link_extension_version(*installed);
  auto carried = read_link_extension_version(bytes);
  if (have && carried &&
      (have->first > carried->first || (have->first == carried->first && have->second >= carried->second)))
    return kept("a newer or equal version is installed");
  return write_extension(folder, path, bytes, true);
}

std::optional<LinkVersion> read_link_extension_version(std::span<const unsigned char> bytes) {
  auto text = zip_entry(bytes, kVersionEntry);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return parse_link_version(*text);
}

std::optional<LinkVersion> parse_link_version(std::string_view text) {
  return parse_major_minor(text::trim_white_space(text));
}


}  // namespace lk::proglink
