/*
 * Checks the location rules from the folder table up to real tool processes. The parsers and the
 * owner lookup run against a stub tool that records its calls, so the tests can also prove that no
 * tool was asked. The write test runs in real temporary folders, including one without write
 * permission and one with a leftover test file. The last tests replace PATH with a folder of shell
 * scripts, to cover starting the tools, their arguments and the time limit.
 */
#include "runner/update/location.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "testing/hermetic.hpp"

namespace lk::update {
namespace {

namespace fs = std::filesystem;

TEST(PackageManagedKind, KindTable) {
  // The null rows are near misses: a longer component name, another letter case, a drive letter, a
  // relative path and an empty one. Each must fail on whole components, not on a text prefix.
  const struct {
    const char* path;
    const char* word;  // nullptr: not package-managed
  } cases[] = {
      {"/nix/store/abc-larkspire/bin/larkspire", "nix"},
      {"/usr/local/bin/larkspire", "package"},
      {"/usr/bin/larkspire", "package"},
      {"//usr//bin/x", "package"},
      {"/opt/larkspire/larkspire", "other"},
      {"/snap/larkspire/12/larkspire", "snap"},
      {"/var/lib/flatpak/app/x/larkspire", "flatpak"},
      {"/app/bin/larkspire", "flatpak"},
      {"/gnu/store/abc/bin/larkspire", "other"},
      {"/home/band/bin/larkspire", nullptr},
      {"/usrx/bin/x", nullptr},
      {"/Usr/bin/x", nullptr},
      {"/nix/storex/x", nullptr},
      {"C:\\usr\\x", nullptr},
      {"usr/bin/x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto kind = package_managed_kind(c.path);
    // The `continue` is needed because the checks after it read the kind, which is empty for these
    // rows.
    if (!c.word) {
      EXPECT_FALSE(kind) << c.path;
      continue;
    }
    ASSERT_TRUE(kind) << c.path;
    EXPECT_EQ(kind->word, c.word) << c.path;
    EXPECT_EQ(kind->refusal,
              "Updates are managed by your system. (" + std::string(c.path) + " is a package-managed location)");
  }
  // A path equal to the prefix is under it; "binx" is not, although the text "/usr/bin" matches.
  EXPECT_TRUE(path_under("/usr/bin/", "/usr/bin/"));
  EXPECT_FALSE(path_under("/usr/binx/larkspire", "/usr/bin/"));
}

// A package tool that answers from a table and records every call.
struct StubTool final : PackageTool {
  // A program without an entry and one mapped to nullopt both give no answer, like a tool that is
  // missing or fails.
  std::map<std::string, std::optional<std::string>> answers;
  // Mutable because `run` is const in the interface. Each entry is the program followed by its
  // arguments.
  mutable std::vector<std::vector<std::string>> calls;
  std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args) const override {
    std::vector<std::string> call{std::string(program)};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    auto it = answers.find(std::string(program));
    return it == answers.end() ? std::nullopt : it->second;
  }
};

TEST(InstallLocation, PackageOwnersUnderUsrBin) {
  using Loc = InstallLocation;
  // Where no such file exists, realpath fails and this text itself is what the tools are asked
  // about.
  const std::string bin = "/usr/bin/larkspire";
  // In the diversion row the parsed name is "diversion by x from", which is not one of ours. In
  // the last row dpkg answers with no matching line, so its empty list of names stands and the rpm
  // answer, which would have said OwnPackage, is never read.
  const struct {
    const char* name;
    std::optional<std::string> dpkg;
    std::optional<std::string> rpm;
    Loc want;
  } cases[] = {
      {"own dpkg package", "larkspire:amd64, larkspire-runner: " + bin + "\n", std::nullopt,
       {Loc::OwnPackage{PackageManager::Dpkg}}},
      {"rpm after dpkg fails", std::nullopt, "larkspire-desktop\n", {Loc::OwnPackage{PackageManager::Rpm}}},
      {"foreign owner", "coreutils: " + bin + "\n", std::nullopt, {Loc::Managed{"package"}}},
      {"diversion line", "diversion by x from: " + bin + "\n", std::nullopt, {Loc::Managed{"package"}}},
      {"rpm: not owned", std::nullopt, "file " + bin + " is not owned by any package\n", {Loc::Managed{"package"}}},
      {"no tool answers (missing, failing or past its limit)", std::nullopt, std::nullopt, {Loc::Managed{"package"}}},
      {"dpkg answers without a matching line", "larkspire: /usr/bin/other\n", "larkspire\n",
       {Loc::Managed{"package"}}},
  };
  for (const auto& c : cases) {
    StubTool tool;
    tool.answers["dpkg"] = c.dpkg;
    tool.answers["rpm"] = c.rpm;
    EXPECT_EQ(check_install_location(bin, SystemPackageQuery(tool)), c.want) << c.name;
    // Stops the test before calls[0] is read from an empty vector.
    ASSERT_FALSE(tool.calls.empty());
    EXPECT_EQ(tool.calls[0], (std::vector<std::string>{"dpkg", "-S", bin})) << c.name;
    if (!c.dpkg) EXPECT_EQ(tool.calls.at(1), (std::vector<std::string>{"rpm", "-qf", "--qf", "%{NAME}\n", bin}));
    else EXPECT_EQ(tool.calls.size(), 1u) << c.name;  // rpm is not asked once dpkg answered
  }
}

// The dpkg answer names our own package, so asking it would be a mistake that the empty call list
// reveals.
TEST(InstallLocation, NoQueryOutsideUsrBin) {
  StubTool tool;
  tool.answers["dpkg"] = "larkspire: /usr/local/bin/larkspire\n";
  EXPECT_EQ(check_install_location("/usr/local/bin/larkspire", SystemPackageQuery(tool)),
            InstallLocation{InstallLocation::Managed{"package"}});
  EXPECT_EQ(check_install_location("/nix/store/x/bin/larkspire", SystemPackageQuery(tool)),
            InstallLocation{InstallLocation::Managed{"nix"}});
  EXPECT_TRUE(tool.calls.empty());
  // A path that is not UTF-8 never reaches a package tool.
  EXPECT_EQ(query_package_owner("/usr/bin/lark\xffspire", tool), std::nullopt);
  EXPECT_TRUE(tool.calls.empty());
}

TEST(InstallLocation, OutputParsers) {
  // The third line leaves " , x:i386 " once the path and the colon are gone. Split at the comma it
  // gives "" and "x", and the middle line is skipped since it ends in larkspire2.
  EXPECT_EQ(parse_dpkg_owners("larkspire:amd64, larkspire-runner: /usr/bin/larkspire\r\n"
                              "other: /usr/bin/larkspire2\n"
                              " , x:i386 :  /usr/bin/larkspire",
                              "/usr/bin/larkspire"),
            (std::vector<std::string>{"larkspire", "larkspire-runner", "", "x"}));
  // The first line has nothing before the path and is skipped; the second has an empty list before
  // its colon, which counts as one empty name.
  EXPECT_EQ(parse_dpkg_owners("/usr/bin/larkspire\n: /usr/bin/larkspire\n", "/usr/bin/larkspire"),
            (std::vector<std::string>{""}));
  // Repeats are kept, the empty line and the line with inner spaces are dropped, and the spaces
  // and carriage return around the first name are trimmed.
  EXPECT_EQ(parse_rpm_owners("  larkspire  \r\n\nnot owned here\nlarkspire\n"),
            (std::vector<std::string>{"larkspire", "larkspire"}));
  EXPECT_TRUE(is_own_package_name("larkspire-desktop"));
  EXPECT_FALSE(is_own_package_name("Larkspire"));
  EXPECT_FALSE(is_own_package_name("larkspire-runner "));
}

TEST(CheckWritable, WritableFolderLeavesNothing) {
  const fs::path dir = lk::testing::make_temp_dir("w");
  const fs::path program = dir / "larkspire";
  lk::testing::write_file(program, "x");
  StubTool tool;
  EXPECT_EQ(check_writable(program), std::nullopt);
  // This runs the write test a second time under the same process id, which succeeds only if the
  // first run removed its file.
  EXPECT_EQ(check_install_location(program, SystemPackageQuery(tool)), InstallLocation{InstallLocation::Replaceable{}});
  // One entry, the program itself, so neither run left a test file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  EXPECT_TRUE(tool.calls.empty());
}

TEST(CheckWritable, EmptyPath) {
  StubTool tool;
  // An empty path has no folder, so the sentence comes without a reason in brackets.
  EXPECT_EQ(check_writable(""), "Updates are managed by your system.");
  EXPECT_EQ(check_install_location("", SystemPackageQuery(tool)), InstallLocation{InstallLocation::Managed{"folder"}});
}

TEST(CheckWritable, LinkIsJudgedByItsTarget) {
  // Stands in for a link into /nix/store/: /usr/bin/env exists on every test machine.
  const fs::path dir = lk::testing::make_temp_dir("l");
  fs::create_symlink("/usr/bin/env", dir / "larkspire");
  // The expected text uses the fully resolved target, because /usr/bin/env may be a link itself on
  // some systems.
  const std::string target = fs::canonical("/usr/bin/env").string();
  EXPECT_EQ(check_writable(dir / "larkspire"),
            "Updates are managed by your system. (" + target + " is a package-managed location)");
}

TEST(CheckWritable, UnwritableFolder) {
  const fs::path dir = lk::testing::make_temp_dir("ro");
  // Mode 0755: everyone but the owner may enter and list the folder, not create files in it.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Lets other users pass through the parent, so that the refusal comes from the folder under
  // test.
  fs::permissions(dir.parent_path(), fs::perms::others_exec, fs::perm_options::add);
  const fs::path program = dir / "larkspire";
  lk::testing::write_file(program, "x");
  const std::string want =
      "Updates are managed by your system. (" + dir.string() + " is not writable: Permission denied (os error 13))";
  // Root can create files whatever the mode bits say, so the check has to run without privileges.
  // The return code tells which check failed: 1 for the sentence, 2 for the location, 0 for none.
  const int rc = lk::testing::run_unprivileged([&] {
    StubTool tool;
    if (check_writable(program) != want) return 1;
    if (check_install_location(program, SystemPackageQuery(tool)) != InstallLocation{InstallLocation::Managed{"folder"}})
      return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(CheckWritable, StaleTestFileOfThisProcessRefuses) {
  const fs::path dir = lk::testing::make_temp_dir("s");
  // The same name write_test builds, so its O_EXCL open finds the file and fails. The program file
  // itself is not needed.
  lk::testing::write_file(dir / (".larkspire-write-test-" + std::to_string(::getpid())), "");
  EXPECT_EQ(check_writable(dir / "larkspire"),
            "Updates are managed by your system. (" + dir.string() + " is not writable: File exists (os error 17))");
}

TEST(AppBundle, FoundOnlyInTheExactShape) {
  EXPECT_EQ(find_app_bundle("/Applications/Larkspire.app/Contents/MacOS/larkspire"),
            fs::path("/Applications/Larkspire.app"));
  // In order: wrong case of the extension, wrong case of MacOS, a name that is all extension, a
  // parent that is the root and has no name, and two paths with too few levels.
  for (const char* p : {"/Applications/Larkspire.App/Contents/MacOS/larkspire",
                        "/Applications/Larkspire.app/Contents/macos/larkspire",
                        "/Applications/.app/Contents/MacOS/larkspire", "/Contents/MacOS/larkspire", "larkspire", ""})
    EXPECT_EQ(find_app_bundle(p), std::nullopt) << p;
  EXPECT_TRUE(is_translocated("/private/var/folders/x/AppTranslocation/y/Larkspire.app"));
  EXPECT_TRUE(is_translocated("/Volumes/Larkspire/Larkspire.app"));
  EXPECT_FALSE(is_translocated("/Applications/Volumes/Larkspire.app"));
  // The path need not exist: the translocation test answers before anything is written.
  EXPECT_EQ(check_writable("/Volumes/L/Larkspire.app/Contents/MacOS/larkspire"),
            "Move Larkspire to your Applications folder, then open it from there. Updates need that.");
  // The write test runs in the bundle's folder.
  const fs::path dir = lk::testing::make_temp_dir("b");
  // The bundle does not exist either; just the folder that would hold it has to be writable.
  EXPECT_EQ(check_writable(dir / "Larkspire.app/Contents/MacOS/larkspire"), std::nullopt);
  EXPECT_EQ(check_writable(dir / "missing/Larkspire.app/Contents/MacOS/larkspire"),
            "Updates are managed by your system. (" + (dir / "missing").string() +
                " is not writable: No such file or directory (os error 2))");
}

// ---- the package tools started through common/proc, found on PATH ----

// Puts a folder of stub tools in place of the search path while it lives.
struct StubPath {
  // PATH holds this folder alone, so a dpkg or rpm installed on the test machine is not found.
  fs::path dir = lk::testing::make_temp_dir("bin");
  // Members are initialised before the constructor body runs, so this reads the old PATH before it
  // is replaced.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  StubPath() { ::setenv("PATH", dir.c_str(), 1); }
  ~StubPath() { ::setenv("PATH", saved.c_str(), 1); }
  void add(std::string_view name, std::string_view body) {
    const fs::path p = dir / name;
    // The scripts name /bin/sh and /bin/sleep by full path, since the replaced PATH would not find
    // them.
    lk::testing::write_file(p, "#!/bin/sh\n" + std::string(body));
    fs::permissions(p, fs::perms(0755));
  }
};

TEST(ProcessPackageTool, AsksDpkgThenRpm) {
  using Loc = InstallLocation;
  const std::string bin = "/usr/bin/larkspire";
  {
    StubPath path;  // the answer depends on LC_ALL=C and on the arguments
    path.add("dpkg", "[ \"$LC_ALL\" = C ] && [ \"$1\" = -S ] && echo \"larkspire:amd64, larkspire-runner: $2\"\n");
    // SystemPackageQuery keeps a reference to the temporary tool, which lives until the end of
    // this full expression, so passing it inline works.
    EXPECT_EQ(check_install_location(bin, SystemPackageQuery(ProcessPackageTool())), Loc{Loc::OwnPackage{PackageManager::Dpkg}});
  }
  {
    StubPath path;
    // Exit code 1 makes this no answer, so rpm is asked next.
    path.add("dpkg", "echo \"dpkg-query: no path found matching pattern $2\" >&2\nexit 1\n");
    // The third argument is the format, and it holds a real line feed, not a backslash and an n;
    // the script stays silent if it differs.
    path.add("rpm", "[ \"$3\" = \"%{NAME}\n\" ] && echo larkspire-desktop\n");
    EXPECT_EQ(check_install_location(bin, SystemPackageQuery(ProcessPackageTool())), Loc{Loc::OwnPackage{PackageManager::Rpm}});
  }
  {
    StubPath path;  // past its limit: killed, no answer; no rpm on the path
    // The owner line is printed before the limit strikes and must still not count. With exec,
    // sleep takes the shell's place instead of running as its child.
    path.add("dpkg", "echo \"larkspire: $2\"\nexec /bin/sleep 30\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_install_location(bin, SystemPackageQuery(ProcessPackageTool(std::chrono::milliseconds(300)))),
              Loc{Loc::Managed{"package"}});
    // The limit is 300 ms and the sleep 30 s, so a bound of 10 s tells a killed tool from one
    // waited for, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace lk::update
