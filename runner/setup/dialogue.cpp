/*
 * Leads the user from the list of found programs to a saved program choice and a watched folder,
 * using only the two streams it is given. run_interactive_setup sets the order: print what was
 * found, let choose_recipe settle on a recipe, show its card, save the choice, then settle the
 * folder and add it to the same settings file. Questions go through ask_menu and ask_line. The
 * choice is saved before the folder question, so declining the folder still keeps the program.
 */
#include "runner/setup/dialogue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <istream>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "common/text/utf8.hpp"
#include "runner/setup/setup_view.hpp"
#include "runner/state/settings.hpp"

namespace lk::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoFolderSet = "No folder set. Later: larkspire watch add <folder>\n";
constexpr std::string_view kBrowserOnly =
    "No folder to watch. In your recording program export each track as its own audio file from the same start "
    "point, then use Upload stems on the band's page.\n";

// Flushing makes a prompt visible before the program waits for input, and lets a failed write show
// in the stream state tested next.
Result<> write(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
  if (!out) return fail("could not write to the console");
  return {};
}

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One or more decimal digits after at most one "+", within 64 bits.
std::optional<std::uint64_t> menu_number(std::string_view s) {
  // from_chars does not accept a plus sign, so it is removed first. "++1" then fails the digit
  // test.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Twenty nines pass the digit test but do not fit in 64 bits; they give none, so ask_menu treats
  // them as text.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The pointer leads into setup.recipes, so it holds only while setup is alive and unchanged.
const status::SetupRecipe* recipe_by_id(const status::Setup& setup, std::string_view id) {
  auto it = std::ranges::find_if(setup.recipes, [&](const auto& r) { return r.id == id; });
  return it == setup.recipes.end() ? nullptr : &*it;
}

// A null recipe means that nothing was chosen; `browser` tells the caller when that was a choice
// for the browser. A program named in the options is settled without a question, so it also works
// when not interactive.
Result<const status::SetupRecipe*> choose_recipe(const status::Setup& setup, const SetupOptions& options,
                                                 std::istream& in, std::ostream& out, bool& browser) {
  if (options.daw) {
    if (const auto* r = recipe_by_id(setup, *options.daw)) return r;
    std::vector<std::string_view> ids;
    for (const auto& r : setup.recipes) ids.push_back(r.id);
    return fail(fmt::format("unknown recording program {}; choose one of: {}", text::debug_quote(*options.daw),
                            fmt::join(ids, ", ")));
  }
  if (!options.interactive) return nullptr;
  std::vector<std::string> found;
  for (const auto& f : setup.detected) found.push_back(f.name);
  LK_TRY(answer, ask_menu(in, out, "Which one records your practice?", found,
                          {{"s", "Something else"}, {"b", "I'll upload in the browser instead"}}));
  // The menu items were built from setup.detected in the same order, so the item's index fits that
  // list directly.
  if (const auto* item = std::get_if<MenuItem>(&answer)) return find_recipe_for_found(setup, setup.detected[item->index]);
  const std::string& typed = std::get<std::string>(answer);
  if (typed == "b") {
    browser = true;
    return nullptr;
  }
  if (typed != "s") return nullptr;
  std::vector<std::string> names;
  for (const auto& r : setup.recipes) names.push_back(r.name);
  // There are no extra keys here, so an answer that is not a listed number counts as nothing
  // chosen.
  LK_TRY(other, ask_menu(in, out, "Which one?", names, {}));
  if (const auto* item = std::get_if<MenuItem>(&other)) return &setup.recipes[item->index];
  return nullptr;
}

// The recipe's own folder is created when it is missing and its parent exists; one level only.
Result<> create_default_folder(const std::string& folder) {
  fs::path path(folder);
  struct stat st {};
  // Whatever already has this name is left as it is, even if it is not a folder.
  if (::stat(path.c_str(), &st) == 0) return {};
  std::error_code ec;
  // A missing parent is no error at this point: nothing is created, and the folder goes on to
  // add_watch_folder as it is.
  if (!fs::is_directory(path.parent_path(), ec)) return {};
  if (::mkdir(path.c_str(), 0777) != 0)
    return fail(fmt::format("could not create {}: {}", folder, Error::os(errno).to_string()));
  return {};
}

}  // namespace

