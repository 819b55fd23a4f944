/*
 * Checks the project scan, the session labels and the project rename against real files in
 * temporary folders. A test builds a small tree, sets modification times where the order matters,
 * calls the function with a FileCareStorage and a folder list, then compares the result. The
 * rename tests also read the files back, so a project that was lost or overwritten shows up even
 * when the returned error is the expected one. A storage double and a run as an unprivileged user
 * reach the failures that come halfway through a rename.
 */
#include "runner/proglink/care_projects.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "runner/proglink/care_fixtures_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::write_file;
using testing::set_mtime;

std::vector<std::string> names(const std::vector<ProjectEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(ScanBitwigProjects, FindsLooseFilesAndProjectFoldersNewestFirst) {
  const fs::path base = make_temp_dir("Bitwig Studio");
  write_file(base / "Loose.bwproject", "l");
  write_file(base / "Song" / "Song.bwproject", "s");
  write_file(base / "Song" / "other.bwproject", "o");  // inside a project folder: not searched
  // The file's stem differs from the folder's name, so the folder does not count as a project and
  // the file in it is not listed.
  write_file(base / "NotAProject" / "x.bwproject", "x");
  write_file(base / "notes.txt", "n");
  write_file(base / "Projects" / "B.bwproject", "b");
  write_file(base / "Projects" / "A" / "A.bwproject", "a");
  // Two levels below Projects: the scan does not go that deep.
  write_file(base / "Projects" / "Deep" / "Deeper" / "Deeper.bwproject", "d");
  fs::create_directories(base / "Projects" / "Dir.bwproject");  // a folder, not a file
  set_mtime(base / "Loose.bwproject", 100);
  set_mtime(base / "Song" / "Song.bwproject", 300);
  set_mtime(base / "Song", 50);  // the project file's own time counts
  set_mtime(base / "Projects" / "B.bwproject", 200);
  set_mtime(base / "Projects" / "A" / "A.bwproject", 200);

  FileCareStorage storage;
  // B and A can be reached through base as well as through the Projects entry, so the result must
  // be free of duplicates even when the listed folders overlap.
  const std::vector<fs::path> folders = {base, base, base / "Projects"};  // each path once
  const auto found = scan_bitwig_projects(storage, folders);
  // Song has 300, A and B share 200 and go by name, Loose has 100. If the folder's time of 50 were
  // used, Song would come last.
  EXPECT_EQ(names(found), (std::vector<std::string>{"Song", "A", "B", "Loose"}));
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], (ProjectEntry{"Song", base / "Song" / "Song.bwproject", base / "Song", 300}));
  // A loose project has no folder of its own, hence the nullopt where Song has its folder.
  EXPECT_EQ(found[3], (ProjectEntry{"Loose", base / "Loose.bwproject", std::nullopt, 100}));
  EXPECT_TRUE(scan_bitwig_projects(storage, std::vector<fs::path>{base / "missing"}).empty());
}

TEST(ScanBitwigProjects, EqualTimesByNameWithPrefixesFirst) {
  const fs::path base = make_temp_dir();
  for (const char* n : {"ab", "a", "B", "b"}) {
    write_file(base / (std::string(n) + ".bwproject"), n);
    set_mtime(base / (std::string(n) + ".bwproject"), 500);
  }
  FileCareStorage storage;
  // Names compare by byte value, so "B" (0x42) comes before "a" (0x61), and "a" comes before "ab"
  // because it is a prefix of it.
  EXPECT_EQ(names(scan_bitwig_projects(storage, std::vector<fs::path>{base})),
            (std::vector<std::string>{"B", "a", "ab", "b"}));
}

