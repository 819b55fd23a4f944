#include "runner/cli/args.hpp"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

#include "common/text/utf8.hpp"

namespace lk::cli {
namespace {

using namespace std::string_view_literals;

enum class Kind { Flag, Option, Positional };

struct ArgSpec {
  std::string_view id;          // the field it fills
  Kind kind = Kind::Flag;
  std::string_view value_name;  // options and positionals
  std::string_view help;
  std::string_view default_value;  // empty: none
  bool required = false;
  bool hidden = false;
  bool any_bytes = false;          // a path: need not be UTF-8
  std::string_view requires_id;    // given only together with this one
  std::string_view conflicts_id;   // never together with this one
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  bool hidden = false;
};

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kLongVersionLine = "pipe snapshot version 1";

const CommandSpec& command_tree() {
  static const CommandSpec tree = [] {
    CommandSpec top{"larkspire", "Larkspire runner: uploads band practice exports", {}, {}, false};
    auto option = [](std::string_view id, std::string_view value_name, std::string_view help) {
      return ArgSpec{id, Kind::Option, value_name, help};
    };
    auto flag = [](std::string_view id, std::string_view help) { return ArgSpec{id, Kind::Flag, {}, help}; };

    ArgSpec server = option("server", "SERVER", "");
    server.required = true;
    ArgSpec consume = flag("consume_token_file",
                           "Delete (after zeroing) the token file once it was read; the installer uses this");
    consume.requires_id = "token_file";
    ArgSpec token = option("token", "TOKEN",
                           "Not accepted: a token on the command line would show up in `ps` and shell history");
    token.hidden = true;
    top.subcommands.push_back(
        {"pair",
         "Pair this machine with a band (device authorization)",
         {server, option("name", "NAME", "Device name shown to the band (default: hostname)"),
          option("expect_band", "EXPECT_BAND", "Band name that must match; confirms unattended installs"),
          option("token_file", "PATH|-",
                 "Pair with a one-time setup token read from this file (`-` = standard input). The admin then "
                 "confirms a short code on the website's Devices page"),
          consume, token}});
    top.subcommands.push_back({"confirm",
                               "Confirm an existing pairing is to the right band",
                               {option("expect_band", "EXPECT_BAND", "")}});

    ArgSpec dir{"dir", Kind::Positional, "DIR", ""};
    dir.required = true;
    dir.any_bytes = true;
    ArgSpec kind = option("kind", "KIND", "");
    kind.default_value = "dawproject";
    CommandSpec watch{"watch", "Manage watched directories", {}, {}, false};
    watch.subcommands.push_back(
        {"add",
         "Add a directory to watch",
         {dir, kind,
          flag("no_stems", "Only upload .dawproject files from this folder; leave folders of per-track audio alone")}});
    watch.subcommands.push_back({"remove", "Stop watching a directory", {dir}});
    top.subcommands.push_back(std::move(watch));

    top.subcommands.push_back(
        {"status",
         "Show pairing, configuration and upload state",
         {flag("watch", "Follow the running runner's live status (falls back to the local report if it is not running)")}});
    top.subcommands.push_back(
        {"setup",
         "Find your recording program and show how to get its export to Larkspire (nothing leaves this computer)",
         {option("daw", "DAW", "Skip the question and use this program's recipe (an id such as bitwig, ardour, other)"),
          flag("yes", "Accept the suggested folder without asking (creating ~/Practice if needed)")}});
    top.subcommands.push_back({"run", "Run the watcher/uploader (foreground; use systemd --user)", {}});
    ArgSpec rollback = flag("rollback", "Go back to the version that was installed before the last update");
    rollback.conflicts_id = "check";
    top.subcommands.push_back({"update",
                               "Update this runner to the newest signed release (or go back to the previous one)",
                               {rollback, flag("check", "Only say whether an update is available")}});
    top.subcommands.push_back({"take",
                               "One key for takes in a Larkspire session: starts a take, or stops the one that is "
                               "running (bind it to a keyboard shortcut)",
                               {}});
    ArgSpec action{"action", Kind::Positional, "ACTION", "on, off or status"};
    action.required = true;
    top.subcommands.push_back({"autostart",
                               "Start the runner (and optionally the window) at login. Used by the window; macOS only",
                               {action, flag("window", "The window's login item instead of the runner's")},
                               {},
                               true});
    top.subcommands.push_back({"unpair", "Forget this pairing locally (deletes the device key)", {}});
    top.subcommands.push_back({"rotate-key", "Replace the device key (old and new key both sign)", {}});
    return top;
  }();
  return tree;
}

std::string long_name(const ArgSpec& a) {
  std::string out = "--";
  for (char c : a.id) out += c == '_' ? '-' : c;
  return out;
}

// How an argument is shown in messages and usage lines.
std::string display(const ArgSpec& a) {
  switch (a.kind) {
    case Kind::Flag: return long_name(a);
    case Kind::Option: return long_name(a) + " <" + std::string(a.value_name) + ">";
    case Kind::Positional: return "<" + std::string(a.value_name) + ">";
  }
  return {};
}

using Path = std::vector<const CommandSpec*>;  // the top level first

std::string command_path_text(const Path& path) {
  std::string out;
  for (const CommandSpec* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

std::string usage(const Path& path) {
  const CommandSpec& cmd = *path.back();
  std::string out = command_path_text(path);
  if (!cmd.subcommands.empty()) return out + " <COMMAND>";
  const bool optional_options = std::ranges::any_of(cmd.args, [](const ArgSpec& a) {
    return a.kind != Kind::Positional && !a.required && !a.hidden;
  });
  if (optional_options) out += " [OPTIONS]";
  for (const ArgSpec& a : cmd.args)
    if (a.kind != Kind::Positional && a.required) out += " " + display(a);
  for (const ArgSpec& a : cmd.args)
    if (a.kind == Kind::Positional) out += a.required ? " " + display(a) : " [" + std::string(a.value_name) + "]";
  return out;
}

std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string help_page(const Path& path) {
  const CommandSpec& cmd = *path.back();
  const bool top = path.size() == 1;
  struct Row {
    std::string left;
    std::string right;
  };
  std::vector<Row> positionals, options, commands;
  for (const ArgSpec& a : cmd.args) {
    if (a.hidden) continue;
    std::string right(a.help);
    if (!a.default_value.empty()) right += (right.empty() ? "" : " ") + ("[default: " + std::string(a.default_value) + "]");
    if (a.kind == Kind::Positional)
      positionals.push_back({"  " + display(a), right});
    else
      options.push_back({"      " + display(a), right});
  }
  options.push_back({"  -h, --help", "Print help"});
  if (top) options.push_back({"  -V, --version", "Print version"});
  for (const CommandSpec& sub : cmd.subcommands)
    if (!sub.hidden) commands.push_back({"  " + std::string(sub.name), std::string(sub.about)});
  if (!cmd.subcommands.empty()) commands.push_back({"  help", std::string(kHelpAbout)});

  auto width = [](const std::vector<Row>& rows) {
    std::size_t w = 0;
    for (const Row& r : rows) w = std::max(w, r.left.size());
    return w;
  };
  const std::size_t arg_width = std::max(width(positionals), width(options));
  auto section = [](std::string& out, std::string_view title, const std::vector<Row>& rows, std::size_t w) {
    if (rows.empty()) return;
    out += "\n";
    out += title;
    out += ":\n";
    for (const Row& r : rows) out += rstrip(r.left + std::string(w - r.left.size() + 2, ' ') + r.right) + "\n";
  };
  std::string out = std::string(cmd.about) + "\n\nUsage: " + usage(path) + "\n";
  section(out, "Commands", commands, width(commands));
  section(out, "Arguments", positionals, arg_width);
  section(out, "Options", options, arg_width);
  return out;
}

CliExit usage_error(const Path& path, const std::string& first_line, const std::string& tip = {}) {
  std::string text = "error: " + first_line + "\n";
  if (!tip.empty()) text += "\n" + tip + "\n";
  text += "\nUsage: " + usage(path) + "\n\nFor more information, try '--help'.\n";
  return {text, CliExit::Stream::Err, 2};
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// "  tip: a similar {kind} exists: '{name}'" for a near miss (at most two edits, and fewer
// than half the word), else nothing.
std::string tip_for(std::string_view word, const std::vector<std::string>& candidates, std::string_view kind) {
  std::string best;
  std::size_t best_d = 3;
  for (const std::string& c : candidates) {
    const std::size_t d = edit_distance(word, c);
    if (d > 0 && d < best_d && d * 2 < std::max(word.size(), c.size())) {
      best_d = d;
      best = c;
    }
  }
  if (best.empty()) return {};
  return "  tip: a similar " + std::string(kind) + " exists: '" + best + "'";
}

const CommandSpec* find_subcommand(const CommandSpec& cmd, std::string_view word) {
  for (const CommandSpec& sub : cmd.subcommands)
    if (sub.name == word) return &sub;
  return nullptr;
}

CliExit unknown_subcommand(const Path& path, const std::string& word) {
  std::vector<std::string> names;
  for (const CommandSpec& sub : path.back()->subcommands)
    if (!sub.hidden) names.emplace_back(sub.name);
  names.emplace_back("help");
  return usage_error(path, "unrecognized subcommand '" + text::lossy_utf8(word) + "'", tip_for(word, names, "subcommand"));
}

CliExit unexpected_argument(const Path& path, const std::string& arg) {
  std::vector<std::string> names;
  for (const ArgSpec& a : path.back()->args)
    if (a.kind != Kind::Positional && !a.hidden) names.push_back(long_name(a));
  names.emplace_back("--help");
  std::string tip;
  if (arg.starts_with("--")) tip = tip_for(arg.substr(0, arg.find('=')), names, "argument");
  return usage_error(path, "unexpected argument '" + text::lossy_utf8(arg) + "' found", tip);
}

CliExit invalid_utf8(const Path& path) { return usage_error(path, "invalid UTF-8 was detected in one or more arguments"); }

CliExit help_exit(const Path& path) { return {help_page(path), CliExit::Stream::Out, 0}; }

// `help` followed by command words: the help page of the command they name.
CliExit help_command(Path path, std::span<const std::string> words) {
  const Path parent = path;
  for (const std::string& w : words) {
    const CommandSpec* sub = find_subcommand(*path.back(), w);
    if (!sub) {
      if (!text::is_valid_utf8(w)) return invalid_utf8(parent);
      return unknown_subcommand(path, w);
    }
    path.push_back(sub);
  }
  return help_exit(path);
}

struct Matches {
  Path path;
  std::map<std::string_view, std::string> values;  // by id; flags hold ""
  bool has(std::string_view id) const { return values.contains(id); }
  std::optional<std::string> get(std::string_view id) const {
    auto it = values.find(id);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// The arguments of one command without subcommands.
std::expected<Matches, CliExit> parse_leaf(Path path, std::span<const std::string> args) {
  const CommandSpec& cmd = *path.back();
  Matches m{path, {}};
  std::vector<std::string_view> given_order;
  std::size_t positional_index = 0;
  bool only_positionals = false;
  auto spec_by_long = [&](std::string_view name) -> const ArgSpec* {
    for (const ArgSpec& a : cmd.args)
      if (a.kind != Kind::Positional && long_name(a) == name) return &a;
    return nullptr;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool option_like = !only_positionals && arg.size() > 1 && arg[0] == '-';
    if (option_like) {
      if (arg == "--") {
        only_positionals = true;
        continue;
      }
      if (!text::is_valid_utf8(arg)) return std::unexpected(invalid_utf8(path));
      if (arg == "-h" || arg == "--help") return std::unexpected(help_exit(path));
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const ArgSpec* spec = arg.starts_with("--") ? spec_by_long(name) : nullptr;
      if (!spec || (spec->kind == Kind::Flag && eq != std::string::npos))
        return std::unexpected(unexpected_argument(path, arg));
      if (m.has(spec->id))
        return std::unexpected(usage_error(path, "the argument '" + display(*spec) + "' cannot be used multiple times"));
      std::string value;
      if (spec->kind == Kind::Option) {
        if (eq != std::string::npos) {
          value = arg.substr(eq + 1);
        } else if (i + 1 < args.size() && (args[i + 1] == "-" || !args[i + 1].starts_with("-"))) {
          value = args[++i];
        } else {
          return std::unexpected(
              usage_error(path, "a value is required for '" + display(*spec) + "' but none was supplied"));
        }
        if (!spec->any_bytes && !text::is_valid_utf8(value)) return std::unexpected(invalid_utf8(path));
      }
      m.values[spec->id] = std::move(value);
      given_order.push_back(spec->id);
      continue;
    }
    // A positional value.
    const ArgSpec* spec = nullptr;
    std::size_t seen = 0;
    for (const ArgSpec& a : cmd.args) {
      if (a.kind != Kind::Positional) continue;
      if (seen++ == positional_index) {
        spec = &a;
        break;
      }
    }
    if (!spec) {
      if (!text::is_valid_utf8(arg)) return std::unexpected(invalid_utf8(path));
      return std::unexpected(unexpected_argument(path, arg));
    }
    if (!spec->any_bytes && !text::is_valid_utf8(arg)) return std::unexpected(invalid_utf8(path));
    ++positional_index;
    m.values[spec->id] = arg;
    given_order.push_back(spec->id);
  }

  auto spec_by_id = [&](std::string_view id) -> const ArgSpec& {
    for (const ArgSpec& a : cmd.args)
      if (a.id == id) return a;
    std::abort();  // the tree names only its own arguments
  };
  // Conflicts: the one given first is named first.
  for (std::string_view id : given_order) {
    const ArgSpec& a = spec_by_id(id);
    for (std::string_view other_id : given_order) {
      const ArgSpec& b = spec_by_id(other_id);
      if (a.conflicts_id == other_id || b.conflicts_id == id)
        return std::unexpected(
            usage_error(path, "the argument '" + display(a) + "' cannot be used with '" + display(b) + "'"));
    }
  }
  std::vector<std::string> missing;
  for (const ArgSpec& a : cmd.args) {
    if (a.required && !m.has(a.id)) missing.push_back(display(a));
  }
  for (const ArgSpec& a : cmd.args) {
    if (!a.requires_id.empty() && m.has(a.id) && !m.has(a.requires_id)) {
      const std::string needed = display(spec_by_id(a.requires_id));
      if (std::ranges::find(missing, needed) == missing.end()) missing.push_back(needed);
    }
  }
  if (!missing.empty()) {
    std::string line = "the following required arguments were not provided:";
    for (const std::string& s : missing) line += "\n  " + s;
    return std::unexpected(usage_error(path, line));
  }
  for (const ArgSpec& a : cmd.args)
    if (!a.default_value.empty() && !m.has(a.id)) m.values[a.id] = std::string(a.default_value);
  return m;
}

// A command word and what follows it, for a command that has subcommands.
std::expected<Matches, CliExit> parse_branch(Path path, std::span<const std::string> args) {
  const bool top = path.size() == 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() > 1 && arg[0] == '-') {
      if (!text::is_valid_utf8(arg)) return std::unexpected(invalid_utf8(path));
      if (arg == "-h" || arg == "--help") return std::unexpected(help_exit(path));
      if (top && arg == "-V") return std::unexpected(CliExit{version_line() + "\n", CliExit::Stream::Out, 0});
      if (top && arg == "--version")
        return std::unexpected(
            CliExit{version_line() + "\n" + std::string(kLongVersionLine) + "\n", CliExit::Stream::Out, 0});
      return std::unexpected(unexpected_argument(path, arg));
    }
    if (arg == "help") return std::unexpected(help_command(path, args.subspan(i + 1)));
    const CommandSpec* sub = find_subcommand(*path.back(), arg);
    if (!sub) {
      if (!text::is_valid_utf8(arg)) return std::unexpected(invalid_utf8(path));
      return std::unexpected(unknown_subcommand(path, arg));
    }
    path.push_back(sub);
    const auto rest = args.subspan(i + 1);
    if (!sub->subcommands.empty()) {
      if (rest.empty()) return std::unexpected(CliExit{help_page(path), CliExit::Stream::Err, 2});
      return parse_branch(path, rest);
    }
    return parse_leaf(path, rest);
  }
  // Nothing after the command: its help, as an error.
  return std::unexpected(CliExit{help_page(path), CliExit::Stream::Err, 2});
}

Cli cli_from_matches(const Matches& m) {
  const std::string_view word = m.path.at(1)->name;
  auto flag = [&](std::string_view id) { return m.has(id); };
  if (word == "pair")
    return {PairArgs{*m.get("server"), m.get("name"), m.get("expect_band"), m.get("token_file"),
                     flag("consume_token_file"), m.get("token")}};
  if (word == "confirm") return {ConfirmArgs{m.get("expect_band")}};
  if (word == "watch") {
    if (m.path.at(2)->name == "add")
      return {WatchArgs{WatchAddArgs{std::filesystem::path(*m.get("dir")), *m.get("kind"), flag("no_stems")}}};
    return {WatchArgs{WatchRemoveArgs{std::filesystem::path(*m.get("dir"))}}};
  }
  if (word == "status") return {StatusArgs{flag("watch")}};
  if (word == "setup") return {SetupArgs{m.get("daw"), flag("yes")}};
  if (word == "run") return {RunArgs{}};
  if (word == "update") return {UpdateArgs{flag("rollback"), flag("check")}};
  if (word == "take") return {TakeArgs{}};
  if (word == "autostart") return {AutostartArgs{*m.get("action"), flag("window")}};
  if (word == "unpair") return {UnpairArgs{}};
  return {RotateKeyArgs{}};
}

std::vector<std::string>& stored_args() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

std::string version_line() { return "larkspire " LK_RUNNER_VERSION; }

std::expected<Cli, CliExit> parse_args(std::span<const std::string> args) {
  const CommandSpec& top = command_tree();
  if (args.empty()) return std::unexpected(CliExit{help_page({&top}), CliExit::Stream::Err, 2});
  auto matches = parse_branch({&top}, args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  return cli_from_matches(*matches);
}

void set_process_args(int argc, const char* const* argv) {
  auto& args = stored_args();
  args.assign(argv, argv + argc);
}

std::span<const std::string> process_args() { return stored_args(); }

std::expected<Cli, CliExit> try_parse_cli() {
  const auto all = process_args();
  return parse_args(all.empty() ? all : all.subspan(1));
}

void exit_with(const CliExit& exit) {
  std::FILE* stream = exit.stream == CliExit::Stream::Out ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit.code);
}

Cli parse_cli() {
  auto parsed = try_parse_cli();
  if (!parsed) exit_with(parsed.error());
  return std::move(*parsed);
}

}  // namespace lk::cli
