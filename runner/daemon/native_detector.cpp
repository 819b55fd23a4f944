/*
 * Decides at each pass which saved native sessions go to upload, which wait for the user's answer
 * and which note the hub shows. new_native_sessions builds the lasting state from rows of the
 * state database; run_native_sessions then scans the candidates, sorts the outcomes, applies the
 * user's answers and returns the sessions to send. Fingerprints to ask the server about gather
 * across passes and go out in a report that is handed the mutex-guarded shared state. Until the
 * first run is over, complete sessions are held back; mark_first_run ends that phase and records
 * it in the database.
 */
#include "runner/daemon/native_detector.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "common/text/path_key.hpp"
#include "common/text/utf8.hpp"
#include "runner/daemon/daemon_log.hpp"
#include "runner/daemon/session_note.hpp"
#include "runner/status/status.hpp"

namespace lk::daemon {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkippedError = "skipped by the user";

// The colon belongs to the prefix: a search for "session:" does not pick up the "sessionfp:" rows.
std::string row_path(const fs::path& session) { return "session:" + text::path_key(session); }

// Size and save time are stored with the row, the same pair the scan's skip check hands to
// session_mark_skip. The upsert comes first so that the status has a row to land on; a failure of
// either write is ignored.
void mark_skipped(const state::StateDb& db, const fs::path& path, std::uint64_t size, std::int64_t saved_ns) {
  const std::string row = row_path(path);
  (void)state::upsert_file(db, row, static_cast<std::int64_t>(size), saved_ns);
  (void)state::set_file_status(db, row, "failed", kSkippedError);
}

std::string program_text(NativeProgram p) { return std::string(native_program_name(p)); }

std::string parsed_name(const FoundSession& f) { return f.parsed ? f.parsed->name : session_display_name(f.path); }

// Never negative: with now at 5 s and then at 8 s the result is 0, not -3 s.
std::chrono::nanoseconds time_since(Instant now, Instant then) { return now > then ? now - then : std::chrono::nanoseconds(0); }

// stat follows links, so a link to a regular file counts. A folder, a missing path and a path that
// cannot be looked at all give false.
bool names_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The copy is taken under the lock, so a pass can work on one unchanging set without holding the
// mutex while others insert.
std::set<std::string> copy_of(upload::KnownSessions& s) {
  std::lock_guard lock(s.mu);
  return s.fingerprints;
}

// Empty means that no answer is in yet. Callers compare with == true, so neither empty nor false
// ends the first run.
std::optional<bool> device_sent(DeviceSent& d) {
  std::lock_guard lock(d.mu);
  return d.value;
}

}  // namespace

// Database reads that fail do not stop the start: the known set stays empty, or the first run
// counts as not yet done.
NativeSessionDetector new_native_sessions(const fs::path& home, std::uint64_t since_ns, const NativeTimings& timings,
                                          const state::StateDb& db, status::StatusHub& hub, std::int64_t now_unix) {
  NativeSessionDetector d;
  d.home = home;
  d.timings = timings;
  d.scan_state.settle = timings.settle;
  d.scan_state.hold = timings.hold;
  d.since_ns = since_ns;
  // Held by shared pointer because they are used outside the pass too: the upload worker gets the
  // known set, and a started report gets all of shared.
  d.shared.known = std::make_shared<upload::KnownSessions>();
  d.shared.asked = std::make_shared<upload::KnownSessions>();
  d.shared.device_sent = std::make_shared<DeviceSent>();
  d.shared.running = std::make_shared<std::atomic<bool>>(false);
  if (auto fps = state::done_paths_with_prefix(db, "sessionfp:")) {
    for (auto& fp : *fps) d.shared.known->fingerprints.insert(std::move(fp));
  }
  auto sessions = state::done_paths_with_prefix(db, "session:");
  if (sessions && !sessions->empty()) {
    d.first_run_done = true;
  } else {
    // The marker covers a first run that ended with no session done, for example when the user
    // skipped everything: skipped rows are "failed", not done.
    auto first = state::done_paths_with_prefix(db, "firstrun:");
    d.first_run_done = first && !first->empty();
  }
  d.skip_rx = hub.watch_signal(status::WakeSignal::SessionSkip);
  // A skip requested before this detector existed counts as seen, so the first pass does not apply
  // it to another session.
  d.skip_rx->mark_seen();
  // A negative time is raised to 0 before the cast, as -1 would turn into a huge unsigned number.
  // 5 s becomes 5,000,000,000 ns.
  d.last_activity_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix, 0)) * 1'000'000'000ull;
  return d;
}

