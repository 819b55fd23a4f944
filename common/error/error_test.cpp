/*
 * Checks how errors print, which code they carry and how context lines are added. The cases with a
 * path also cover the placeholder and bytes that are not valid UTF-8.
 */
#include "common/error/error.hpp"

#include <gtest/gtest.h>

namespace lk {
namespace {

TEST(Error, ChainPrintsOutermostFirstJoinedWithColons) {
  Error e("expected a boolean");
  // Each call inserts at the front, so the context added last is printed first.
  e.context("parsing /tmp/x/runner.toml").context("Could not read the runner settings");
  EXPECT_EQ(e.to_string(), "Could not read the runner settings: parsing /tmp/x/runner.toml: expected a boolean");
  EXPECT_EQ(e.cause(), "expected a boolean");
  EXPECT_EQ(e.outermost(), "Could not read the runner settings");
}

TEST(Error, OsErrorCarriesNumberSuffixAndCode) {
  Error e = Error::os(ENOENT);
  EXPECT_EQ(e.to_string(), "No such file or directory (os error 2)");
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(Error::os(ENOSPC).to_string(), "No space left on device (os error 28)");
  EXPECT_FALSE(Error("x").os_code().has_value());
}

TEST(Error, ContextOnlyTouchesFailures) {
  Result<int> ok = 5;
  EXPECT_EQ(*with_path_context(ok, "reading {}", "/a/b"), 5);
  // Adding context to a failure must keep the errno, so callers can still tell errors apart by
  // code.
  Result<int> bad = fail_os(EACCES);
  auto r = with_path_context(bad, "reading {}", "/a/b");
  EXPECT_EQ(r.error().to_string(), "reading /a/b: Permission denied (os error 13)");
  EXPECT_EQ(r.error().os_code(), EACCES);
}

TEST(Error, PathContextShowsInvalidUtf8AsReplacement) {
  // The literal is split because a hex escape takes as many hex digits as follow; "b" would
  // otherwise join the escape. In the result, EF BF BD is the UTF-8 form of U+FFFD.
  std::filesystem::path p(std::string("/tmp/a\xff" "b"));
  EXPECT_EQ(path_context("removing {}", p), "removing /tmp/a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace lk
