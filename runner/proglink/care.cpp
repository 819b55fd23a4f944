/*
 * Turns one step of input and user requests into the published Bitwig record. care_tick notes the
 * first start, answers requests, drops expired sessions, then runs the rename, the pending export
 * and the trial in a fixed order, all working on the shared care.info. not_open_ticks and polls
 * count steps, while ages are in seconds. Changes to the persisted fields are saved straight away
 * with care_save; the rest lives in memory.
 */
#include "runner/proglink/care.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "common/text/unicode.hpp"

namespace lk::proglink {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDay = 86400;
constexpr std::uint32_t kTrialDays = 30;
// The order matters: follow_trial keeps the last match as the due reminder and takes the first
// element as the day from which unsent projects are listed.
constexpr std::uint32_t kReminderDays[] = {23, 28, 30};  // ascending

// now - since, saturated: times read from bitwig.json may be anything a 64-bit integer holds.
std::int64_t age_of(std::int64_t now, std::int64_t since) {
  std::int64_t age = 0;
  // A subtraction overflows only when the signs differ, so the sign of `since` tells the
  // direction: now 1000 with since INT64_MIN saturates to INT64_MAX, a very old time.
  if (__builtin_sub_overflow(now, since, &age)) return since < 0 ? INT64_MAX : INT64_MIN;
  return age;
}

std::uint64_t next_n(BitwigCare& care) { return ++care.counter; }

void set_export(BitwigCare& care, std::string kind, std::string_view name) {
  care.info.export_notice = status::BwExport{next_n(care), std::move(kind), std::string(name)};
}

void rescan(BitwigCare& care, std::int64_t now) {
  care.projects = scan_bitwig_projects(*care.storage, care.folders);
  care.scanned = true;
  care.scanned_at = now;
}

bool link_or_bitwig(BitwigCare& care, const CareInput& in) { return in.connected || care.launcher->bitwig_running(); }

void handle_export(BitwigCare& care, const CareInput& in, const std::string& name, const ExportOpener& open_export) {
  // Scans afresh even when the list is recent, so the name is checked against what is on disk now.
  rescan(care, in.now);
  const auto entry =
      std::find_if(care.projects.begin(), care.projects.end(), [&](const ProjectEntry& p) { return p.name == name; });
  if (entry == care.projects.end()) {
    set_export(care, "gone", name);
    return;
  }
  if (in.project == name) {
    start_export(care, name, open_export);
    return;
  }
  // With Bitwig already up nothing is launched; follow_pending exports once the link shows the
  // project. Only the remaining case starts Bitwig.
  if (link_or_bitwig(care, in)) {
    care.pending = PendingExport{name, in.now, 0};
    set_export(care, "open_it", name);
    return;
  }
  const fs::path file = entry->file;
  if (care.launcher->open_project(file)) {
    care.pending = PendingExport{name, in.now, 0};
    set_export(care, "launching", name);
  } else {
    set_export(care, "no_bitwig", name);
  }
}

// Handles just the front of the queue. The project must be seen not open on kNotOpenSteps steps in
// a row: with 3, the first two such steps return and the third renames.
void rename_oldest(BitwigCare& care, const CareInput& in) {
  if (care.waiting.empty()) {
    care.not_open_ticks = 0;
    care.info.waiting.clear();
    return;
  }
  // A copy, because the erase below removes the entry while its name and date are still needed.
  const Saved oldest = care.waiting.front();
  const auto projects = scan_bitwig_projects(*care.storage, care.folders);
  const auto entry =
      std::find_if(projects.begin(), projects.end(), [&](const ProjectEntry& p) { return p.name == oldest.project; });
  const bool busy = entry != projects.end() && entry->folder && care.storage->folder_in_use(*entry->folder);
  // Without the link the open project is unknown, so a running Bitwig counts as having this one
  // open.
  const bool open = in.connected ? in.project == oldest.project : care.launcher->bitwig_running();
  care.not_open_ticks = busy || open ? 0 : care.not_open_ticks + 1;
  care.info.waiting = waiting_session_names(care.waiting);
  if (care.not_open_ticks < kNotOpenSteps) return;

  care.not_open_ticks = 0;
  // Removed and saved before the attempt, so a failed rename is reported once and not repeated on
  // the next step.
  care.waiting.erase(care.waiting.begin());
  care_save(care);
  const std::string target = session_target_name(oldest);
  auto renamed = rename_bitwig_project(*care.storage, care.folders, oldest.project, target);
  // Three outcomes: an error, a new name, or an empty optional, which reports nothing though the
  // entry has left the queue.
  if (!renamed) {
    const char* why = renamed.error().kind == RenameError::Kind::not_found ? "not_found" : "io";
    care.info.rename_failed = status::BwRenameFailed{next_n(care), oldest.project, why};
    care_notice(care, "Couldn't rename your session", fmt::format("{} stays as it is in Bitwig.", oldest.project));
  } else if (*renamed) {
    care.info.renamed = status::BwRenamed{next_n(care), oldest.project, **renamed};
    care.info.rename_failed.reset();
    care_notice(care, fmt::format("Saved as {}", **renamed), "Larkspire named your session.");
    care.scanned = false;
  }
  care.info.waiting = waiting_session_names(care.waiting);
}

void follow_pending(BitwigCare& care, const CareInput& in, const ExportOpener& open_export) {
  if (!care.pending) return;
  PendingExport& p = *care.pending;
  // Exactly 600 seconds still waits; 601 drops the request without a notice.
  if (age_of(in.now, p.since) > kPendingExportAge) {
    care.pending.reset();
    return;
  }
  if (in.connected && in.project == p.name) {
    // With a limit of 2, the first step that sees the project only counts and the second in a row
    // exports.
    if (++p.polls >= kOpenExportPolls) {
      const std::string name = p.name;  // start_export clears `pending`
      start_export(care, name, open_export);
    }
  } else {
    p.polls = 0;
  }
}

// Counts from the real day, not the reminder's: day 28 leaves 2 days, 29 leaves 1 day, 30 is the
// last and 31 has ended.
std::string trial_title(std::uint32_t day) {
  if (day > kTrialDays) return "Your Bitwig trial has ended";
  if (day == kTrialDays) return "Today is the last day of your Bitwig trial";
  const std::uint32_t left = kTrialDays - day;
  return fmt::format("Your Bitwig trial ends in {} {}", left, left == 1 ? "day" : "days");
}

std::string trial_body(std::size_t unsent) {
  if (unsent == 0)
    return "Everything you recorded in Bitwig has been sent to Larkspire. Nothing is deleted when the trial ends.";
  return fmt::format(
      "{} {} not sent to Larkspire yet. Open Larkspire to send them. Nothing is deleted when the trial ends.", unsent,
      unsent == 1 ? "project is" : "projects are");
}

bool was_reminded(const BitwigCare& care, std::uint32_t day) {
  return std::find(care.reminded.begin(), care.reminded.end(), day) != care.reminded.end();
}

void follow_trial(BitwigCare& care, const CareInput& in) {
  if (!care.first_start) return;
  care.info.ask_trial = !care.on_trial.has_value();
  if (care.on_trial != true) {
    care.info.trial.reset();
    care.info.unsent.clear();
    care.info.unsent_more.reset();
    return;
  }
  // A clock set back before the first start counts as age 0, day 1. Days are 1-based: 1,900,800
  // seconds are 22 full days, so day 23.
  const std::int64_t age = std::max<std::int64_t>(age_of(in.now, *care.first_start), 0);
  // Clamped so that a first start far in the past cannot overflow the day count.
  const auto day = static_cast<std::uint32_t>(std::min<std::int64_t>(age / kDay, 1'000'000) + 1);

  // Ends as the largest reached day not yet reminded. If the first look is on day 29 it is 28, and
  // marking 23 along with it below gives one toast, not two.
  std::optional<std::uint32_t> due;
  for (std::uint32_t d : kReminderDays)
    if (d <= day && !was_reminded(care, d)) due = d;

  if (!care.scanned || age_of(in.now, care.scanned_at) >= kProjectListAge) rescan(care, in.now);
  std::unordered_set<std::string> sent;
  if (care.sent) {
    auto stems = care.sent();
    sent.insert(std::make_move_iterator(stems.begin()), std::make_move_iterator(stems.end()));
  }
  std::vector<std::string> unsent;
  // Only the project name is lower-cased here, so a sent stem matches only if it is already lower
  // case.
  for (const ProjectEntry& p : care.projects)
    if (!sent.contains(text::unicode_lower(p.name))) unsent.push_back(p.name);

  const bool listing = day >= kReminderDays[0];
  // Before day 23 the list stays empty; from then on 11 unsent projects give 8 names and an
  // unsent_more of 3.
  care.info.unsent.assign(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(
                                                              listing ? std::min(unsent.size(), kUnsentListed) : 0));
  if (listing && unsent.size() > kUnsentListed)
    care.info.unsent_more = static_cast<std::uint32_t>(unsent.size() - kUnsentListed);
  else
    care.info.unsent_more.reset();

  if (due) {
    for (std::uint32_t d : kReminderDays)
      if (d <= *due && !was_reminded(care, d)) care.reminded.push_back(d);
    // Keeps a restart from repeating the toast, whose text uses the full unsent count, not the
    // listed 8.
    care_save(care);
    care_notice(care, trial_title(day), trial_body(unsent.size()));
  }

  status::BwTrial trial;
  // Day 45 is published as 31 with 0 days left; the test on the next line also keeps the unsigned
  // subtraction from wrapping.
  trial.day = std::min(day, kTrialDays + 1);
  trial.days_left = day > kTrialDays ? 0 : kTrialDays - day;
  trial.state = day <= kTrialDays ? "running" : "ended";
  if (day >= kReminderDays[0] && !care.reminded.empty())
    trial.reminder = *std::max_element(care.reminded.begin(), care.reminded.end());
  care.info.trial = std::move(trial);
}

}  // namespace

