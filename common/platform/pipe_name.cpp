/*
 * Turns the user's login or a given text into a socket path, and separately readies that path's
 * folder for a bind. Generated names pass through `socket_path_in`, which switches to the /tmp
 * folder when the path would not fit. `prepare_socket_folder` later recognises that switch by
 * comparing the parent folder, and applies the stricter ownership check there.
 */
#include "common/platform/pipe_name.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/codec/hex.hpp"
#include "common/crypto/sha256.hpp"
#include "common/platform/files.hpp"
#include "common/platform/folders.hpp"
#include "common/text/utf8.hpp"

namespace lk::platform {
namespace {

constexpr std::string_view kSocketSuffix = ".sock";

// Explicit ranges keep the result independent of the locale and drop every byte of a multi-byte
// UTF-8 character.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::filesystem::path runner_data_dir() {
  auto base = state_home();
  // An empty folder makes `socket_path_in` choose the fallback, so naming still succeeds.
  if (!base) return {};
  return *base / std::string(kRunnerFolderName);
}

bool ends_with_sock(const std::string& s) {
  return s.size() >= kSocketSuffix.size() && s.compare(s.size() - kSocketSuffix.size(), kSocketSuffix.size(), kSocketSuffix) == 0;
}

}  // namespace

std::string reduce_user_name(std::string_view login) {
  std::string out;
  for (char c : login)
    if (is_ascii_alnum(c)) out += c;
  if (out.empty()) out = "user";
  return out;
}

std::string effective_login_name() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // A missing entry returns 0 with a null `res`, so both are tested. The name points into `buf`
  // and is copied into the returned string before `buf` goes.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_name) return {};
  return res->pw_name;
}

std::filesystem::path socket_fallback_dir() {
  return std::filesystem::path("/tmp") / ("larkspire-" + std::to_string(geteuid()));
}

std::filesystem::path socket_path_in(const std::filesystem::path& folder, std::string_view file_name) {
  if (!folder.empty()) {
    std::filesystem::path p = folder / std::string(file_name);
    if (p.native().size() <= kMaxSocketPath) return p;
  }
  return socket_fallback_dir() / std::string(file_name);
}

std::filesystem::path default_pipe_name() {
  return socket_path_in(runner_data_dir(), "larkspire-" + reduce_user_name(effective_login_name()) + ".sock");
}

std::filesystem::path pipe_name_for_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (path.is_absolute() && ends_with_sock(native)) return path;
  const std::string text = text::path_lossy(path);
  // The file name always has 36 bytes (15 of prefix, 16 hex digits, 5 of suffix), however long the
  // text is.
  const auto digest = crypto::sha256(as_bytes(text));
  const std::string hex = codec::hex_encode(ByteView(digest.data(), 8));
  return socket_path_in(default_pipe_name().parent_path(), "larkspire-path-" + hex + ".sock");
}

Result<> ensure_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(Error::os(errno).context(path_context("checking {}", folder)));
    // EEXIST means someone created the name after the first lstat; the second lstat then fetches
    // what is really there for the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(Error::os(errno).context(path_context("creating {}", folder)));
    if (::lstat(folder.c_str(), &st) != 0) return fail(Error::os(errno).context(path_context("checking {}", folder)));
  }
  // The mask includes the setuid, setgid and sticky bits, so 02700 is refused as well as 0755.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
    return fail(path_context("the socket folder {} is not a private folder of this user", folder));
  return {};
}

Result<> prepare_socket_folder(const std::filesystem::path& socket_path) {
  const std::filesystem::path folder = socket_path.parent_path();
  if (folder == socket_fallback_dir()) return ensure_private_folder(folder);
  // A bare file name has no parent, so there is nothing to create.
  if (folder.empty()) return {};
  if (auto r = create_private_dir_all(folder); !r)
    return fail(std::move(r.error()).context(path_context("creating {}", folder)));
  return {};
}

}  // namespace lk::platform