TEST(SanitizeSessionLabel, MakesBandNamesSafeForFileNames) {
  struct Case {
    std::string band, label;
  };
  const std::string sixty(60, 'x');
  // A run of separators turns into one space and the ends are trimmed, so "  AC/DC  " gives "AC
  // DC"; when nothing is left the label is "Session". The literal with \x02 is split before the d
  // because a hex escape takes every hex digit that follows it.
  const Case cases[] = {
      {"The Band", "The Band"},
      {"", "Session"},
      {" /\\:*?\"<>|\t\n\x7f", "Session"},
      {"  AC/DC  ", "AC DC"},
      {"a::b  c\x01\x02" "d", "a b c d"},
      {"\xc2\x85Nord\xc2\x9f", "Nord"},         // C1 controls are separators
      {"\xc2\xa0Jazz\xc2\xa0", "Jazz"},         // no separator, but white space at the ends
      {"...dots...", "dots"},
      {". . .", "."},  // one round of trimming and stripping
      {"Café Ölmühle", "Café Ölmühle"},
      {sixty + "yyy", sixty},
      {std::string(58, 'x') + "..zz", std::string(58, 'x')},  // cut to 60, then the dots go
      {std::string(59, 'x') + " z", std::string(59, 'x')},    // cut, then trailing space goes
      {std::string(59, 'x') + "\xc3\xa9\xc3\xa9", std::string(59, 'x') + "\xc3\xa9"},  // characters, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_session_label(c.band), c.label) << c.band;
  // An empty band falls back to the same "Session" label, so the target name never ends with a
  // bare date.
  EXPECT_EQ(session_target_name(Saved{"p", "2024-05-01", "", 0}), "2024-05-01 Session");
  const std::vector<Saved> waiting = {Saved{"p", "2024-05-01", "The Band", 0}, Saved{"q", "2024-05-02", "x/y", 0}};
  EXPECT_EQ(waiting_session_names(waiting), (std::vector<std::string>{"2024-05-01 The Band", "2024-05-02 x y"}));
}

constexpr const char* kTarget = "2024-05-01 The Band";

struct RenameCase {
  const char* what;
  std::function<void(const fs::path&)> prepare;  // given the project folder's parent
  bool loose;                                    // a loose project file, else a project folder
  // What a successful rename returns; the table leaves it empty where error is set, and the loop
  // does not look at it then.
  std::optional<std::string> renamed;            // the new name; none with an error or no rename
  std::optional<RenameError::Kind> error;
};

// A name counts as taken when either a folder or a .bwproject file in the parent has it, whichever
// of the two forms the renamed project has. The suffixes then start at -2.
TEST(RenameBitwigProject, PicksAFreeNameAndNeverReplaces) {
  const RenameCase cases[] = {
      {"free name, loose", [](const fs::path&) {}, true, kTarget, {}},
      {"free name, folder", [](const fs::path&) {}, false, kTarget, {}},
      {"a folder has the name", [](const fs::path& p) { fs::create_directories(p / kTarget); }, true,
       std::string(kTarget) + "-2", {}},
      {"a project file has the name",
       [](const fs::path& p) { write_file(p / (std::string(kTarget) + ".bwproject"), "other"); }, false,
       std::string(kTarget) + "-2", {}},
      {"-2 taken too",
       [](const fs::path& p) {
         fs::create_directories(p / kTarget);
         write_file(p / (std::string(kTarget) + "-2.bwproject"), "other");
       },
       true, std::string(kTarget) + "-3", {}},
      {"every candidate taken",
       [](const fs::path& p) {
         fs::create_directories(p / kTarget);
         // With the plain name and -2 to -99 all present, the search runs out and has to give up
         // instead of replacing something.
         for (int i = 2; i <= 99; ++i) fs::create_directories(p / (std::string(kTarget) + "-" + std::to_string(i)));
       },
       false, std::nullopt, RenameError::Kind::failed},
  };
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path parent = make_temp_dir();
    const fs::path file = c.loose ? parent / "Untitled 4.bwproject" : parent / "Untitled 4" / "Untitled 4.bwproject";
    write_file(file, "project");
    // Runs after the project is written, so the obstacles lie beside it when the rename starts.
    c.prepare(parent);
    FileCareStorage storage;
    const std::vector<fs::path> folders = {parent};
    auto r = rename_bitwig_project(storage, folders, "Untitled 4", kTarget);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
      EXPECT_EQ(r.error().text, "no free name");
      EXPECT_EQ(read_file(file), "project");
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(*r, c.renamed);
    // A folder project changes its name twice, once for the folder and once for the file inside,
    // so both parts of the path are checked.
    const fs::path moved = c.loose ? parent / (*c.renamed + ".bwproject")
                                   : parent / *c.renamed / (*c.renamed + ".bwproject");
    EXPECT_EQ(read_file(moved), "project");
    EXPECT_FALSE(fs::exists(file));
    if (!c.loose) {
      EXPECT_FALSE(fs::exists(parent / "Untitled 4"));
    }
  }
}