BitwigCare new_bitwig_care(std::unique_ptr<CareStorage> storage, std::unique_ptr<CareLauncher> launcher,
                           fs::path json_path, std::vector<fs::path> folders, SentPaths sent) {
  BitwigCare care;
  care.storage = std::move(storage);
  care.launcher = std::move(launcher);
  care.json_path = std::move(json_path);
  care.folders = std::move(folders);
  care.sent = std::move(sent);
  if (auto bytes = care.storage->read(care.json_path)) {
    if (auto file = parse_care_file(*bytes)) {
      care.first_start = file->first_start;
      care.on_trial = file->on_trial;
      care.reminded = std::move(file->reminded);
      care.waiting = std::move(file->waiting);
    }
  }
  return care;
}

void set_care_folders(BitwigCare& care, std::vector<fs::path> folders) {
  if (folders.empty() && care.base_folder) folders.push_back(*care.base_folder / "Bitwig Studio");
  // An unchanged list keeps the current scan; the fallback is applied first so that it takes part
  // in this comparison.
  if (folders == care.folders) return;
  care.folders = std::move(folders);
  care.scanned = false;
}

void add_waiting_session(BitwigCare& care, std::string_view project, std::string_view date, std::string_view band,
                         std::int64_t now) {
  if (project.empty()) return;
  // A project already queued keeps its first date, band and age; appending keeps the oldest in
  // front.
  if (std::any_of(care.waiting.begin(), care.waiting.end(), [&](const Saved& s) { return s.project == project; }))
    return;
  care.waiting.push_back(Saved{std::string(project), std::string(date), std::string(band), now});
  care_save(care);
}

