/*
 * Checks the naming rules, the folder checks and the instance lock on real files. Expected paths
 * are built from the sandbox's state folder, so they hold only while generated paths fit the
 * socket limit; the tests of that limit lengthen the folder on purpose. The folder rule's test
 * gives a folder to another uid, which needs the privilege to chown.
 */
#include "common/platform/pipe_name.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/platform/instance_lock.hpp"
#include "testing/hermetic.hpp"

namespace lk::platform {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::sandbox;

TEST(PipeName, UserNameKeepsAsciiLettersAndDigits) {
  // The filter works on bytes: "ü" is two bytes in UTF-8 and both go, so "Müller" becomes "Mller".
  // A login with nothing left, or an empty one, gives "user".
  struct Case {
    const char* login;
    const char* user;
  } cases[] = {
      {"Anna-Lena Müller", "AnnaLenaMller"}, {"j.doe", "jdoe"}, {"jdoe", "jdoe"}, {"Ølaf", "laf"},
      {"--", "user"}, {"ÄÖÜ", "user"}, {"", "user"}, {"r00t_9", "r00t9"},
  };
  for (const auto& c : cases) EXPECT_EQ(reduce_user_name(c.login), c.user) << c.login;
}

TEST(PipeName, DefaultIsTheUsersSocketInTheDataFolder) {
  const fs::path want = sandbox().state_home / "larkspire" /
                        ("larkspire-" + reduce_user_name(effective_login_name()) + ".sock");
  // A longer sandbox path would move the socket to the fallback folder, and the comparison below
  // would fail for that reason alone.
  ASSERT_LE(want.native().size(), kMaxSocketPath);
  EXPECT_EQ(default_pipe_name(), want);
  // The environment's user name does not count: the password database does.
  setenv("USER", "someone-else", 1);
  setenv("USERNAME", "someone-else", 1);
  EXPECT_EQ(default_pipe_name(), want);
}

TEST(PipeName, PathsAreKeptOrHashedIntoTheSameFolder) {
  const fs::path folder = default_pipe_name().parent_path();
  EXPECT_EQ(pipe_name_for_path("/run/x/other.sock"), fs::path("/run/x/other.sock"));
  // The default path is absolute and ends in ".sock", so passing it explicitly reaches the same
  // socket instead of a hashed one.
  EXPECT_EQ(pipe_name_for_path(default_pipe_name()), default_pipe_name());
  // SHA-256("C:\a") begins 85009d11dacb6a2e.
  EXPECT_EQ(pipe_name_for_path("C:\\a"), folder / "larkspire-path-85009d11dacb6a2e.sock");
  // The text is hashed without folding case, so the two spellings name different sockets.
  EXPECT_NE(pipe_name_for_path("C:\\a"), pipe_name_for_path("c:\\a"));
  EXPECT_EQ(pipe_name_for_path("relative/x"), folder / "larkspire-path-a50eb0de0ae3edcf.sock");
  // Not ".sock", or not absolute: hashed like any other text; the same text, the same name.
  for (const char* text : {"/run/x/other", "other.sock", "/run/x/", "\\\\.\\pipe\\larkspire-x"}) {
    const fs::path p = pipe_name_for_path(text);
    EXPECT_EQ(p.parent_path(), folder) << text;
    EXPECT_TRUE(p.filename().native().starts_with("larkspire-path-")) << text;
    EXPECT_EQ(p, pipe_name_for_path(text));
  }
}

TEST(PipeName, TooLongPathsMoveToTheFallbackFolder) {
  // One component of 120 bytes passes the 107-byte limit by itself, so every generated name under
  // it must move.
  const fs::path deep = sandbox().root / std::string(120, 'd');
  setenv("XDG_STATE_HOME", deep.c_str(), 1);
  const fs::path fallback = fs::path("/tmp") / ("larkspire-" + std::to_string(geteuid()));
  EXPECT_EQ(socket_fallback_dir(), fallback);
  EXPECT_EQ(default_pipe_name().parent_path(), fallback);
  EXPECT_EQ(pipe_name_for_path("C:\\a"), fallback / "larkspire-path-85009d11dacb6a2e.sock");
  // An explicit .sock path is used as given, even when too long; connecting then fails.
  const fs::path explicit_long = deep / "x.sock";
  EXPECT_EQ(pipe_name_for_path(explicit_long), explicit_long);
  // Exactly at the limit stays; one byte more moves.
  const std::string name = "s.sock";
  fs::path at = sandbox().root;
  // The 2 stands for the separators before and after the padding. With a root of 20 bytes the
  // padding is 107 - 20 - 2 - 6 = 79, and 20 + 1 + 79 + 1 + 6 gives 107. The root must be shorter
  // than 99 bytes, or the unsigned subtraction leaves no padding or wraps.
  at /= std::string(kMaxSocketPath - at.native().size() - 2 - name.size(), 'a');
  EXPECT_EQ(socket_path_in(at, name), at / name);
  // Appending to the native string lengthens the last component, for 108 bytes in total; `/` would
  // add a separator too.
  EXPECT_EQ(socket_path_in(at.native() + "a", name), fallback / name);
}

TEST(PipeName, PrivateFolderRule) {
  const fs::path base = make_temp_dir();
  // Missing: created 0700.
  ASSERT_TRUE(ensure_private_folder(base / "new").has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((base / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The bad folders each break one condition: "open" has only the wrong mode, "link" leads to a
  // folder that passes by itself, and "theirs" has the right mode but another owner.
  fs::create_directory(base / "open");
  ::chmod((base / "open").c_str(), 0755);
  fs::create_directory_symlink(base / "new", base / "link");
  fs::create_directory(base / "theirs");
  ::chmod((base / "theirs").c_str(), 0700);
  ASSERT_EQ(::chown((base / "theirs").c_str(), lk::testing::unprivileged_uid(), lk::testing::unprivileged_gid()), 0);
  lk::testing::write_file(base / "file", "x");
  for (const char* bad : {"open", "link", "theirs", "file"}) {
    auto r = ensure_private_folder(base / bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().to_string(), "the socket folder " + (base / bad).string() + " is not a private folder of this user");
  }
}

TEST(PipeName, PrepareCreatesThePrivateDataFolder) {
  const fs::path sock = default_pipe_name();
  ASSERT_TRUE(prepare_socket_folder(sock).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(sock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstGoes) {
  const fs::path file = make_temp_dir() / "x.lock";
  auto first = try_lock_instance(file);
  // The outer value says that the attempt ran without error, the inner one that the lock was
  // obtained. A lock held elsewhere is thus a success with an empty inner value.
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Both attempts come from one process, so the lock must also exclude its own process; a classic
  // fcntl record lock would let this one through.
  auto second = try_lock_instance(file);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // Destroys the holder, which must release the lock for the third attempt to succeed.
  first->reset();
  auto third = try_lock_instance(file);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
}

TEST(InstanceLock, OtherFailuresAreErrors) {
  const fs::path dir = make_temp_dir();
  // The link's target does not exist. The attempt must report an error, not the empty value that
  // means another holder.
  fs::create_symlink(dir / "elsewhere", dir / "x.lock");
  auto r = try_lock_instance(dir / "x.lock");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("locking " + (dir / "x.lock").string() + ": ")) << r.error().to_string();
}

}  // namespace
}  // namespace lk::platform
