/*
 * Moves the settings folders kept under the program's former name to the current ones and turns
 * the outcome into lines for the user. move_former_folders finds the old folders,
 * migrate_old_folders decides for each pair whether to skip, report or move it, and move_pair does
 * the work by rename or, failing that, by copy and removal. After a move the old folder is made
 * again with a marker file inside, and that marker makes later runs pass it by.
 */
#include "runner/state/legacy_move.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/files.hpp"
#include "common/text/utf8.hpp"

namespace lk::state {
namespace fs = std::filesystem;
namespace {

Result<> os_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_os(errno);
  return {};
}

// stat() follows links, so a link to a folder counts as a folder here; has_entry below uses
// lstat() and so also counts a dangling link.
bool is_existing_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// True when the folder can be listed and holds at least one entry; an entry that cannot be
// read counts as one.
bool holds_anything(const fs::path& p) {
  DIR* d = ::opendir(p.c_str());
  if (!d) return false;
  bool any = false;
  for (;;) {
    // readdir() returns null both at the end and on an error. Clearing errno before each call is
    // what tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      any = errno != 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// Gives the tree's folders their owner write bit back so that their entries can be removed.
void make_folders_writable(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(root.c_str(), (st.st_mode & 07777) | S_IWUSR);
  std::error_code ec;
  // A folder gets its bit as the walk reaches it: 0555 becomes 0755. The iterator does not descend
  // into linked folders by default, so the walk stays inside the tree.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code, so that one entry whose type cannot be read does not end the whole
    // walk.
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() != fs::file_type::directory) continue;
    if (::lstat(it->path().c_str(), &st) == 0) ::chmod(it->path().c_str(), (st.st_mode & 07777) | S_IWUSR);
  }
}

Result<> remove_tree(const fs::path& root) {
  // Removing an entry needs write permission on the folder that holds it, so read-only folders
  // would stop remove_all.
  make_folders_writable(root);
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) return fail(Error::from(ec));
  return {};
}

Result<> move_pair(const FolderPair& pair, const RenameFn& rename) {
  const fs::path& from = pair.old_folder;
  const fs::path& to = pair.new_folder;
  // rename() does not create missing parents of its target.
  if (auto r = platform::create_dir_all(to.parent_path()); !r) return r;
  ::rmdir(to.c_str());  // an empty current folder makes way; anything else stays and fails the rename
  // Whatever the reason for a failed rename, copying is tried next, which also works across
  // filesystems. The old tree is removed only after copy_tree reports success, so a failed copy
  // leaves it in place.
  if (!rename(from, to)) {
    if (auto r = copy_tree(from, to); !r) return r;
    if (auto r = remove_tree(from); !r) return r;
  }
  // Both routes have taken the old folder away, so it is made afresh to hold the marker.
  if (::mkdir(from.c_str(), 0700) != 0) return fail_os(errno);
  return platform::write_atomically(from / kMovedMarkerName, moved_marker_text(to));
}

}  // namespace

std::string moved_marker_text(const fs::path& new_folder) {
  return "Larkspire runner: these files moved to " + text::path_lossy(new_folder) +
         " when the program was renamed.\nThis folder is no longer used and can be deleted.\n";
}

Result<> copy_tree(const fs::path& source, const fs::path& destination) {
  if (auto r = platform::create_dir_all(destination); !r) return r;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail_os(errno);

  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(Error::from(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from(ec));
    // symlink_status() looks at the entry itself, so a link to a folder is not taken for a folder
    // and entered.
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec) return fail(Error::from(ec));
    const fs::path target = destination / it->path().filename();
    if (type == fs::file_type::symlink) continue;
    if (type == fs::file_type::directory) {
      // Each level sets its own folder's mode after its entries are in, so read-only subfolders
      // copy as well.
      if (auto r = copy_tree(it->path(), target); !r) return r;
      continue;
    }
    // Contents and permission bits; anything but a regular file is refused unopened.
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(Error::from(ec));
  }
  // A failed increment() turns the iterator into the end iterator, so the loop stops without
  // reaching its own check; the error is caught here.
  if (ec) return fail(Error::from(ec));

  // Only now: a read-only mode set first would refuse the entries above.
  if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) return fail_os(errno);
  return {};
}

Result<FolderMoveReport> migrate_old_folders(const RunnerDirs& old_dirs, const RunnerDirs& new_dirs,
                                             const RenameFn& rename) {
  std::vector<FolderPair> pairs{{old_dirs.config, new_dirs.config}};
  // When config and data are one folder, a single pair covers it; a second pair would only find
  // the marker of the first.
  if (!same_path_components(old_dirs.config.native(), old_dirs.data.native(), PathRules::kNative))
    pairs.push_back({old_dirs.data, new_dirs.data});
  const RenameFn& do_rename = rename ? rename : RenameFn(os_rename);

  FolderMoveReport report;
  for (const FolderPair& pair : pairs) {
    if (same_path_components(pair.old_folder.native(), pair.new_folder.native(), PathRules::kNative)) continue;
    if (!is_existing_folder(pair.old_folder)) continue;
    // Checked before the new folder is looked at. After a move the old folder exists and the new
    // one is full, so without the marker each later run would report the pair as not moved.
    if (has_entry(pair.old_folder / kMovedMarkerName)) continue;
    if (holds_anything(pair.new_folder)) {
      report.not_moved.push_back(pair);
      continue;
    }
    // The first failure ends the run. A pair moved before it stays moved, and its marker makes the
    // next run skip it.
    if (auto r = move_pair(pair, do_rename); !r) return fail(std::move(r.error()));
    report.moved.push_back(pair);
  }
  return report;
}

std::vector<std::string> folder_move_notes(const Result<FolderMoveReport>& result) {
  // A failure gives a single line and hides no exception; a run that found nothing to move gives
  // no lines at all.
  if (!result)
    return {"Note: could not move the old settings folder (" + result.error().to_string() +
            "); the runner starts without them."};
  std::vector<std::string> lines;
  for (const FolderPair& p : result->moved)
    lines.push_back("Moved your Larkspire runner settings from " + text::path_lossy(p.old_folder) + " to " +
                    text::path_lossy(p.new_folder) + ".");
  for (const FolderPair& p : result->not_moved)
    lines.push_back("Note: " + text::path_lossy(p.old_folder) + " still holds old settings, but " +
                    text::path_lossy(p.new_folder) + " already exists, so nothing was moved.");
  return lines;
}

std::vector<std::string> move_former_folders(const RunnerDirs& current) {
  auto old_dirs = dirs_for_name(kFormerProgramName);
  // Without a profile folder there is no place to look for old settings, so the result is empty
  // and not an error.
  if (!old_dirs) return {};
  return folder_move_notes(migrate_old_folders(*old_dirs, current));
}

}  // namespace lk::state