void care_save(BitwigCare& care) {
  const CareFile file{care.first_start, care.on_trial, care.reminded, care.waiting};
  (void)care.storage->write(care.json_path, dump_care_file(file));
}

// There is one toast slot: a later notice in the same step, such as the trial's after a rename,
// replaces the earlier one.
void care_notice(BitwigCare& care, std::string title, std::string body) {
  care.info.toast = status::BwToast{next_n(care), std::move(title), std::move(body)};
}

// An empty opener, or one that answers false, gives open_it. The pending request is cleared either
// way, so a failed opening is not tried again.
void start_export(BitwigCare& care, std::string_view name, const ExportOpener& open_export) {
  const bool opened = open_export && open_export(name);
  set_export(care, opened ? "opened" : "open_it", name);
  care.pending.reset();
}

const status::BitwigInfo& care_tick(BitwigCare& care, const CareInput& in,
                                    std::span<const status::BitwigRequest> requests, const ExportOpener& open_export) {
  // 1. The first time Bitwig is seen starts the trial's day count.
  if (!care.first_start && link_or_bitwig(care, in)) {
    // Set before the requests, because a trial answer is ignored while there is no first start.
    care.first_start = in.now;
    care_save(care);
  }

  // 2. The user's requests, in order.
  for (const status::BitwigRequest& request : requests) {
    if (const auto* answer = std::get_if<status::TrialAnswer>(&request)) {
      if (!care.first_start) continue;
      care.on_trial = answer->yes;
      care_save(care);
    } else if (const auto* send = std::get_if<status::ExportName>(&request)) {
      handle_export(care, in, send->name, open_export);
    }
  }

  // 3. Sessions waiting too long are given up.
  const auto before = care.waiting.size();
  std::erase_if(care.waiting, [&](const Saved& s) { return age_of(in.now, s.since) >= kWaitingMaxAge; });
  if (care.waiting.size() != before) care_save(care);

  // 4. The oldest waiting session, once Bitwig no longer has it open.
  rename_oldest(care, in);

  // 5. A send request waiting for Bitwig to show the project.
  follow_pending(care, in, open_export);

  // 6. The trial.
  follow_trial(care, in);
  return care.info;
}

}  // namespace lk::proglink