Result<std::string> ask_line(std::istream& in, std::ostream& out, std::string_view question) {
  if (auto w = write(out, fmt::format("{} ", question)); !w) return fail(std::move(w.error()));
  std::string line;
  // A last line without a line break still counts as an answer; only end of input with nothing
  // read gets into this branch.
  if (!std::getline(in, line)) {
    if (in.bad()) return fail("could not read from the console");
    return std::string();  // end of input
  }
  return std::string(text::trim_white_space(line));
}

// Items are shown from 1 and returned from 0: with three items "+2" gives index 1, while "0" and
// "4" come back as text. Other text is returned in lower case and not checked against the extras,
// so their keys should be lower case for callers to compare.
Result<MenuAnswer> ask_menu(std::istream& in, std::ostream& out, std::string_view question,
                            const std::vector<std::string>& items,
                            const std::vector<std::pair<std::string, std::string>>& extras) {
  std::string menu;
  for (std::size_t i = 0; i < items.size(); ++i) menu += fmt::format("  {}) {}\n", i + 1, items[i]);
  for (const auto& [key, label] : extras) menu += fmt::format("  {}) {}\n", key, label);
  if (auto w = write(out, menu); !w) return fail(std::move(w.error()));
  LK_TRY(answer, ask_line(in, out, question));
  if (auto n = menu_number(answer); n && *n >= 1 && *n <= items.size())
    return MenuAnswer{MenuItem{static_cast<std::size_t>(*n - 1)}};
  return MenuAnswer{ascii_lower(answer)};
}

Result<> run_interactive_setup(const state::RunnerDirs& dirs, const status::Setup& setup, const SetupOptions& options,
                               const fs::path& home, std::istream& in, std::ostream& out) {
  if (auto w = write(out, print_found_programs(setup, home)); !w) return w;

  bool browser = false;
  LK_TRY(chosen, choose_recipe(setup, options, in, out, browser));
  const status::SetupRecipe* recipe = chosen;
  // Has to come before the null test, because the recipe is null in this case too.
  if (browser) return write(out, kBrowserOnly);
  if (!recipe) return write(out, "Nothing chosen.\n");

  if (auto w = write(out, "\n" + print_recipe_card(*recipe, home)); !w) return w;
  const fs::path toml = state::runner_config_path(dirs);
  if (auto saved = state::set_daw_choice(toml, recipe->id); !saved) return fail(std::move(saved.error().message));
  if (!recipe->watch_folder) return {};

  const std::string& default_folder = *recipe->watch_folder;
  std::string folder = default_folder;
  // With `yes` the recipe's folder is taken without a question, even when not interactive; with
  // neither option no folder is added.
  if (!options.yes) {
    if (!options.interactive) return write(out, kNoFolderSet);
    LK_TRY(answer, ask_line(in, out,
                            fmt::format("Watch {}? [Y/n, or type another folder]", home_relative_text(home, default_folder))));
    const std::string& a = answer;
    // The answer is compared without lower-casing it, since it may be a path whose case matters.
    if (a.empty() || a == "y" || a == "Y" || a == "yes") {
      folder = default_folder;
    } else if (a == "n" || a == "N" || a == "no") {
      return write(out, kNoFolderSet);
    } else {
      // If the typed folder expands to the same text as the default, it is treated as the default
      // below and may be created.
      folder = text::path_lossy(state::expand_home(a));
    }
  }
  // Only the recipe's own folder is ever created; a folder the user typed must exist.
  if (folder == default_folder) {
    if (auto made = create_default_folder(folder); !made) return made;
  }
  auto added = state::add_watch_folder(toml, folder, state::kDawprojectKind, true);
  if (!added) return fail(std::move(added.error().message));
  // A folder that was already watched is a success too, so setup can be run again; only the
  // message differs.
  if (added->kind == state::WatchChange::Kind::kAdded)
    return write(out, fmt::format("Now watching {}\nA runner that is already running picks this up when it restarts.\n",
                                  added->folder));
  return write(out, fmt::format("Already watching {}\n", added->folder));
}

}  // namespace lk::setup
