/*
 * Turns the TOML settings text into a `RunnerConfig` and back, and checks the settings that accept
 * only certain words. Loading goes from file text to parsed table to `read_config`, which starts
 * from the defaults and overwrites what the table provides; the first error ends it. Loading
 * checks types but takes any string for `kind`, `upload_when` and `after_upload`, so a caller must
 * run `validate_runner_config` before acting on them.
 */
#include "runner/state/config.hpp"

#include "common/platform/files.hpp"
#include "common/text/utf8.hpp"
#include "runner/state/dirs.hpp"
#include "runner/state/toml_fields.hpp"
#include "runner/state/toml_writer.hpp"

namespace lk::state {
namespace {

Result<Watch> read_watch(const toml::table& t) {
  Watch w;
  auto path = tomlf::get_string(t, "path");
  if (!path) return fail(path.error());
  // The outer result carries a read error, the inner optional is empty when the key is absent.
  // Absence is an error for `path`, which has no usable default, while `kind` and `stems` keep the
  // values set in `Watch`.
  if (!*path) return fail("missing field `path` in a `watch` table");
  w.path = **path;
  auto kind = tomlf::get_string(t, "kind");
  if (!kind) return fail(kind.error());
  if (*kind) w.kind = **kind;
  auto stems = tomlf::get_bool(t, "stems");
  if (!stems) return fail(stems.error());
  if (*stems) w.stems = **stems;
  return w;
}

Result<RunnerConfig> read_config(const toml::table& t) {
  RunnerConfig c = default_runner_config();
  auto server = tomlf::get_string(t, "server");
  if (!server) return fail(server.error());
  c.server = *server;

  // An absent `watch` and `watch = []` both leave the list empty. Entries keep their file order,
  // and one bad entry fails the whole load.
  if (const toml::node* n = t.get("watch")) {
    const toml::array* arr = n->as_array();
    if (!arr) return fail("invalid type: " + std::string(n->is_table() ? "table" : "value") +
                          ", expected an array of tables for key `watch`");
    for (const toml::node& item : *arr) {
      const toml::table* wt = item.as_table();
      if (!wt) return fail("invalid type: expected a table in the `watch` array");
      auto w = read_watch(*wt);
      if (!w) return fail(w.error());
      c.watch.push_back(std::move(*w));
    }
  }

  auto bw = tomlf::get_u64(t, "bandwidth_kbps");
  if (!bw) return fail(bw.error());
  // Copied as an optional, so a written 0 stays distinct from an absent key and is saved again as
  // 0.
  c.bandwidth_kbps = *bw;
  auto upload_when = tomlf::get_string(t, "upload_when");
  if (!upload_when) return fail(upload_when.error());
  if (*upload_when) c.upload_when = **upload_when;
  auto after = tomlf::get_string(t, "after_upload");
  if (!after) return fail(after.error());
  if (*after) c.after_upload = **after;
  auto notes = tomlf::get_bool(t, "notifications");
  if (!notes) return fail(notes.error());
  if (*notes) c.notifications = **notes;
  auto daw = tomlf::get_string(t, "daw");
  if (!daw) return fail(daw.error());
  c.daw = *daw;
  auto native = tomlf::get_bool(t, "native_sessions");
  if (!native) return fail(native.error());
  if (*native) c.native_sessions = **native;
  return c;
}

}  // namespace

RunnerConfig default_runner_config() { return RunnerConfig{}; }

Result<RunnerConfig> load_runner_config(const std::filesystem::path& path) {
  auto text = platform::read_utf8_file(path);
  if (!text) {
    // Only not-found counts as absence. Treating another read failure as defaults would let a
    // later save overwrite settings that were never read.
    if (text.error().is_not_found()) return default_runner_config();
    return fail(std::move(text.error()).context(path_context("reading {}", path)));
  }
  auto table = tomlf::parse(*text);
  if (!table) return fail(std::move(table.error()).context(path_context("parsing {}", path)));
  return with_path_context(read_config(*table), "parsing {}", path);
}

std::string render_runner_config(const RunnerConfig& c) {
  TomlWriter w;
  if (c.server) w.string("server", *c.server);
  if (c.bandwidth_kbps) w.integer("bandwidth_kbps", *c.bandwidth_kbps);
  w.string("upload_when", c.upload_when);
  w.string("after_upload", c.after_upload);
  w.boolean("notifications", c.notifications);
  if (c.daw) w.string("daw", *c.daw);
  // Left out while true, which is the default a load fills in; changing that default would change
  // what an omitted key means.
  if (!c.native_sessions) w.boolean("native_sessions", false);
  // These tables come last because in TOML a key after a `[[watch]]` header belongs to that table:
  // a `daw` written below it would no longer be a top-level key.
  for (const Watch& watch : c.watch) {
    w.array_table("watch");
    w.string("path", watch.path);
    w.string("kind", watch.kind);
    w.boolean("stems", watch.stems);
  }
  return w.text();
}

Result<> save_runner_config(const RunnerConfig& config, const std::filesystem::path& path) {
  return platform::write_atomically(path, render_runner_config(config));
}

Result<std::optional<std::filesystem::path>> parse_after_upload(const RunnerConfig& config) {
  const std::string& v = config.after_upload;
  if (v == "leave") return std::optional<std::filesystem::path>{};
  if (v.starts_with("move:")) {
    // Skips the five characters of "move:" and trims the rest, so "move: ~/Done " gives "~/Done".
    // Without the trim the leading space would keep `expand_home` from seeing the "~".
    std::string_view rest = text::trim_white_space(std::string_view(v).substr(5));
    if (rest.empty()) return fail("after_upload = \"move:\" needs a directory");
    return std::optional<std::filesystem::path>(expand_home(rest));
  }
  return fail("after_upload = " + text::debug_quote(v) + ": expected \"leave\" or \"move:<dir>\"");
}

Result<std::optional<std::filesystem::path>> validate_runner_config(const RunnerConfig& config) {
  for (const Watch& w : config.watch) {
    if (w.kind != "dawproject")
      return fail("watch " + text::debug_quote(w.path) + ": kind " + text::debug_quote(w.kind) +
                  " is not supported in v1 (only \"dawproject\")");
  }
  if (config.upload_when != "always")
    return fail("upload_when = " + text::debug_quote(config.upload_when) +
                " is not supported in v1 (only \"always\")");
  return parse_after_upload(config);
}

}  // namespace lk::state
