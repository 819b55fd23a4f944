/*
 * Turns the bytes of a recipe document into a `RecipeSet` in two passes: the `read_*` functions
 * map JSON onto the structs, then `validate_recipe_set` applies the rules about content. The
 * readers nest as the document does, and each level puts its own key or index in front of an error
 * coming up from below, so a cause reads like a path. Both passes stop at the first fault. The
 * URL, folder and version helpers at the end work on plain text alone. The bundled document takes
 * the same route as any other and is kept after its first use.
 */
#include "runner/setup/recipes.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "common/json/json.hpp"
#include "common/text/utf8.hpp"
#include "common/url/url.hpp"

namespace lk::setup {

// The bundled document's bytes, generated from daw-recipes.json by the build.
extern const unsigned char kBundledRecipes[];
// The array is plain bytes with no promise of a closing NUL, so its length has to come from here.
extern const std::size_t kBundledRecipesSize;

namespace {

using json::Record;
using json::Value;

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

// Prefixes a reading error with where in the document it happened.
Error at(std::string_view where, const Error& e) { return Error(std::string(where) + ": " + e.to_string()); }

// Takes the place of the reader's own message where a key may be left out but not set to null.
Error null_refused(std::string_view field, std::string_view expected) {
  return Error("invalid type: null, expected " + std::string(expected) + " for `" + std::string(field) + "`");
}

// The words come from `status::tier_word`, so spelling has one source. A new tier has to be added
// to the loop's list and to the message, or its word is refused as unknown.
Result<RecipeTier> read_tier(const Record& r) {
  auto word = r.required_text("tier");
  if (!word) return fail(word.error());
  for (auto t : {RecipeTier::Tested, RecipeTier::ExportsDawprojectUntested, RecipeTier::Stems, RecipeTier::Mixer}) {
    if (status::tier_word(t) == *word) return t;
  }
  return fail("unknown tier " + text::debug_quote(*word) +
              " for `tier`, expected one of `tested`, `exports_dawproject_untested`, `stems`, `mixer`");
}

// A hint record: missing gives none, null is refused, each list missing is empty.
template <class T>
Result<std::optional<T>> read_hints(const Record& detect, std::string_view key, std::string_view record_name,
                                    std::initializer_list<std::string_view> lists,
                                    std::initializer_list<std::vector<std::string> T::*> members) {
  // `get` tells a missing key (no pointer) from a null one (a pointer to a null value), and the
  // two have different outcomes here. `read_native` uses `opt_value` instead, because there null
  // also means none.
  const Value* v = detect.get(key);
  if (!v) return std::optional<T>{};
  if (v->is_null()) return fail(null_refused(key, record_name));
  auto r = Record::open(*v, record_name, lists);
  if (!r) return fail(at(key, r.error()));
  T hints;
  // `lists` and `members` are paired by position: the first name fills the first member, and so
  // on. Both must have the same length and order, or hints land in the wrong list.
  auto name = lists.begin();
  for (auto member : members) {
    auto list = r->text_list(*name);
    if (!list) return fail(at(key, list.error()));
    hints.*member = std::move(*list);
    ++name;
  }
  return std::optional<T>(std::move(hints));
}

// Errors gather their path on the way out. A bad `flatpak` list in the first recipe gets "linux: "
// from `read_hints`, "detect: " here and "recipes[0]: " from `read_recipe_set`.
Result<Detect> read_detect(const Record& recipe) {
  const Value* v = recipe.get("detect");
  if (!v) return Detect{};
  if (v->is_null()) return fail(null_refused("detect", "a Detect record"));
  auto r = Record::open(*v, "Detect", {"linux", "windows", "macos"});
  if (!r) return fail(at("detect", r.error()));
  Detect d;
  auto linux_hints = read_hints<LinuxHints>(*r, "linux", "LinuxHints",
                                            {"executables", "desktop_ids", "desktop_names", "flatpak"},
                                            {&LinuxHints::executables, &LinuxHints::desktop_ids,
                                             &LinuxHints::desktop_names, &LinuxHints::flatpak});
  if (!linux_hints) return fail(at("detect", linux_hints.error()));
  auto windows_hints = read_hints<WindowsHints>(*r, "windows", "WindowsHints", {"uninstall_names", "shortcut_names"},
                                                {&WindowsHints::uninstall_names, &WindowsHints::shortcut_names});
  if (!windows_hints) return fail(at("detect", windows_hints.error()));
  auto mac_hints = read_hints<MacHints>(*r, "macos", "MacHints", {"bundle_ids", "app_names"},
                                        {&MacHints::bundle_ids, &MacHints::app_names});
  if (!mac_hints) return fail(at("detect", mac_hints.error()));
  d.linux_hints = std::move(*linux_hints);
  d.windows_hints = std::move(*windows_hints);
  d.mac_hints = std::move(*mac_hints);
  return d;
}

// Takes the pointer as `get` returned it, so the missing key is handled here for both the recipe
// and its native record. A null value is not an array and gets the type error. An empty array
// passes; `check_recipe` refuses it later.
Result<std::vector<Step>> read_steps(const Value* v, std::string_view field) {
  if (!v) return fail("missing field `" + std::string(field) + "`");
  if (v->kind != Value::Kind::Array) {
    return fail("invalid type: expected a sequence of steps for `" + std::string(field) + "`");
  }
  std::vector<Step> steps;
  for (std::size_t i = 0; i < v->items.size(); ++i) {
    // Positions in reading errors count from 0 ("steps[0]"), while `check_step` counts from 1 in
    // its messages.
    std::string where = std::string(field) + "[" + std::to_string(i) + "]";
    auto r = Record::open(v->items[i], "Step", {"text", "source", "generic"});
    if (!r) return fail(at(where, r.error()));
    Step s;
    auto text = r->required_text("text");
    if (!text) return fail(at(where, text.error()));
    auto source = r->opt_text("source");
    if (!source) return fail(at(where, source.error()));
    auto generic = r->boolean("generic");
    if (!generic) return fail(at(where, generic.error()));
    s.text = std::move(*text);
    s.source = std::move(*source);
    s.generic = *generic;
    steps.push_back(std::move(s));
  }
  return steps;
}

// Once the record is present its `steps` are required, though the record itself may be missing or
// null.
Result<std::optional<Native>> read_native(const Record& recipe) {
  const Value* v = recipe.opt_value("native");
  if (!v) return std::optional<Native>{};
  auto r = Record::open(*v, "Native", {"steps", "tested"});
  if (!r) return fail(at("native", r.error()));
  Native n;
  auto steps = read_steps(r->get("steps"), "steps");
  if (!steps) return fail(at("native", steps.error()));
  auto tested = r->boolean("tested");
  if (!tested) return fail(at("native", tested.error()));
  n.steps = std::move(*steps);
  n.tested = *tested;
  return std::optional<Native>(std::move(n));
}

// Keys are read in the fixed order below, whatever their order in the document, so with several
// faults the first one in this order is reported.
Result<Recipe> read_recipe(const Value& v) {
  auto r = Record::open(v, "Recipe",
                        {"id", "name", "tier", "detect", "steps", "watch_folder", "project_folders", "docs_url", "native"});
  if (!r) return fail(r.error());
  Recipe out;
  auto id = r->required_text("id");
  if (!id) return fail(id.error());
  out.id = std::move(*id);
  auto name = r->required_text("name");
  if (!name) return fail(name.error());
  out.name = std::move(*name);
  auto tier = read_tier(*r);
  if (!tier) return fail(tier.error());
  out.tier = *tier;
  auto detect = read_detect(*r);
  if (!detect) return fail(detect.error());
  out.detect = std::move(*detect);
  auto steps = read_steps(r->get("steps"), "steps");
  if (!steps) return fail(steps.error());
  out.steps = std::move(*steps);
  auto watch = r->opt_text("watch_folder");
  if (!watch) return fail(watch.error());
  out.watch_folder = std::move(*watch);
  auto folders = r->text_list("project_folders");
  if (!folders) return fail(folders.error());
  out.project_folders = std::move(*folders);
  auto docs = r->opt_text("docs_url");
  if (!docs) return fail(docs.error());
  out.docs_url = std::move(*docs);
  auto native = read_native(*r);
  if (!native) return fail(native.error());
  out.native = std::move(*native);
  return out;
}

Result<RecipeSet> read_recipe_set(const Value& v) {
  auto r = Record::open(v, "RecipeSet", {"schema", "version", "recipes"});
  if (!r) return fail(r.error());
  RecipeSet set;
  auto schema = r->required_u32("schema");
  if (!schema) return fail(schema.error());
  set.schema = *schema;
  auto version = r->required_text("version");
  if (!version) return fail(version.error());
  set.version = std::move(*version);
  const Value* list = r->get("recipes");
  if (!list) return fail("missing field `recipes`");
  if (list->kind != Value::Kind::Array) return fail("invalid type: expected a sequence of recipes for `recipes`");
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    auto recipe = read_recipe(list->items[i]);
    if (!recipe) return fail(at("recipes[" + std::to_string(i) + "]", recipe.error()));
    set.recipes.push_back(std::move(*recipe));
  }
  return set;
}

// Compares bytes with ASCII ranges, so capitals, hyphens and each byte of a non-ASCII character
// are refused without regard to locale.
bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// `number` counts from 1. A step needs a source or the generic mark and may have both; a source
// that is given must be https even on a generic step.
std::optional<std::string> check_step(const Recipe& r, const Step& s, std::size_t number) {
  std::string prefix = "recipe " + r.id + ": step " + std::to_string(number);
  if (blank(s.text)) return prefix + " is empty";
  if (s.source && !is_https_url(*s.source)) return prefix + " source is not an https URL";
  if (!s.source && !s.generic) return prefix + " names no source and is not marked generic";
  return std::nullopt;
}

std::optional<std::string> check_recipe(const Recipe& r) {
  if (blank(r.name)) return "recipe " + r.id + ": no name";
  if (r.steps.empty()) return "recipe " + r.id + ": no steps";
  if (r.native && r.native->steps.empty()) return "recipe " + r.id + ": native has no steps";
  // The count runs on from the ordinary steps into the native ones: with one ordinary step, the
  // first native step is reported as step 2.
  std::size_t number = 0;
  for (const auto& s : r.steps) {
    if (auto e = check_step(r, s, ++number)) return e;
  }
  if (r.native) {
    for (const auto& s : r.native->steps) {
      if (auto e = check_step(r, s, ++number)) return e;
    }
  }
  // Pointers avoid copying the texts and stay valid because `r` is not changed here. The watch
  // folder goes in first, so its fault is reported before one in the project folders.
  std::vector<const std::string*> folders;
  if (r.watch_folder) folders.push_back(&*r.watch_folder);
  for (const auto& f : r.project_folders) folders.push_back(&f);
  for (const std::string* f : folders) {
    if (!is_recipe_folder(*f)) {
      return "recipe " + r.id + ": folder " + text::debug_quote(*f) + " must look like ~/Name and not climb out with ..";
    }
  }
  if (r.docs_url && !is_https_url(*r.docs_url)) return "recipe " + r.id + ": docs_url is not an https URL";
  return std::nullopt;
}

}  // namespace

