/*
 * Puts a verified program file in the place of an installed one through renames within a single
 * folder, and trades the pair back on request. An install first checks the offer against the
 * signed list, then takes the folder lock, test-runs the target, downloads beside it, test-runs
 * the download and renames. `Installer` carries the data between these steps, whose blocking parts
 * go to the pool while the lock stays in the coroutine frame. Going back takes the same lock but
 * blocks its caller, and hands a program inside an app bundle to the bundle code.
 */
#include "runner/update/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/async/blocking.hpp"
#include "common/text/utf8.hpp"
#include "runner/update/location.hpp"

namespace lk::update {
namespace {

namespace fs = std::filesystem;
using Kind = UpdateError::Kind;

// "." + the file name + suffix, in the same folder; "larkspire" for a name that is not UTF-8.
fs::path hidden_sibling(const fs::path& path, std::string_view suffix) {
  std::string name = path.filename().native();
  // All such names in a folder share one sibling name; the folder lock keeps their updates apart.
  if (!lk::text::is_valid_utf8(name)) name = "larkspire";
  // "/opt/larkspire" with ".new" gives "/opt/.larkspire.new". Staying in the folder keeps the
  // later rename on one file system, where it replaces the name in a single step.
  return path.parent_path() / ("." + name + std::string(suffix));
}

Result<> rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_os(errno);
  return {};
}

// A link whose target is gone still counts as present, because it still occupies the name.
bool exists_no_follow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

void flush_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which `open` would reject, so it stands for the
  // current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

fs::path previous_path(const fs::path& path) {
  fs::path p = path;
  // `+=` extends the file name itself, where `/=` would name an entry inside it.
  p += ".previous";
  return p;
}

Result<FolderLock> FolderLock::acquire(const fs::path& folder, const std::function<void()>& on_wait) {
  // The lock sits on the folder itself, so no lock file is left behind. Each call opens its own
  // descriptor, and `flock` treats those as rivals even within one process.
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::os(errno).context(path_context("opening {}", folder)));
  // Read before the move empties `fd`. From then on `lock` owns the descriptor, and every error
  // return closes it.
  const int raw = fd.get();
  FolderLock lock(std::move(fd));
  // Trying without blocking first tells whether someone else holds the lock, so `on_wait` is
  // called only when there really is a wait.
  if (::flock(raw, LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK) return std::unexpected(Error::os(errno).context(path_context("locking {}", folder)));
  if (on_wait) on_wait();
  // A signal can interrupt the wait with `EINTR`, which is no failure, so the wait starts again.
  while (::flock(raw, LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(Error::os(errno).context(path_context("locking {}", folder)));
  return lock;
}

Result<> replace_file(const fs::path& fresh, const fs::path& target) {
  const fs::path prev = previous_path(target);
  ::unlink(prev.c_str());
  // `unlink` does not remove a directory, and a file cannot be renamed over one, so whatever still
  // holds the name is moved aside, for example to "larkspire.previous.4711" for process 4711.
  if (exists_no_follow(prev)) {
    fs::path aside = prev;
    aside += "." + std::to_string(::getpid());
    if (auto r = rename_path(prev, aside); !r)
      return std::unexpected(std::move(r.error()).context(path_context("moving {} out of the way", prev)));
  }
  if (auto r = rename_path(target, prev); !r)
    return std::unexpected(std::move(r.error()).context(path_context("keeping the old program as {}", prev)));
  // When the new file cannot take the name, the old program is renamed back first. The error
  // returned is that of the failed replacement, not of the undo.
  if (auto r = rename_path(fresh, target); !r) {
    (void)rename_path(prev, target);
    flush_folder(target.parent_path());
    return std::unexpected(std::move(r.error()).context(path_context("replacing {}", target)));
  }
  flush_folder(target.parent_path());
  return {};
}

namespace {

// Everything of an install that runs under the folder lock, on a blocking-pool thread except
// the download itself.
struct Installer {
  const api::ApiClient& client;
  VerifiedDownload verified;
  fs::path target;
  std::string version;
  std::string label;
  // Refers to the coroutine's own by-value parameter, which lives until the install ends.
  const InstallOptions& options;
  // Computed from `target`, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path temp = hidden_sibling(target, ".new");

  // A target that is missing or does not start counts as not current, so the install goes on and
  // replaces it.
  bool target_already_current() const {
    auto out = options.probe->probe_version(target);
    return out && probe_shows_version(*out, version);
  }

  // The new file takes the old one's permission bits without set-user-ID and set-group-ID;
  // a target that cannot be read leaves an owner-only program (its swap then fails plainly).
  void copy_mode() const {
    struct stat st{};
    // A target of mode 06751 gives 0751; the sticky bit is kept.
    const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) : 0700;
    ::chmod(temp.c_str(), mode);
  }

  UpdateResult<> test_and_swap() const {
    // Must come before the test run, because a file without execute permission cannot be started.
    copy_mode();
    auto out = options.probe->probe_version(temp);
    if (!out) return update_fail(Kind::NotInstalled, "the new " + label + " does not start: " + out.error().to_string());
    if (!probe_shows_version(*out, version))
      return update_fail(Kind::NotVerified, "the new " + label + " does not start properly (" +
                                                probe_failure_detail(*out) + "), not version " + version);
    if (auto r = replace_file(temp, target); !r) return update_fail(Kind::NotInstalled, r.error().to_string());
    return {};
  }
};

}  // namespace

asio::awaitable<UpdateResult<>> install_runner(const api::ApiClient& client, api::Download download, std::string list,
                                               fs::path target, std::string version, std::string label,
                                               InstallOptions options) {
  // Done before the lock and any file work, so a refused offer leaves the folder untouched.
  auto verified = verify_download(client.base, download, list);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  const fs::path folder = target.parent_path();
  if (folder.empty()) co_return update_fail(Kind::NotInstalled, "the " + label + " has no folder");

  Installer in{client, std::move(*verified), target, version, label, options};
  auto take_lock = [&folder, &options] { return FolderLock::acquire(folder, options.on_wait); };
  // Waiting for another updater can take long, so it happens on the pool and not on the event
  // loop's thread. `lock` then lives to the end of the coroutine, across the download and the
  // swap.
  auto lock = co_await lk::async::run_blocking(std::move(take_lock));
  if (!lock) co_return update_fail(Kind::NotInstalled, lock.error().to_string());

  auto check_current = [&in] {
    const bool current = in.target_already_current();
    // Only safe under the lock, when no other updater can be writing to this name.
    if (!current) ::unlink(in.temp.c_str());  // left by an interrupted run
    return current;
  };
  auto current = co_await lk::async::run_blocking(std::move(check_current));
  if (current && *current) co_return UpdateResult<>{};

  auto fetched = co_await download_to_file(client, in.verified.url, in.temp, in.verified.sha256, options.download);
  if (!fetched) {
    ::unlink(in.temp.c_str());
    co_return std::unexpected(std::move(fetched.error()));
  }
  auto swap = [&in] { return in.test_and_swap(); };
  auto swapped = co_await lk::async::run_blocking(std::move(swap));
  // The outer result says whether the step could run on the pool, the inner one how the swap went;
  // both end up as one error type.
  UpdateResult<> out = swapped ? std::move(*swapped) : update_fail(Kind::NotInstalled, swapped.error().to_string());
  if (!out) ::unlink(in.temp.c_str());
  co_return out;
}

Result<std::string> rollback_runner(const fs::path& program, const ProgramProbe& probe,
                                    const std::function<void()>& on_wait) {
  if (auto refusal = check_writable(program)) return fail(std::move(*refusal));
  if (auto bundle = find_app_bundle(program)) {
    // Here the lock covers the folder that holds the bundle, since the whole bundle is what gets
    // renamed.
    const fs::path folder = bundle->parent_path().empty() ? fs::path(".") : bundle->parent_path();
    auto lock = FolderLock::acquire(folder, on_wait);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (auto r = rollback_app(app_paths(*bundle)); !r) return std::unexpected(std::move(r.error()));
    flush_folder(folder);
    auto out = probe.probe_version(*bundle / kBundleRunner);
    return out ? probe_output_text(*out) : std::string();
  }
  auto lock = FolderLock::acquire(program.parent_path().empty() ? fs::path(".") : program.parent_path(), on_wait);
  if (!lock) return std::unexpected(std::move(lock.error()));

  const fs::path prev = previous_path(program);
  struct stat st{};
  // A directory or other non-regular entry under the name is treated like a missing file, before
  // anything is renamed.
  if (::stat(prev.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("There is no previous version to go back to (" + lk::text::path_lossy(prev) + " does not exist).");
  // Three renames trade the two files: with 0.3.13 installed and 0.3.12 kept, 0.3.13 goes to
  // ".undo", 0.3.12 to the program name, and 0.3.13 from ".undo" to ".previous".
  const fs::path undo = hidden_sibling(program, ".undo");
  ::unlink(undo.c_str());
  if (auto r = rename_path(program, undo); !r)
    return std::unexpected(std::move(r.error()).context("keeping the current runner"));
  if (auto r = rename_path(prev, program); !r) {
    (void)rename_path(undo, program);
    flush_folder(program.parent_path());
    return std::unexpected(std::move(r.error()).context("restoring the previous runner"));
  }
  auto kept = rename_path(undo, prev);
  // Flushed before `kept` is looked at, because the restored program is in place even when the
  // last rename failed.
  flush_folder(program.parent_path());
  if (!kept) return std::unexpected(std::move(kept.error()).context("keeping the replaced runner as the previous one"));
  auto out = probe.probe_version(program);
  // The swap is already done, so a program that does not start gives an empty text and not an
  // error.
  return out ? probe_output_text(*out) : std::string();
}

}  // namespace lk::update