// May be called again at no cost: the row is written only the first time. It empties
// held_first_run but leaves awaiting_answer alone, so a caller that still needs the held keys must
// copy them first.
void mark_first_run(NativeSessionDetector& d, const state::StateDb& db) {
  if (!d.first_run_done) {
    d.first_run_done = true;
    (void)state::upsert_file(db, "firstrun:done", 0, 0);
    (void)state::mark_done(db, "firstrun:done", std::nullopt);
  }
  d.held_first_run.clear();
  d.waiting_since.reset();
  d.ask_first_run = false;
}

// The sessions returned are the caller's to send; the pass itself writes no row for them.
std::vector<FoundSession> run_native_sessions(NativeSessionDetector& d, const NativePassInputs& in) {
  auto& log = native_log();
  auto& hub = *in.hub;
  const auto& db = in.db;
  std::vector<FoundSession> result;

  // 1. Rediscovery.
  if (!d.last_discovery || time_since(in.now, *d.last_discovery) >= d.timings.rediscover) {
    // Due at once when there was no earlier search. In between, passes reuse the stored
    // candidates, so a new session folder can go unnoticed for up to timings.rediscover.
    d.last_discovery = in.now;
    // Static, so the reference below has something to bind to when the caller gives no watched
    // folders.
    static const std::vector<fs::path> kNoFolders;
    const std::vector<fs::path>& watched = in.watched ? *in.watched : kNoFolders;
    d.candidates = find_native_session_folders(d.home, watched);
    d.other_projects = other_music_programs(watched);
  }
  // 2-5. The skip request, acceptance and the two copies.
  // The request carries no key: the session skipped is the one on the card, the "found" note
  // the last pass published (only a pass changes it), never simply the first one found.
  std::optional<std::string> skip_key;
  if (d.skip_rx && d.skip_rx->has_changed() && !d.skip_rx->is_closed()) {
    // Marked as seen even when no "found" note is showing, so the request lapses instead of
    // hitting a session found later.
    d.skip_rx->mark_seen();
    if (auto shown = hub.session_note(); shown && shown->state == "found") skip_key = std::move(shown->key);
  }
  // Read once, so every session of this pass is judged by the same answer; a change shows in the
  // next pass.
  const bool accepting = hub.server_accepts("session");
  const std::set<std::string> known = copy_of(*d.shared.known);
  const std::set<std::string> asked = copy_of(*d.shared.asked);

  // 6. The scan.
  ScanInputs scan;
  scan.now = in.now;
  scan.now_unix = in.now_unix;
  scan.candidates = &d.candidates;
  scan.known = &known;
  scan.asked = &asked;
  scan.skip_key = std::move(skip_key);
  scan.reader = in.reader;
  scan.skip = [&](const SessionCandidate& c, const SessionFacts& f) {
    // Queued or uploading: in flight under "session:" and its path (compared as a path).
    const auto handled = [&](std::string_view) {
      // The string passed in is not used, as the key is made from the candidate's path. Without an
      // in-flight set nothing counts as handled.
      return in.in_flight && in.in_flight->contains(upload::session_in_flight_key(c.path));
    };
    return state::session_mark_skip(db, text::path_key(c.path),
                                    {static_cast<std::int64_t>(f.size), f.saved_ns}, handled, in.now_unix, in.wait_age,
                                    in.onhold_age);
  };
  ScanResult scanned = scan_native_session(d.scan_state, scan);

  // 7. A "found" note of a session already awaiting an answer is not shown.
  if (scanned.note && scanned.note->state == "found" && d.awaiting_answer.contains(scanned.note->key))
    scanned.note.reset();

  // 8. The outcomes.
  for (auto& outcome : scanned.outcomes) {
    if (auto* s = std::get_if<ScanSkipped>(&outcome)) {
      mark_skipped(db, s->path, s->size, s->saved_ns);
      log.info("{}: not sent (the user said so)", session_display_name(s->path));
    } else if (auto* a = std::get_if<ScanAlreadySent>(&outcome)) {
      // This done row also matters at the next start: finding one, new_native_sessions takes the
      // first run as over.
      const std::string row = row_path(a->path);
      (void)state::upsert_file(db, row, static_cast<std::int64_t>(a->size), a->saved_ns);
      (void)state::mark_done(db, row, std::nullopt);
      upload::mark_session_fingerprint(db, *d.shared.known, a->fingerprint);
      d.awaiting_answer.erase(session_path_id(a->path));
      log.info("{}: the server already has this practice; nothing to send", session_display_name(a->path));
    } else if (auto* q = std::get_if<ScanAskServer>(&outcome)) {
      // Being a set, it keeps a fingerprint offered by several passes only once, until step 12
      // takes it out.
      d.fingerprints_to_ask.insert(q->fingerprint);
    } else if (auto* o = std::get_if<ScanOlder>(&outcome)) {
      const std::string name = parsed_name(o->found);
      // Replaces an earlier entry of the same session, so the user's answer applies to the latest
      // save.
      d.awaiting_answer.insert_or_assign(o->found.id, o->found);
      if (d.first_run_done) log.info("{}: an older practice the server does not have; waiting for the user's answer", name);
      else log.info("{}: found on a first run; held for the user's answer", name);
    } else if (auto* r = std::get_if<ScanReady>(&outcome)) {
      const std::string name = parsed_name(r->found);
      const std::string program = program_text(r->found.program);
      if (!accepting) {
        status::SessionNote n;
        n.program = program;
        n.name = name;
        n.state = "problem";
        n.message = fmt::format(
            "'{}' is saved, but your band's website can't take saved {} sessions yet. Larkspire will send it as soon as "
            "it can; until then, export a DAWproject or upload in the browser.",
            name, program);
        n.key = r->found.id;
        // There is room for one pending note: when several sessions are refused in a pass, the
        // last one is shown.
        d.pending_note = std::move(n);
        const std::pair<std::uint64_t, std::uint64_t> version{r->found.size, r->found.saved_ns};
        auto told = d.told_not_taken.find(r->found.id);
        // Logged once per saved version, though the note is renewed each time. The same size and
        // save time stay silent; saving again logs again.
        if (told == d.told_not_taken.end() || told->second != version) {
          d.told_not_taken.insert_or_assign(r->found.id, version);
          log.info("{}: not sent yet; this server has not said it takes saved sessions", name);
        }
      } else if (d.first_run_done) {
        // The scan offers a complete session again once its hold is over; one held on the
        // first run and now put to the user stays theirs to answer until it changes.
        auto waiting = d.awaiting_answer.find(r->found.id);
        if (waiting != d.awaiting_answer.end() && waiting->second.size == r->found.size &&
            waiting->second.saved_ns == r->found.saved_ns)
          continue;
        // A new save overrides the open question: a session held as saved at 10 and now offered as
        // saved at 20 is sent without waiting for the answer.
        if (waiting != d.awaiting_answer.end()) d.awaiting_answer.erase(waiting);
        result.push_back(r->found);
        log.info("ready: {} ({}, saved)", name, program);
      } else if (device_sent(*d.shared.device_sent) == true) {
        // From here on first_run_done is set, so the later outcomes of this same loop take the
        // branch above.
        mark_first_run(d, db);
        d.awaiting_answer.erase(r->found.id);  // sent now, not asked about as well
        result.push_back(r->found);
        log.info("ready: {} ({}, saved)", name, program);
      } else {
        auto held = d.awaiting_answer.find(r->found.id);
        // Must be worked out before the two inserts below; after them it would always be true and
        // the log line would never appear.
        const bool same = held != d.awaiting_answer.end() && d.held_first_run.contains(r->found.id) &&
                          held->second.size == r->found.size && held->second.saved_ns == r->found.saved_ns;
        d.held_first_run.insert(r->found.id);
        d.awaiting_answer.insert_or_assign(r->found.id, r->found);
        if (!same) log.info("{}: found on a first run; held until everything found is counted", name);
      }
    }
  }

  // 9. A server that takes saved sessions clears the pending note.
  if (accepting) d.pending_note.reset();

  // 10. The user's answers about older sessions.
  auto decisions = hub.take_older_decisions();
  if (!decisions.empty()) {
    // Any answer ends the first run, a skip as much as a send.
    mark_first_run(d, db);
    // Gathered apart until all decisions are through, so a later decision in the batch cannot take
    // a session that an earlier one already chose to send.
    std::vector<std::pair<std::string, FoundSession>> send;
    for (const auto& decision : decisions) {
      std::vector<std::string> selected, rest;
      // Keys are collected first and extracted afterwards, because removing an entry during this
      // walk would invalidate the iterator. Each key comes from the map itself, so the nodes
      // extracted below are never empty.
      for (const auto& [key, found] : d.awaiting_answer) {
        const bool listed =
            !decision.keys || std::find(decision.keys->begin(), decision.keys->end(), key) != decision.keys->end();
        (listed ? selected : rest).push_back(key);
      }
      for (const auto& key : selected) {
        auto node = d.awaiting_answer.extract(key);
        if (decision.kind == status::OlderDecision::Kind::Skip)
          mark_skipped(db, node.mapped().path, node.mapped().size, static_cast<std::int64_t>(node.mapped().saved_ns));
        else send.emplace_back(key, std::move(node.mapped()));
      }
      // With A, B and C waiting, a Send that lists A with skip_rest sends A and marks B and C
      // skipped; without skip_rest B and C go on waiting. A decision without a key list selects
      // everything, leaving no rest.
      if (decision.kind == status::OlderDecision::Kind::Send && decision.skip_rest) {
        for (const auto& key : rest) {
          auto node = d.awaiting_answer.extract(key);
          mark_skipped(db, node.mapped().path, node.mapped().size, static_cast<std::int64_t>(node.mapped().saved_ns));
        }
      }
    }
    for (auto& [key, found] : send) {
      // While the server does not take sessions, the chosen one goes back among those awaiting an
      // answer instead of being dropped.
      if (accepting) result.push_back(std::move(found));
      else d.awaiting_answer.insert_or_assign(key, std::move(found));
    }
  }

  // 11. Clean-up of sessions that went away while awaiting an answer.
  std::erase_if(d.awaiting_answer, [](const auto& e) { return !names_file(e.second.path); });
  // Comes after the erase above, so keys of vanished files go too. This keeps the held keys a
  // subset of those awaiting an answer, which the "only one found" test in step 14 relies on.
  std::erase_if(d.held_first_run, [&](const std::string& key) { return !d.awaiting_answer.contains(key); });

  // 12. The known-sessions report.
  if (!d.fingerprints_to_ask.empty() && !d.shared.running->load() && (!d.next_report_at || *d.next_report_at <= in.now)) {
    // An unknown capability enters neither branch: the fingerprints stay and are looked at again
    // in the next pass.
    const auto capability = hub.has_server_capability("session_known");
    if (capability == true) {
      std::vector<std::string> taken;
      for (auto it = d.fingerprints_to_ask.begin();
           it != d.fingerprints_to_ask.end() && taken.size() < kMaxReportFingerprints;) {
        taken.push_back(*it);
        it = d.fingerprints_to_ask.erase(it);
      }
      // Set before the start, so a report that finishes at once can clear it without being
      // overwritten here.
      d.shared.running->store(true);
      // Holds for a failed start as well: the fingerprints put back below wait out the spacing
      // before the next try.
      d.next_report_at = in.now + kReportSpacing;
      if (!in.start_report || !in.start_report(taken, d.shared)) {
        // Not started: the fingerprints wait for the next report.
        d.shared.running->store(false);
        d.fingerprints_to_ask.insert(taken.begin(), taken.end());
      }
    } else if (capability == false) {
      {
        std::lock_guard lock(d.shared.device_sent->mu);
        d.shared.device_sent->value = false;
      }
      {
        // Each lock has its own block, so the two mutexes are never held together and need no
        // order.
        std::lock_guard lock(d.shared.asked->mu);
        d.shared.asked->fingerprints.insert(d.fingerprints_to_ask.begin(), d.fingerprints_to_ask.end());
      }
      // Emptying the set also lifts one of the reasons to wait in step 14; otherwise the first-run
      // question would be held up by a report that cannot be made.
      d.fingerprints_to_ask.clear();
    }
  }

  // 13. The first run ends on the server's word.
  if (!d.first_run_done && device_sent(*d.shared.device_sent) == true) {
    // Copied first, because mark_first_run clears the held set.
    const std::vector<std::string> held(d.held_first_run.begin(), d.held_first_run.end());
    mark_first_run(d, db);
    for (const auto& key : held) {
      auto it = d.awaiting_answer.find(key);
      // When the server does not take sessions, a held one stays in awaiting_answer and becomes a
      // question for the user.
      if (it == d.awaiting_answer.end() || !accepting) continue;
      result.push_back(std::move(it->second));
      d.awaiting_answer.erase(it);
    }
  }

  // 14. The first-run decision.
  d.ask_first_run = false;
  if (d.awaiting_answer.empty()) {
    d.waiting_since.reset();
  } else if (!d.first_run_done) {
    // Starts with the first pass that has something waiting and is not moved by later finds. With
    // a hold of 60 s and a start at 100 s, the wait lasts until at least 160 s.
    if (!d.waiting_since) d.waiting_since = in.now;
    const bool wait = !d.fingerprints_to_ask.empty() || d.scan_state.unsettled != 0 || d.shared.running->load() ||
                      time_since(in.now, *d.waiting_since) < d.timings.hold;
    if (!wait) {
      // One waiting and one held means they are the same session. A single older session is not in
      // the held set, so it is asked about rather than sent.
      if (d.awaiting_answer.size() == 1 && d.held_first_run.size() == 1 && accepting) {
        // Moved out before the clear, which would destroy it.
        FoundSession only = std::move(d.awaiting_answer.begin()->second);
        d.awaiting_answer.clear();
        mark_first_run(d, db);
        log.info("ready: {} ({}, the only one found)", parsed_name(only), program_text(only.program));
        result.push_back(std::move(only));
      } else {
        d.ask_first_run = true;
      }
    }
  }

  // 15. Activity.
  if (in.busy || !result.empty())
    d.last_activity_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(in.now_unix, 0)) * 1'000'000'000ull;

  // 16. The session note.
  NoteInputs note;
  note.scan_note = std::move(scanned.note);
  // Copied, not moved: the detector keeps it for the following passes until the server takes
  // sessions.
  note.pending_note = d.pending_note;
  note.awaiting = &d.awaiting_answer;
  note.ask_first_run = d.ask_first_run;
  note.first_run_done = d.first_run_done;
  note.other_projects = &d.other_projects;
  note.since_ns = d.since_ns;
  note.last_activity_ns = d.last_activity_ns;
  note.busy = in.busy;
  hub.set_session_note(choose_session_note(note));
  return result;
}

}  // namespace lk::daemon