Result<> validate_recipe_set(const RecipeSet& set) {
  if (set.schema != 1) {
    return fail("recipe schema " + std::to_string(set.schema) + " is not supported (expected 1)");
  }
  if (blank(set.version)) return fail("recipe file has no version");
  if (set.recipes.empty()) return fail("recipe file has no recipes");
  // Holds views into the ids of `set`, which outlives this call's use of them.
  std::set<std::string_view> seen;
  for (const auto& r : set.recipes) {
    // The id is checked before the rest of the recipe because the messages from `check_recipe`
    // print it unquoted.
    if (!valid_id(r.id)) return fail("recipe id " + text::debug_quote(r.id) + " must be lowercase letters, digits and _");
    if (!seen.insert(r.id).second) return fail("duplicate recipe id " + text::debug_quote(r.id));
    if (auto e = check_recipe(r)) return fail(std::move(*e));
  }
  return {};
}

// The size is tested before any parsing, so 49152 bytes are read and 49153 are refused whatever
// they contain. Parser and reader errors get the "not valid" context; errors from validation are
// passed on without it.
Result<RecipeSet> parse_recipe_set(std::string_view bytes) {
  if (bytes.size() > MAX_RECIPE_FILE_BYTES) {
    return fail("recipe file is larger than " + std::to_string(MAX_RECIPE_FILE_BYTES) + " bytes");
  }
  auto value = json::parse_strict(bytes);
  if (!value) return fail(std::move(value.error()).context("recipe file is not valid"));
  auto set = read_recipe_set(*value);
  if (!set) return fail(std::move(set.error()).context("recipe file is not valid"));
  if (auto ok = validate_recipe_set(*set); !ok) return fail(ok.error());
  return set;
}

