/*
 * Turns a status snapshot into checklist items that carry a state, a reason and a suggested fix.
 * build_setup_check drives it: it filters the detected programs, adds the folder item, and goes on
 * to the link and take key items when Bitwig is among them. Each item is built through item(),
 * which clips its texts on the way. Nothing is kept between calls, and within a check the order of
 * the tests decides which finding wins.
 */
#include "runner/setup/checklist.hpp"

#include "common/text/utf8.hpp"
#include "runner/status/link_records.hpp"

namespace lk::setup {
namespace {

constexpr std::size_t kReasonLimit = 160;
constexpr std::size_t kFixLimit = 240;
// Tighter than the reason limit so that the sentence around a folder name survives: with a name of
// 40 characters the Ok reason comes to 93, well inside 160.
constexpr std::size_t kFolderNameLimit = 40;

constexpr std::string_view kOpenLarkspireFix = "Open Larkspire on that computer and choose your Practice folder.";
constexpr std::string_view kRestartFix = "Restart Larkspire. If this stays, use Report a problem in the Larkspire window.";

SetupCheckItem item(std::string id, std::optional<std::string> program, CheckState state, std::string_view reason,
                    std::string_view fix) {
  SetupCheckItem i;
  i.id = std::move(id);
  i.program = std::move(program);
  i.state = state;
  i.reason = clip_check_text(reason, kReasonLimit);
  i.fix = clip_check_text(fix, kFixLimit);
  return i;
}

// "the folder “Practice”" from the path's last name, or "a session folder".
std::string describe_folder(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  const auto slash = path.find_last_of("\\/");
  const auto name = clip_check_text(slash == std::string_view::npos ? path : path.substr(slash + 1), kFolderNameLimit);
  if (name.empty()) return "a session folder";
  return "the folder “" + name + "”";
}

// check_folder wins even while a folder is watched, since a watched folder can go missing.
// add_folder counts only with an empty watch list: with /srv/P watched it is passed over and the
// item is Ok. An absent action compares unequal to both words.
SetupCheckItem folder_check(const status::Snapshot& s) {
  const std::optional<std::string> action = s.problem ? s.problem->action : std::nullopt;
  if (action == "check_folder") {
    return item("folder", std::nullopt, CheckState::Problem, "The session folder is missing or can't be read.",
                "Check that the folder is still there, then press Check again in Larkspire.");
  }
  if (s.watch.empty() && action == "add_folder") {
    return item("folder", std::nullopt, CheckState::Problem, "No session folder is set up yet.", kOpenLarkspireFix);
  }
  if (s.watch.empty()) {
    return item("folder", std::nullopt, CheckState::Unknown, "No session folder is being watched yet.", kOpenLarkspireFix);
  }
  // The test above has returned for an empty watch list, so front() is valid. Further watched
  // folders are not named.
  return item("folder", std::nullopt, CheckState::Ok,
              "Larkspire is watching " + describe_folder(s.watch.front().path) + " for new sessions.", "");
}

// Appends link_installed, link_answering and template in that order on both paths, so the list has
// the same shape with or without a link record.
void add_link_checks(const status::Snapshot& s, std::vector<SetupCheckItem>& out) {
  const std::optional<std::string> bitwig = "bitwig";
  if (!s.program_link) {
    for (const auto& [id, what] : {std::pair{"link_installed", "the program link"},
                                   std::pair{"link_answering", "whether Bitwig answers"},
                                   std::pair{"template", "your band's template"}}) {
      out.push_back(item(id, bitwig, CheckState::Unknown, "Larkspire has not checked " + std::string(what) + " yet.", ""));
    }
    // Without this return the code below would dereference an empty program_link.
    return;
  }
  const status::LinkInfo& link = *s.program_link;
  const std::string label = s.take_key ? s.take_key->key : std::string();
  const auto guide = [&](int kind) { return status::link_guide_text(kind, 0, label); };

  // An old link is tested first because it can be connected too, and the connected branch would
  // then call it up to date. A pending restart comes before that branch for the same reason. With
  // both flags set the reason speaks of the old version while the fix is guide 4, on finishing the
  // setup; guide 3 speaks of updating.
  if (link.old_link) {
    out.push_back(item("link_installed", bitwig, CheckState::Problem,
                       "Bitwig is running an older version of Larkspire's program link.",
                       guide(link.restart_pending ? 4 : 3)));
  } else if (link.restart_pending) {
    out.push_back(item("link_installed", bitwig, CheckState::Problem,
                       "Larkspire's program link is in place, but Bitwig has not loaded it yet.", guide(4)));
  } else if (link.connected) {
    out.push_back(item("link_installed", bitwig, CheckState::Ok,
                       "Larkspire's program link is added in Bitwig and up to date.", ""));
  } else {
    out.push_back(item("link_installed", bitwig, CheckState::Unknown,
                       "Larkspire can't tell whether the program link is added until Bitwig answers.", guide(0)));
  }

  // A missing why becomes an empty string, which matches none of the words below and ends in the
  // last branch, as does an unlisted word such as not_connected. While connected, why is not
  // looked at.
  const std::string why = link.why.value_or("");
  if (link.connected) {
    out.push_back(item("link_answering", bitwig, CheckState::Ok, "Bitwig answers Larkspire's program link.", ""));
  } else if (why == "io" || why == "refused" || why == "protocol") {
    out.push_back(item("link_answering", bitwig, CheckState::Problem,
                       "Bitwig answered, but not in a way Larkspire understands.", guide(1)));
  } else if (why == "key") {
    out.push_back(item("link_answering", bitwig, CheckState::Problem,
                       "Larkspire could not read the key it uses to talk to Bitwig.", kRestartFix));
  } else if (why == "no_reply") {
    out.push_back(item("link_answering", bitwig, CheckState::Unknown,
                       "Bitwig did not answer: it may be closed, or the program link is not added yet.", guide(0)));
  } else {
    out.push_back(item("link_answering", bitwig, CheckState::Unknown, "Larkspire has not tried to reach Bitwig yet.", ""));
  }

  // Tested before the connection, so Bitwig's own tracks are reported even when connected is
  // false. Ok needs all three: connected, managed and no default tracks.
  if (link.default_tracks) {
    out.push_back(item("template", bitwig, CheckState::Problem,
                       "The last session started with Bitwig's own tracks, not your band's template.", guide(2)));
  } else if (!link.connected || !link.managed) {
    out.push_back(item("template", bitwig, CheckState::Unknown,
                       "Larkspire can only tell after you start a session with it.", ""));
  } else {
    out.push_back(item("template", bitwig, CheckState::Ok,
                       "The session Larkspire started used your band's template.", ""));
  }
}

}  // namespace

std::string clip_check_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  // The header has no step because next_scalar moves i past the character it reads. Dropped
  // controls leave kept alone and so use up none of the limit.
  for (std::size_t i = 0; i < text.size() && kept < limit;) {
    const char32_t cp = text::next_scalar(text, i);
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    text::append_utf8(out, cp);
    ++kept;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> supported_programs(const std::vector<status::SetupFound>& detected) {
  std::vector<std::pair<std::string, std::string>> out;
  // Matching is on id, while name is passed through for display. Repeated ids are kept, and each
  // gets its own found item.
  for (const auto& found : detected) {
    if (found.id == "bitwig" || found.id == "ardour" || found.id == "reaper") out.emplace_back(found.id, found.name);
  }
  return out;
}

SetupCheckItem take_key_check(const status::Snapshot& s) {
  const std::optional<std::string> bitwig = "bitwig";
  if (!s.take_key) {
    return item("take_key", bitwig, CheckState::Unknown, "Larkspire has not set up the take key yet.",
                "Open Larkspire on that computer; it sets the key up by itself.");
  }
  const auto& key = s.take_key->key;
  if (s.take_key->how == "xfce") {
    return item("take_key", bitwig, CheckState::Ok, "The take key (" + key + ") is set up on this computer.", "");
  }
  if (s.take_key->how == "file") {
    return item("take_key", bitwig, CheckState::Problem,
                "The take key (" + key + ") is saved, but this desktop can't set it up by itself.",
                "Set the key " + key + " to run the command: larkspire take");
  }
  // Reached for any value of how other than xfce and file.
  return item("take_key", bitwig, CheckState::Problem, "Larkspire could not save the take key on this computer.",
              kRestartFix);
}

std::optional<std::vector<SetupCheckItem>> build_setup_check(const status::Snapshot& s) {
  // No value differs from an empty list: a setup record without supported programs still gives two
  // items, found and folder.
  if (!s.setup) return std::nullopt;
  std::vector<SetupCheckItem> out;
  const auto programs = supported_programs(s.setup->detected);
  if (programs.empty()) {
    out.push_back(item("found", std::nullopt, CheckState::Unknown,
                       "No music program Larkspire sets up (Bitwig, Ardour or Reaper) was found on this computer.",
                       "Install one of them, or export from your program into your Practice folder."));
  }
  bool bitwig = false;
  for (const auto& [word, name] : programs) {
    out.push_back(item("found", word, CheckState::Ok, name + " is on this computer.", ""));
    bitwig = bitwig || word == "bitwig";
  }
  out.push_back(folder_check(s));
  // An empty program list leaves bitwig false and ends here too. With Reaper and Bitwig detected
  // the list goes on to 2 + 1 + 3 + 1 = 7 items.
  if (!bitwig) return out;
  add_link_checks(s, out);
  out.push_back(take_key_check(s));
  return out;
}

}  // namespace lk::setup
