// The progress screens: a recording found and still being written ("detected"), bytes going
// out ("uploading"), and the recording being prepared, checked or turned into songs ("working").
#include <string>

#include "gui/view/screens.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui::screens {
namespace {

// The strings are taken by value and moved on; all screens in this group share the busy state and
// accent tone.
void busy(ViewModel& v, std::string screen, std::string icon) { set_head(v, std::move(screen), "busy", "accent", std::move(icon)); }

// The found-a-recording form; `with_row` is false for the upload phase "settle".
void found(ViewModel& v, const Prepared& p, bool with_row) {
  // The title and steps hold even when the snapshot has no current item, which then simply gives
  // no row.
  busy(v, "detected", "clock");
  v.title = "Found your recording";
  v.sub = "Waiting for your music program to finish saving it";
  v.indeterminate = true;
  v.steps = upload_steps(0);
  if (const auto& c = p.snap.current) {
    if (with_row) v.row = ViewRow{c->file, growing_size_text(c->size), std::nullopt, !c->tracks.has_value()};
    // With separate tracks the wording switches to the plural and names their number; the row, if
    // asked for, stays.
    if (c->tracks) {
      v.title = "Found your tracks";
      v.sub = fill("Found {} for {}. Waiting for your music program to finish saving them.",
                   {track_count_text(*c->tracks), c->file});
    }
  }
}

void preparing(ViewModel& v, const Prepared& p) {
  busy(v, "working", "clock");
  const auto& c = p.snap.current;
  v.title = "Getting ready to upload";
  v.sub = (c && c->tracks) ? fill("Packing {} for {}", {track_count_text(*c->tracks), c->file})
                           : std::string("Looking over the file on this computer");
  v.indeterminate = true;
  v.steps = upload_steps(0);
  // A recording that comes from a known program replaces the title, subtitle and steps set above,
  // so this block has to come after them.
  if (c && c->program) {
    // Zero percent is treated as unknown: the bar stays indeterminate and the title shows no
    // number until there is real progress. At 12.6 percent the bar gets the exact value, while the
    // title uses the separate `whole` figure.
    const bool shown = p.progress_known && p.percent > 0;
    v.title = shown ? fill("Getting it ready · {} %", std::to_string(p.whole)) : std::string("Getting it ready");
    v.sub = fill("{} from {}: packing the recordings, then sending it to {}",
                 {c->file, *c->program, band_or(p.band, "your band")});
    v.progress = shown ? std::optional<double>(p.percent) : std::nullopt;
    v.indeterminate = !shown;
    v.steps = saved_session_steps(0);
  }
}

// One screen serves two phases. Verifying stops at step index 2; ingesting goes on to index 3 and
// words its subtitle by whether tracks were sent.
void checking(ViewModel& v, const Prepared& p, bool ingest) {
  busy(v, "working", "list");
  v.indeterminate = true;
  v.note = "You can close this window. Larkspire keeps going in the background.";
  if (!ingest) {
    v.title = "Checking it arrived";
    v.sub = "Making sure everything arrived safely";
    v.steps = upload_steps(2);
    return;
  }
  v.title = "Getting your songs ready";
  v.sub = (p.snap.current && p.snap.current->tracks) ? "Your band's page is putting the tracks together into a song"
                                                      : "Your band's page is splitting the session into songs";
  v.steps = upload_steps(3);
}

void uploading(ViewModel& v, const Prepared& p) {
  busy(v, "uploading", "up");
  const auto& c = p.snap.current;
  v.title = p.progress_known ? fill("Sending your session · {} %", std::to_string(p.whole))
                             : std::string("Sending your session");
  const std::optional<std::string> size = (c && c->size) ? std::optional(byte_size_text(*c->size)) : std::nullopt;
  const std::string band = band_or(p.band, "your band");
  // The subtitle uses the most specific facts at hand: program first, then tracks with or without
  // a size, then the size alone, then just the band.
  if (c && c->program) {
    v.sub = fill("{} from {} to {}{}", {c->file, *c->program, band, comma_suffix(size).value_or("")});
  } else if (c && c->tracks && size) {
    v.sub = fill("{} for {}, {}", {track_count_text(*c->tracks), c->file, *size});
  } else if (c && c->tracks) {
    v.sub = fill("{} for {}", {track_count_text(*c->tracks), c->file});
  } else if (size) {
    v.sub = fill("{} to {}", {*size, band});
  } else {
    v.sub = fill("To {}", band);
  }
  // The bar and the indeterminate flag are set as opposites, so the view never shows both a figure
  // and an endless bar.
  if (p.progress_known) v.progress = p.percent;
  v.indeterminate = !p.progress_known;
  if (c && c->eta_s) v.stats = {time_left_text(*c->eta_s)};
  // Sessions from a program use their own list of steps; both lists are at index 1 while sending.
  v.steps = (c && c->program) ? saved_session_steps(1) : upload_steps(1);
  v.buttons = {make_button("pause", "Pause", false)};
}

}  // namespace

// Unlike the "settle" phase of an upload, this form shows the file's row.
void detected_screen(ViewModel& v, const Prepared& p) {
  found(v, p, true);
  v.tray.title = v.title;
  v.tray.sub = fill("{} · waiting for it to finish", p.band_or_computer);
}

// Chooses the form by phase, then sets the tray from the result, so the tray title always matches
// the window's.
void upload_phase_screen(ViewModel& v, const Prepared& p) {
  const std::string& state = p.snap.state;
  // The runner's state outranks the item's own phase: "verifying" and "ingesting" decide alone.
  // Otherwise the item's phase counts, and with no item it is taken as "upload". A phase not
  // matched below is also shown as uploading.
  const std::string phase = state == "verifying"    ? std::string("verify")
                            : state == "ingesting"  ? std::string("ingest")
                            : p.snap.current        ? p.snap.current->phase
                                                    : std::string("upload");
  if (phase == "hash") {
    preparing(v, p);
  } else if (phase == "settle") {
    found(v, p, false);
  } else if (phase == "verify" || phase == "ingest") {
    checking(v, p, phase == "ingest");
  } else {
    uploading(v, p);
  }
  v.tray.title = v.title;
  // Progress may be known in other phases too, so the screen name is tested to keep the percentage
  // out of their tray line.
  if (v.screen == "uploading" && p.progress_known) {
    v.tray.sub = fill("{} · {} %", {p.band_or_computer, std::to_string(p.whole)});
  } else {
    v.tray.sub = p.band_or_computer;
  }
}

}  // namespace lk::gui::screens