TEST(RenameBitwigProject, AlreadyNamedMissingAndAClashInsideTheProjectFolder) {
  const fs::path parent = make_temp_dir();
  FileCareStorage storage;
  const std::vector<fs::path> folders = {parent};
  write_file(parent / (std::string(kTarget) + ".bwproject"), "p");
  auto same = rename_bitwig_project(storage, folders, kTarget, kTarget);
  ASSERT_TRUE(same);
  // Success without a name means that nothing had to be renamed, which callers can tell apart from
  // a new name and from an error.
  EXPECT_EQ(*same, std::nullopt);
  EXPECT_TRUE(fs::exists(parent / (std::string(kTarget) + ".bwproject")));
  EXPECT_EQ(rename_bitwig_project(storage, folders, "Gone", kTarget).error().kind, RenameError::Kind::not_found);

  // A file in the project folder already named like the new project file: both stay.
  const fs::path song = parent / "Song";
  write_file(song / "Song.bwproject", "song");
  // "New" is free in the parent folder, so the search accepts it; the clash appears only at the
  // file inside Song.
  write_file(song / "New.bwproject", "stray");
  auto r = rename_bitwig_project(storage, folders, "Song", "New");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RenameError::Kind::failed);
  EXPECT_EQ(read_file(song / "Song.bwproject"), "song");
  EXPECT_EQ(read_file(song / "New.bwproject"), "stray");
}

// The real file system, except that renaming a folder fails.
class FolderRenameFails : public CareStorage {
 public:
  std::vector<DirItem> list_dir(const fs::path& f) override { return real.list_dir(f); }
  bool exists(const fs::path& p) override { return real.exists(p); }
  Result<> rename(const fs::path& from, const fs::path& to) override {
    // Plain files still go through to the disk. The project file's rename and the one that undoes
    // it therefore work, and only the folder step between them fails.
    if (fs::is_directory(from)) return fail_os(EBUSY);
    return real.rename(from, to);
  }
  bool folder_in_use(const fs::path& f) override { return real.folder_in_use(f); }
  std::optional<std::string> read(const fs::path& p) override { return real.read(p); }
  Result<> write(const fs::path& p, std::string_view b) override { return real.write(p, b); }
  FileCareStorage real;
};

TEST(RenameBitwigProject, AFailedFolderRenamePutsTheFileNameBack) {
  const fs::path parent = make_temp_dir();
  write_file(parent / "Song" / "Song.bwproject", "song");
  FolderRenameFails storage;
  const std::vector<fs::path> folders = {parent};
  auto r = rename_bitwig_project(storage, folders, "Song", kTarget);
  ASSERT_FALSE(r);
  // The system's own message for EBUSY, which is 16 on Linux, is carried through in the error
  // text.
  EXPECT_EQ(r.error(), (RenameError{RenameError::Kind::failed, "Device or resource busy (os error 16)"}));
  EXPECT_EQ(read_file(parent / "Song" / "Song.bwproject"), "song");
  EXPECT_FALSE(fs::exists(parent / "Song" / (std::string(kTarget) + ".bwproject")));
}

TEST(RenameBitwigProject, AReadOnlyParentKeepsTheProjectAsItWas) {
  const fs::path parent = make_temp_dir();
  const fs::path song = parent / "Song";
  write_file(song / "Song.bwproject", "song");
  // The unprivileged user has to pass through the sandbox root to reach the project below it.
  fs::permissions(lk::testing::sandbox().root, fs::perms::all, fs::perm_options::replace);
  // Giving away files needs root. The user becomes the owner of all three, so the only obstacle
  // left is the mode set on the parent next.
  for (const fs::path& p : {parent, song, song / "Song.bwproject"})
    ASSERT_EQ(::chown(p.c_str(), lk::testing::unprivileged_uid(), lk::testing::unprivileged_gid()), 0) << p;
  // Without write permission on the parent, Song cannot be renamed, while the file inside it still
  // can. The failure therefore comes after a first change that has to be undone.
  ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
  // The outcome comes back as a code: 0 for the expected failure, 1 if the rename succeeded, 2 for
  // another kind of error.
  const int rc = lk::testing::run_unprivileged([&] {
    FileCareStorage storage;
    const std::vector<fs::path> folders = {parent};
    auto r = rename_bitwig_project(storage, folders, "Song", kTarget);
    if (r) return 1;
    return r.error().kind == RenameError::Kind::failed ? 0 : 2;
  });
  ::chmod(parent.c_str(), 0755);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(song / "Song.bwproject"), "song");
  EXPECT_FALSE(fs::exists(song / (std::string(kTarget) + ".bwproject")));
}

}  // namespace
}  // namespace lk::proglink
