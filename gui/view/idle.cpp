// The idle family: what the window shows when the runner is connected and paired and no status
// screen applies. Tried in order: the session-note screens (older sessions found on this
// computer, a session just saved, one not saved yet, one that cannot be sent), the screens of an
// upload that finished in the last 15 minutes, and the default idle screen.
#include <string_view>

#include "gui/view/screens.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui::screens {
namespace {

// How long a finished upload keeps its own screen.
constexpr std::int64_t kRecentSeconds = 900;
// An older item saved this long ago or longer is no longer "recent" (more than 7 days).
constexpr std::int64_t kNotRecentAge = 604801;

// Whether `then` lies `age` seconds or more before `now`. The runner's times are any 64-bit
// values, so the difference is taken without overflowing: one past the 64-bit range counts by
// its sign.
bool at_least_before(std::int64_t now, std::int64_t then, std::int64_t age) {
  // A `then` ahead of `now` gives a negative difference, which is below the positive ages used in
  // these screens, so a time in the future never counts as old.
  std::int64_t elapsed = 0;
  // On overflow `elapsed` holds a wrapped value and must not be compared. A true difference too
  // large for 64 bits exceeds any age when positive and falls below any age when negative, so the
  // order of the two times settles it.
  if (__builtin_sub_overflow(now, then, &elapsed)) return now > then;
  return elapsed >= age;
}

// The first ten characters of an RFC 3339 time are its date, as in 2024-05-01. Starting at
// position 0, `substr` does not throw on a shorter text; it returns what there is.
std::string date_of(std::int64_t unix_seconds) { return unix_to_rfc3339(unix_seconds).substr(0, 10); }

// Absent seconds give an empty text, so the caller can append the result without a test. Minutes
// are not carried into hours: 3725 seconds become " · 62:05", and 0 seconds become " · 0:00".
std::string duration_suffix(const std::optional<std::uint64_t>& seconds) {
  if (!seconds) return {};
  const std::uint64_t rem = *seconds % 60;
  return " · " + std::to_string(*seconds / 60) + ":" + (rem < 10 ? "0" : "") + std::to_string(rem);
}

std::string songs_text(std::uint32_t songs) { return std::to_string(songs) + " " + plural(songs, "song"); }

// Fills the view for the session note's state and returns true, or returns false for a state it
// doesn't know. The caller must have checked that the snapshot holds a session. On false only
// `v.tray.sub` has been touched, and both paths that `idle_family` can take afterwards set it
// again.
bool session_screen(ViewModel& v, const Prepared& p, const std::string& band) {
  const SessionNote& s = *p.snap.session;
  const std::string& program = s.program;
  const std::string& name = s.name;
  const std::size_t n = s.items.size();
  const bool one = n == 1;
  const std::string sessions = plural(n, "session");
  const std::string count = std::to_string(n);
  const std::string_view state = s.state;
  // The tray's second line for most states; "found" and "unsupported" replace it below.
  v.tray.sub = band;
  // Both states list the same items and share a screen name, but differ in wording, buttons and
  // whether a label carries the length.
  if (state == "older" || state == "firstrun") {
    const bool first_run = state == "firstrun";
    set_head(v, "older", "busy", "accent", "list");
    // One item past the limit is enough to drop the word "recent" from the first-run title. The
    // limit is seven days plus one second, so an item saved exactly 604800 seconds ago still
    // counts as recent. An empty list leaves this true.
    bool all_recent = true;
    for (const auto& item : s.items) {
      if (at_least_before(p.in.now, item.saved_at, kNotRecentAge)) all_recent = false;
    }
    for (const auto& item : s.items) {
      std::string label = fill("{} · {} · saved {}", {item.name, item.program, date_of(item.saved_at)});
      if (first_run) label += duration_suffix(item.seconds);
      v.choices.push_back(ViewChoice{item.key, std::move(label), true});
    }
    // Shared by both forms; the first-run form adds a sentence about later sessions going up by
    // themselves.
    constexpr std::string_view kNote =
        "Untick any you don't want. Whatever you leave out is skipped and won't be asked about again.";
    if (!first_run) {
      v.title = fill("Found {} older {} on this computer", {count, sessions});
      v.sub = fill("{} not at {} yet. Send {} to {}?", {one ? "It is" : "They are", band, one ? "it" : "them", band});
      v.note = std::string(kNote);
      v.buttons = {make_button("older_send_all", fill("Send all ({})", count), true),
                   make_button("older_send_selected", "Send ticked", false),
                   make_button("older_skip", "Don't send these", false)};
      v.tray.title = fill("{} older {} to send?", {count, sessions});
    } else {
      v.title = fill("Found {} {}{}", {count, all_recent ? "recent " : "", sessions});
      v.sub = fill("Send {} to {}?", {one ? "it" : "them", band});
      v.note = std::string(kNote) + " After this, every session you save goes up by itself.";
      v.buttons = {make_button("older_send_selected", "Send", true), make_button("older_skip", "Not now", false)};
      v.tray.title = fill("{} {} to send?", {count, sessions});
    }
    return true;
  }
  if (state == "found") {
    set_head(v, "detected", "busy", "accent", "check");
    v.title = fill("Session saved in {}", program);
    v.sub = fill("{}. Sending it to {}…", {name, band});
    v.indeterminate = true;
    v.steps = saved_session_steps(0);
    // Without a send time there is neither a countdown nor a note, and the subtitle alone says the
    // session is on its way.
    if (s.send_at) {
      v.retry_at = unix_to_rfc3339(*s.send_at);
      // The braces are meant to stay in the text: this string doesn't pass through `fill`, and the
      // moment to count down to travels separately in `retry_at`.
      v.note = "Sending in {countdown}. Nothing else to do.";
    }
    v.buttons = {make_button("session_skip", "Don't send this one", false)};
    v.tray.title = v.title;
    v.tray.sub = fill("Sending to {}", band);
    return true;
  }
  // No button is set here, because the next step is the user's and happens in the music program,
  // not in this window.
  if (state == "unsaved") {
    set_head(v, "detected", "busy", "warn", "alert");
    v.title = fill("Save your session in {}", program);
    v.sub = fill("'{}' has a recording that isn't saved yet. Save the session in {} and Larkspire sends it.",
                 {name, program});
    v.steps = saved_session_steps(0);
    v.tray.title = v.title;
    return true;
  }
  if (state == "missing" || state == "problem") {
    set_head(v, "error", "problem", "warn", "alert");
    v.title = fill("'{}' can't be sent yet", name);
    v.sub = fill("From {}", program);
    // An empty message is treated like an absent one, so this error screen always has some
    // explanation to show.
    v.problem = (s.message && !s.message->empty()) ? *s.message : std::string("Something is wrong with this session.");
    v.buttons = {make_button("rescan", "Try again", true)};
    v.tray.title = v.title;
    return true;
  }
  // Differs from "found" in that no send time is read and no button to skip is offered while the
  // program is still writing.
  if (state == "recording") {
    set_head(v, "detected", "busy", "accent", "clock");
    v.title = fill("Waiting for {} to finish saving", program);
    v.sub = fill("'{}'. Larkspire sends it once {} has finished writing.", {name, program});
    v.indeterminate = true;
    v.steps = saved_session_steps(0);
    v.tray.title = v.title;
    return true;
  }
  if (state == "unsupported") {
    set_head(v, "error", "problem", "warn", "alert");
    v.title = fill("Found a {} project", program);
    v.sub = fill("'{}'", name);
    if (s.message && !s.message->empty()) v.problem = *s.message;
    v.buttons = {make_button("open_practices", "Open your band's page", true),
                 make_button("rescan", "Check again", false)};
    v.tray.title = v.title;
    v.tray.sub = "Larkspire can't read those yet";
    return true;
  }
  return false;
}

// Needs `p.snap.last` to be set, which `is_recent` has established before `idle_family` calls
// this. The same holds for the duplicate and done screens. A value in `tracks` marks the upload as
// a song rather than a session throughout.
void failed_screen(ViewModel& v, const Prepared& p) {
  const Last& last = *p.snap.last;
  set_head(v, "error", "problem", "bad", "alert");
  v.title = last.tracks ? "That song didn't go through" : "That session didn't go through";
  v.sub = last.file;
  const auto& problem = p.snap.problem;
  // The reason comes from the snapshot's current problem, not from the upload record. An absent or
  // empty one is passed on as no message.
  v.problem = ingest_failed_text(problem && !problem->message.empty() ? problem->message : std::optional<std::string>(),
                                 last.tracks.has_value());
  v.buttons = {make_button("rescan", "Try again", true)};
  v.tray.title = v.title;
}

void duplicate_screen(ViewModel& v, const Prepared& p) {
  const Last& last = *p.snap.last;
  v.screen = "done";
  v.icon = "check";
  const bool has_message = last.message && !last.message->empty();
  // A song goes by its file name even when a title exists; a session prefers its title. Both arms
  // are strings owned by the snapshot, so the reference stays valid and nothing is copied.
  const std::string& name = (!last.tracks && last.title) ? *last.title : last.file;
  v.title = has_message ? *last.message : std::string("Already in your band");
  v.sub = has_message ? std::string("Nothing was uploaded again.") : fill("{}. Nothing was uploaded again.", name);
  // The link is built from the session id and the server address, whereas the done screen takes
  // the ready-made `practice_url`. With no link there is no button.
  v.practice_url = session_page_url(last.session_id, p.snap.device.server);
  if (v.practice_url) v.buttons = {make_button("open_practice", "Open session", true)};
  v.tray.title = v.title;
}

void done_screen(ViewModel& v, const Prepared& p, const std::string& band) {
  const Last& last = *p.snap.last;
  v.screen = "done";
  v.icon = "check";
  // A message from the upload takes over the title only for sessions. A song with a message still
  // reads "Song ready".
  const bool message_title = last.message && !last.message->empty() && !last.tracks;
  v.title = message_title ? *last.message : last.tracks ? std::string("Song ready") : std::string("Session ready");
  if (last.tracks) {
    v.sub = fill("{} · {}", {last.file, track_count_text(*last.tracks)});
  } else if (last.title) {
    v.sub = last.songs ? fill("{} · {}", {*last.title, songs_text(*last.songs)}) : *last.title;
  } else {
    v.sub = last.songs ? songs_text(*last.songs) : std::string("Your band can open it now");
  }
  v.songs = last.songs;
  v.practice_url = last.practice_url;
  v.celebrate = milestone_text(last.count.has_value(), last.count.value_or(0), band);
  v.buttons = {make_button("open_practice", "Open session", true),
               make_button("copy_link", "Copy link for the band", false)};
  if (message_title) {
    v.tray.title = v.title;
  } else if (last.tracks) {
    v.tray.title = fill("Song ready · {}", track_count_text(*last.tracks));
  } else if (last.songs) {
    v.tray.title = fill("Session ready · {}", songs_text(*last.songs));
  } else {
    v.tray.title = "Session ready";
  }
  // The first-session screen replaces the ordinary one set up above. A missing count compares
  // unequal to 1, so it doesn't qualify. Once `celebrated_at` equals this upload's finish time the
  // ordinary done screen is shown instead; an unset `celebrated_at` differs from it, since a
  // recent upload has a finish time.
  if (!message_title && last.count == 1u && p.in.celebrated_at != last.finished_at) {
    v.screen = "first_practice";
    v.title = "Your first session is in";
    v.sub = fill("Nice work, {}! Your band can open it now.", band);
    // Clears the milestone line set above, so that the first session isn't celebrated twice on one
    // screen.
    v.celebrate.reset();
    v.buttons = {make_button("celebrate_continue", "Continue", false)};
    if (v.practice_url) v.buttons.push_back(make_button("open_practice", "Open session", true));
    v.tray.title = "Your first session is in";
  }
}

// `idle` is false when the runner is in some other state. The title then reads "Working…" and no
// button to open a program is offered, but the hints and the last-upload line are built the same
// way.
void default_idle_screen(ViewModel& v, const Prepared& p, const std::string& band, bool idle) {
  v.screen = "idle";
  v.icon = "check";
  v.title = idle ? "Ready to record" : "Working…";
  const ProgramsInUse programs = programs_in_use(p.setup, p.recipes);
  auto names = [](const std::vector<const SetupRecipe*>& list) {
    std::vector<std::string> out;
    for (const SetupRecipe* r : list) out.push_back(r->name);
    return join_with_or(out);
  };
  // Native programs win over the others: if both kinds are in use, only the native ones are named
  // and the export hint is left out.
  if (!programs.native.empty()) {
    v.sub = fill("Record and save in {} as usual. Larkspire sends it to {} by itself.", {names(programs.native), band});
  } else if (!programs.others.empty()) {
    // Only the first watched folder is named, with a general phrase when none is watched.
    const std::string folder =
        p.snap.watch.empty() ? std::string("your Practice folder") : folder_phrase(p.snap.watch.front().path);
    v.sub = fill("Export from {} into {}.", {names(programs.others), folder});
  } else {
    v.sub = "Open your music program, record and save.";
  }

  // Age plays no part here, so an upload whose own screen has expired is still mentioned. Only the
  // "done" outcome also passes its link on.
  if (const auto& last = p.snap.last) {
    const std::string& name = last->tracks ? last->file : last->title ? *last->title : last->file;
    if (last->outcome == "duplicate") {
      v.last_line = fill("Already in your band: {}", name);
    } else if (last->outcome == "done") {
      if (last->tracks) {
        v.last_line = fill("Last song: {} · {}", {name, track_count_text(*last->tracks)});
      } else if (last->songs) {
        v.last_line = fill("Last session: {} · {}", {name, songs_text(*last->songs)});
      } else {
        v.last_line = fill("Last session: {}", name);
      }
      v.practice_url = last->practice_url;
    } else {
      // Every outcome word other than "duplicate" and "done" lands here, not just "failed".
      v.last_line = fill("Last session didn't go through: {}", name);
    }
  } else {
    v.last_line = "Waiting for your first session";
  }

  // The recipe's id goes with the button as its argument, which says which program to open.
  // Several native programs still give one button, for the first.
  if (idle && !programs.native.empty()) {
    const SetupRecipe& first = *programs.native.front();
    v.buttons = {make_button_with_arg("open_program", fill("Open {}", first.name), true, first.id),
                 make_button("open_practices", "Open sessions", false)};
  } else {
    v.buttons = {make_button("open_practices", "Open sessions", true)};
  }
  // A problem is laid over the idle screen: the text and colours change while the title, hints and
  // buttons stay.
  if (p.snap.problem) {
    v.problem = p.snap.problem->message;
    v.tint = "problem";
    v.tone = "warn";
  }
  v.tray.title = "Ready for tonight";
  v.tray.sub = p.band_or_computer;
}

// Whether the last upload finished at most 15 minutes before `now` (its time must read).
bool is_recent(const std::optional<Last>& last, std::int64_t now) {
  // An upload without a finish time, or with one that can't be parsed below, is not recent and
  // gets no screen of its own.
  if (!last || !last->finished_at) return false;
  const auto finished = parse_rfc3339(*last->finished_at);
  // The added second makes the limit inclusive: 900 seconds after finishing is still recent, 901
  // is not.
  return finished && !at_least_before(now, *finished, kRecentSeconds + 1);
}

}  // namespace

