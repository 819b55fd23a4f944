// The idle screen's evening with Bitwig: the session card (the program link's state), the Bitwig
// card (renames, the free-trial question, projects not yet sent, exports) and the sound check.
// Each block runs only while the screen is "idle" and none changes the screen word.
#include <string_view>

#include "gui/view/screens.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui::screens {
namespace {

// Names the first watched folder, or the default wording when none is watched, so the export
// instructions always have a place to point to.
std::string first_folder_phrase(const Snapshot& snap) {
  return snap.watch.empty() ? std::string("your Practice folder") : folder_phrase(snap.watch.front().path);
}

// Turns the link's last notice into one sentence. No notice, or a kind not listed, gives nothing,
// and session_card then shows no acknowledgement.
std::optional<std::string> ack_text(const LinkInfo& link) {
  if (!link.notice) return std::nullopt;
  const LinkNotice& n = *link.notice;
  // The notice's `n` is its sequence number; the armed tracks are its `count`, else the link's own.
  if (n.kind == "armed") return fill("Armed {}. Ready to record.", track_count_text(n.count.value_or(link.armed)));
  if (n.kind == "ended") {
    // A missing `saved` counts as not saved, so the screen doesn't claim a save that wasn't
    // reported.
    return n.saved.value_or(false)
               ? std::string("Saved your session.")
               : std::string("Closed. Larkspire didn't save it because it didn't start this session.");
  }
  if (n.kind == "started") return "Started a new session in Bitwig.";
  if (n.kind == "rechecked") return "Found Bitwig. Larkspire is connected.";
  if (n.kind == "continued") return "Carrying on with tonight's session.";
  if (n.kind == "taken_over") return "Larkspire is taking over this session.";
  if (n.kind == "handed_back") return "Handed back. Larkspire won't touch this session.";
  return std::nullopt;
}

// "A", "A and B", "A, B, and C".
std::string join_with_and(const std::vector<std::string>& names) {
  // The list must not be empty, because `back()` below needs an element; session_card tests for
  // that first.
  if (names.size() == 1) return names.front();
  if (names.size() == 2) return names[0] + " and " + names[1];
  std::string out;
  // Stops one short of the end so the last name can follow "and". For A, B and C the loop builds
  // "A, B" and the return adds ", and C". Writing `i + 1 < size` avoids subtracting from an
  // unsigned size.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + ", and " + names.back();
}

// Writes over the idle screen's title, subtitle and buttons according to the link and its phase.
// The program link must be present, which idle_cards checks.
void session_card(ViewModel& v, const Prepared& p) {
  const LinkInfo& link = *p.snap.program_link;
  if (link.detail) v.details.push_back(fill("Program link: {}", *link.detail));
  // The raw kind and detail go to the details list, while the person sees one of two plain
  // sentences: one for a session Larkspire isn't running, one for everything else.
  if (link.trouble) {
    v.details.push_back(fill("Program link problem ({}): {}", {link.trouble->kind, link.trouble->detail}));
    v.problem = link.trouble->kind == "hands_off"
                    ? "Larkspire only runs sessions it started. Press Take over first if you want it to run this one."
                    : "Larkspire couldn't do that in Bitwig just now. Check that Bitwig is open, then press Check "
                      "again.";
  }
  v.ack = ack_text(link);

  // Keeps the buttons the idle screen already had, with their emphasis taken off so the card's own
  // button is the primary one. Branches that use `join_buttons` put them after their own; the
  // others drop them.
  std::vector<ViewButton> earlier = without_link_recheck(v.buttons);
  for (auto& b : earlier) b.primary = false;
  // Zero takes gives no text, and `last_line` then becomes empty instead of saying "0 takes".
  const std::optional<std::string> takes_text =
      link.takes != 0 ? std::optional<std::string>(fill("{} {} so far.", {std::to_string(link.takes), plural(link.takes, "take")}))
                      : std::nullopt;
  const std::string hint = bitwig_save_hint(link.rename_to);

  // The connection is tested before the phase, so a phase reported alongside a lost link doesn't
  // choose the screen.
  if (link.link != "connected") {
    v.title = "Connect Bitwig to Larkspire";
    v.icon = "plug";
    v.tone = "accent";
    v.sub = link.next_step.value_or("In Bitwig: Settings → Controllers → Add Controller → Larkspire → Program link");
    v.buttons = join_buttons({make_button("link_recheck", "Check again", true)}, earlier);
  } else if (link.phase == "open") {
    v.title = "Your session is open in Bitwig";
    v.icon = "check";
    v.sub = "Larkspire can carry on with it.";
    v.buttons = {make_button("session_start", "Continue session", true),
                 make_button("session_handback", "Hand back", false)};
  } else if (link.phase == "ended") {
    v.title = "Session ended";
    v.icon = "check";
    // `next_step` is used as the start of a sentence here, so both it and its fallback are written
    // without a closing full stop.
    v.sub = fill("{}, and save the export in {}. Larkspire sends it to your band by itself.",
                 {link.next_step.value_or("In the Bitwig window that just opened"), first_folder_phrase(p.snap)});
    v.buttons = join_buttons({make_button("session_start", "Start session", true)}, earlier);
  } else if (link.phase == "ready") {
    v.title = "Ready to record";
    v.icon = "check";
    if (!link.next_step) {
      // Falls back to the number of tracks when no armed count was given: armed 0 with 4 tracks
      // speaks of 4.
      v.sub = fill("All {} armed. Press Space in Bitwig to record. Press Space again to stop. {}",
                   {track_count_text(link.armed != 0 ? link.armed : link.tracks), hint});
    } else if (link.next_step->starts_with("Bitwig will ask")) {
      // Here Bitwig itself is going to ask about saving, so the usual save hint is left out and
      // the later rename is explained instead.
      v.sub = fill("{}. Larkspire renames it once you close it.", *link.next_step);
    } else {
      v.sub = fill("{}. {}", {*link.next_step, hint});
    }
    v.buttons = {make_button("session_end", "End session", true), make_button("session_handback", "Hand back", false)};
    v.last_line = takes_text.value_or("");
  } else if (link.phase == "recording") {
    v.title = "Recording";
    v.icon = "up";
    v.tone = "good";
    // `takes` counts the ones so far, so the one being recorded is the next: 2 gives "Take 3".
    // Widening to 64 bits before adding one keeps a narrower counter from wrapping to 0.
    v.sub = fill("Take {} is going. Press Space in Bitwig to stop. {}", {std::to_string(std::uint64_t{link.takes} + 1), hint});
    v.buttons = {make_button("session_end", "End session", false),
                 make_button("session_handback", "Hand back", false)};
    v.last_line = takes_text.value_or("");
  } else if (link.phase == "hands_off") {
    v.title = "Bitwig has a session of its own";
    v.icon = "question";
    v.sub = "Larkspire doesn't touch sessions it didn't start. Press Start session to begin a new one.";
    v.buttons = join_buttons({make_button("session_start", "Start session", true)}, earlier);
  } else if (link.phase == "handed_back") {
    v.title = "You're in charge";
    v.icon = "check";
    v.sub = "Larkspire is hands off this session. Record in Bitwig as usual.";
    v.buttons = {make_button("session_takeover", "Take over", true), make_button("session_start", "New session", false)};
  } else if (link.phase == "needs_inputs") {
    v.title = "Almost ready";
    v.icon = "alert";
    v.tone = "warn";
    // An empty list means there are no tracks to give inputs to. The test also keeps an empty list
    // away from join_with_and.
    if (link.missing_inputs.empty()) {
      v.sub = "This session has no tracks yet. In Bitwig, add a track for each instrument.";
    } else {
      v.sub = fill("In Bitwig, pick an audio input for {}. Larkspire keeps looking and carries on by itself.",
                   join_with_and(link.missing_inputs));
    }
    // A next step that mentions a template goes in front of the advice just built, so this must
    // come after `sub` is set.
    if (link.next_step && link.next_step->find("template") != std::string::npos) {
      v.sub = fill("{}. {}", {*link.next_step, v.sub});
    }
    v.buttons = {make_button("link_recheck", "Check again", true),
                 make_button("session_handback", "Hand back", false)};
  } else {
    // Any other phase, including an unknown word, ends here. The title is the same as in the
    // "ready" phase, but the button starts a session instead of ending one.
    v.title = "Ready to record";
    v.icon = "check";
    v.sub = "Press Start session. Larkspire sets up Bitwig for you.";
    v.buttons = join_buttons({make_button("session_start", "Start session", true)}, earlier);
  }
  // Copied after the whole chain so the tray repeats whichever title was chosen.
  v.tray.title = v.title;
  // Works on the finished subtitle, so it has to follow the branches above; an earlier call would
  // be overwritten by them.
  if (p.snap.take_key && (link.phase == "recording" || link.phase == "ready")) take_key_sentence(v.sub, *p.snap.take_key);
  v.show_folders = false;
}

// Builds the card from independent blocks, in order: rename, waiting name, trial question, trial
// reminder, export. The first block that needs a heading takes it, and later ones add lines
// beneath it.
void bitwig_card(ViewModel& v, const Prepared& p) {
  const BitwigInfo& bw = *p.snap.bitwig;
  BitwigCard card;
  // A successful rename wins over a failed one, so the card reports one outcome at a time.
  if (bw.renamed) {
    card.heading = fill("Saved as {}", bw.renamed->to);
    card.lines.push_back("Larkspire named your session after you closed it in Bitwig.");
  } else if (bw.rename_failed) {
    card.heading = "Couldn't rename your session";
    card.lines.push_back(fill("{} stays as it is in Bitwig.", bw.rename_failed->project));
  }
  if (!bw.waiting.empty()) {
    // Only the first waiting name is shown, even if there are more.
    card.lines.push_back(fill("Your session will be saved as {} once you close it in Bitwig.", bw.waiting.front()));
  }
  if (bw.ask_trial) {
    constexpr std::string_view kQuestion = "Are you on Bitwig's free trial?";
    constexpr std::string_view kWhy = "Larkspire can count the days and help you send your projects before it ends.";
    if (!card.heading) card.heading = std::string(kQuestion);
    // If the question became the heading, the line holds just the reason. If a rename already took
    // the heading, the question and the reason share one line, so the question is never lost or
    // asked twice.
    card.lines.push_back(*card.heading == kQuestion ? std::string(kWhy) : fill("{} {}", {kQuestion, kWhy}));
    card.buttons = {make_button("bw_trial_yes", "Yes, I'm on the trial", false),
                    make_button("bw_trial_no", "No, I have a licence", false)};
  }
  // A running trial is mentioned only when a reminder is due; an ended one is mentioned
  // regardless.
  if (bw.trial && (bw.trial->reminder || bw.trial->state == "ended")) {
    const BwTrial& t = *bw.trial;
    const bool ended = t.state == "ended";
    // The ended state is tested before the day count, so 0 days left means "last day" only while
    // the trial still runs. 3 gives "ends in 3 days" and 1 gives "ends in 1 day".
    std::string text = ended ? std::string("Your Bitwig trial has ended")
                       : t.days_left != 0
                           ? fill("Your Bitwig trial ends in {}",
                                  fill("{} {}", {std::to_string(t.days_left), t.days_left == 1 ? "day" : "days"}))
                           : std::string("Today is the last day of your Bitwig trial");
    // As a heading the text has no full stop; as a line under another heading it gets one. It is
    // moved from in the first branch only, so the second still has it whole.
    if (!card.heading) {
      card.heading = std::move(text);
    } else {
      card.lines.push_back(text + ".");
    }
    if (ended) {
      card.lines.push_back(
          "Nothing was deleted. Your projects are still on this computer, and a Bitwig licence lets you open and send "
          "them.");
    }
    if (!bw.unsent.empty()) {
      card.lines.push_back("These projects have not been sent to Larkspire yet:");
      for (const auto& name : bw.unsent) {
        // The project name is both the label and the button's argument, so each Send button says
        // which project it is for.
        card.items.push_back(BitwigCardItem{name, make_button_with_arg("bw_export", "Send", false, name)});
      }
      // The remainder is mentioned only beneath a list that has names in it.
      if (bw.unsent_more) card.lines.push_back(fill("and {} more.", std::to_string(*bw.unsent_more)));
    } else {
      card.lines.push_back("Everything you recorded in Bitwig has been sent.");
    }
  }
  // Each known export state adds one line telling the person what to do or expect next. An unknown
  // kind adds nothing.
  if (bw.export_) {
    const std::string& kind = bw.export_->kind;
    const std::string& name = bw.export_->name;
    if (kind == "gone") {
      card.lines.push_back(fill("Larkspire can't find {} any more.", name));
    } else if (kind == "opened") {
      card.lines.push_back(fill(
          "Bitwig's export window is open for {}. Save the export in {}, then click OK. Larkspire sends it by itself.",
          {name, first_folder_phrase(p.snap)}));
    } else if (kind == "open_it") {
      card.lines.push_back(
          fill("In Bitwig, open {} (File → Open). Larkspire then opens the export window for you.", name));
    } else if (kind == "launching") {
      card.lines.push_back(fill("Opening {} in Bitwig. The export window opens by itself when it's ready.", name));
    } else if (kind == "no_bitwig") {
      card.lines.push_back(
          fill("Larkspire couldn't start Bitwig. Open {} in Bitwig yourself, then press Send again.", name));
    }
  }
  // Stored only when it has some content, so the window doesn't get an empty card.
  if (card.heading || !card.lines.empty() || !card.items.empty() || !card.buttons.empty()) v.bitwig_card = std::move(card);
}

// Takes over the main text of the idle screen for the current sound check phase. It runs after
// session_card, so what it sets replaces that card's title, subtitle and buttons.
void sound_check(ViewModel& v, const Prepared& p) {
  const SoundInfo& sc = *p.snap.sound_check;
  v.icon = "list";
  v.tone = "accent";
  v.show_folders = false;
  const std::string progress = sound_check_progress_text(sc.done, sc.tracks.size());
  // Clears the buttons left by earlier cards, so a branch must call this before setting its own.
  // Branches that set none show none.
  auto head = [&](std::string title, std::string icon, std::string tone) {
    v.title = std::move(title);
    v.icon = std::move(icon);
    v.tone = std::move(tone);
    v.buttons.clear();
  };
  const std::string& phase = sc.phase;
  // Checking is split in two: a request to pick an input has its own screen in the next branch.
  // Getting there means `instruction` is present, which is why that branch reads it without a
  // test.
  if (phase == "checking" && !(sc.instruction && sc.instruction->kind == "pick_input")) {
    head("Sound check", "list", "accent");
    const SoundTrack* track = nullptr;
    if (sc.current) {
      for (const auto& t : sc.tracks) {
        // `current` is matched against each track's own `i`, not used as a position in the list.
        // With no current track, or no match, the pointer stays null and the text says it is
        // waiting for the next player.
        if (t.i == *sc.current) {
          track = &t;
          break;
        }
      }
    }
    v.sub = track ? fill("Now checking {}. Everyone's phone shows what to do. {}", {track->name, progress})
                  : fill("Waiting for the next player. {}", progress);
    v.last_line = progress;
  } else if (phase == "checking") {
    head("Pick the input in Bitwig", "plug", "warn");
    v.sub = fill("In Bitwig, click the input box of the track {} and choose {}. The player can keep playing.",
                 {sc.instruction->track.value_or("being checked"), sc.instruction->input.value_or("the input that lights up")});
    v.last_line = progress;
  } else if (phase == "all_done") {
    head("Everyone is done", "check", "good");
    v.sub = "Happy with it? Then press Save my template and follow the one step.";
    v.buttons = {make_button("soundcheck_confirm", "Save my template", true)};
    v.last_line = progress;
  } else if (phase == "uploaded") {
    head("Template saved and backed up", "check", "good");
    const std::string name = sc.template_.value_or("");
    // A missing `unchanged` counts as a new copy, and a missing version is shown as copy number 1.
    v.sub = sc.unchanged.value_or(false)
                ? fill("{} was already backed up. Nothing new to copy.", name)
                : fill("A copy of {} is safe with your band (copy number {}). Larkspire keeps it for emergencies only.",
                       {name, std::to_string(sc.version.value_or(1))});
    if (sc.why == "template_has_project") {
      v.last_line = "The template folder also holds a project with recordings. Larkspire did not copy those.";
    }
  } else if (phase == "save_template") {
    head("Save your template in Bitwig", "list", "accent");
    v.sub =
        "In Bitwig: File → Save as template… and give it a name. Larkspire notices by itself and keeps a copy for "
        "your band.";
  } else if (phase == "upload_failed") {
    head("The backup didn't work", "alert", "warn");
    v.sub = "Your template is fine in Bitwig. Larkspire just couldn't make the copy. Press Try again.";
    v.buttons = {make_button("soundcheck_retry", "Try again", true)};
    // The technical error goes to the details list only; the subtitle stays reassuring and offers
    // the retry.
    if (sc.error) v.details.push_back(fill("Template backup: {}", *sc.error));
  } else if (phase == "no_tracks") {
    head("Sound check is waiting for Bitwig", "alert", "warn");
    // The same phase covers two causes: no program link at all, or a link to a session without
    // audio tracks. The reason word picks the matching advice.
    v.sub = sc.why == "no_link"
                ? "Open Bitwig with your band template. In Bitwig: Settings → Controllers → add Larkspire Program link."
                : "Bitwig has no audio tracks yet. Open your band template, or add one audio track for each player.";
    v.buttons = {make_button("link_recheck", "Check again", true)};
  } else if (phase == "uploading") {
    head("Backing up your template", "list", "accent");
    v.sub = "A few seconds. Nothing in Bitwig changes.";
  } else {
    // An unknown phase leaves the title, subtitle, buttons and tray title as the earlier cards set
    // them.
    return;
  }
  v.tray.title = v.title;
}

}  // namespace

// Call it once the idle screen is filled in, because session_card reuses the buttons already
// there. The order matters: the sound check comes last so its text wins over the session card's,
// while bitwig_card writes only its own field and competes with neither.
void idle_cards(ViewModel& v, const Prepared& p) {
  if (v.screen == "idle" && p.snap.program_link) session_card(v, p);
  if (v.screen == "idle" && p.snap.bitwig) bitwig_card(v, p);
  if (v.screen == "idle" && p.snap.sound_check) sound_check(v, p);
}

}  // namespace lk::gui::screens