std::string_view bundled_recipe_bytes() {
  return {reinterpret_cast<const char*>(kBundledRecipes), kBundledRecipesSize};
}

const RecipeSet& bundled_recipe_set() {
  // A function-local static is initialized once, even when threads arrive together, so the
  // returned reference holds for the rest of the program. A bundled document that fails ends the
  // process, as callers get no error to handle.
  static const RecipeSet set = [] {
    auto parsed = parse_recipe_set(bundled_recipe_bytes());
    if (!parsed) {
      std::fprintf(stderr, "bundled daw-recipes.json is valid: %s\n", parsed.error().to_string().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return set;
}

bool is_https_url(std::string_view text) {
  if (!text::is_valid_utf8(text)) return false;
  auto u = url::parse_url(text);
  return u && u->scheme == "https" && u->host && !u->host->empty();
}

bool is_recipe_folder(std::string_view folder) {
  if (folder.size() < 3 || !folder.starts_with("~/")) return false;
  if (folder.find('\0') != std::string_view::npos) return false;
  std::size_t start = 2;
  // Runs one step past the last character so that the final component is checked too. In "~/a\.."
  // the backslash closes "a" and the end closes "..", which is refused. In "~//etc" the second
  // slash closes an empty component at once. The end test must come first in the condition, since
  // `folder[i]` may not be read there.
  for (std::size_t i = start; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/' || folder[i] == '\\') {
      const std::string_view component = folder.substr(start, i - start);
      if (component.empty() || component == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

std::pair<std::string, std::uint64_t> split_recipe_version(std::string_view version) {
  std::size_t dot = version.find('.');
  // With no dot, `dot` is npos and `substr` takes the whole text as the date part.
  std::string date(text::trim_white_space(version.substr(0, dot)));
  if (dot == std::string_view::npos) return {std::move(date), 0};
  std::string_view number = text::trim_white_space(version.substr(dot + 1));
  // `from_chars` does not accept a plus sign, so one is removed here. A second one stays and makes
  // the number unreadable.
  if (number.starts_with('+')) number.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // `from_chars` may stop early and still succeed: for "1.2" it stores 1 and leaves `end` at the
  // dot. Requiring it to reach the end turns such text into 0, as does overflow.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) n = 0;
  return {std::move(date), n};
}

// Date parts compare as text, which puts dates written year-month-day with fixed widths in
// calendar order. The serials compare as numbers, so 10 is above 9. Equal versions are not newer
// in either direction.
bool recipes_version_newer(std::string_view a, std::string_view b) {
  auto [date_a, n_a] = split_recipe_version(a);
  auto [date_b, n_b] = split_recipe_version(b);
  if (date_a != date_b) return date_a > date_b;
  return n_a > n_b;
}

}  // namespace lk::setup