// Picks one screen by falling through in a fixed order, so a session note hides a recent upload,
// and a recent upload hides the default screen.
void idle_family(ViewModel& v, const Prepared& p) {
  const std::string band = band_or(p.band, "your band");
  // Any other runner state skips the session note and the recent upload altogether.
  if (p.snap.state != "idle") {
    default_idle_screen(v, p, band, false);
    return;
  }
  if (p.snap.session && session_screen(v, p, band)) return;
  if (is_recent(p.snap.last, p.in.now)) {
    const Last& last = *p.snap.last;
    // An outcome word outside these three falls through to the default screen, so a recent upload
    // isn't shown under a wrong heading.
    const bool known = last.outcome == "done" || last.outcome == "duplicate" || last.outcome == "failed";
    if (known) {
      v.finished_at = last.finished_at;
      v.tray.sub = p.band_or_computer;
      if (last.outcome == "failed") {
        failed_screen(v, p);
      } else if (last.outcome == "duplicate") {
        duplicate_screen(v, p);
      } else {
        done_screen(v, p, band);
      }
      // Tested after the screen is built, because `done_screen` may have renamed it to
      // "first_practice", which doesn't take this tint.
      if (v.screen == "done") v.tint = "ok";
      return;
    }
  }
  default_idle_screen(v, p, band, true);
}

}  // namespace lk::gui::screens
