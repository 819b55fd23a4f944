/*
 * Drives a recording session over the link and keeps a snapshot of its state for readers. A poll
 * or a command runs under the link's lock, refreshes connection and status, acts on the drive
 * state and ends by rebuilding the snapshot. Errors are sorted in one place into those that raise
 * a trouble and those that drop the connection, so the connection must be tested again after a
 * request that failed. Notices and guide lines take their numbers from one counter, which lets a
 * reader tell a new one from a repeat.
 */
#include "runner/proglink/controller.hpp"


#include <chrono>
#include <utility>


namespace lk::proglink {
namespace {

// A new notice replaces the last one; there is no queue. Two notices of the same kind in a row
// still differ by their number.
void set_notice(ProgramLink& pl, std::string kind, std::optional<std::uint32_t> count = {},
                std::optional<bool> saved = {}) {
  pl.counter += 1;
  pl.notice = status::LinkNotice{std::move(kind), pl.counter, count, saved};
}

void set_trouble(ProgramLink& pl, std::string kind, std::string detail) {
  pl.trouble_kind = std::move(kind);
  pl.trouble_detail = std::move(detail);
}

// build_link_info goes by trouble_detail alone, so it is this reset that hides the trouble.
void clear_trouble(ProgramLink& pl) {
  pl.trouble_kind.clear();
  pl.trouble_detail.reset();
}

// The status is emptied with the connection so that no old project is shown. The drive goes to
// idle, so a later reconnect does not resume the session by itself; it takes a start or a
// takeover. Setting last_attempt makes the next poll wait the full spacing, counted from the loss.
void link_disconnect(ProgramLink& pl, const LinkError& e) {
  pl.connection.reset();
  pl.drive = LinkDrive::idle;
  pl.status = Status{};
  pl.last_error = e;
  pl.last_attempt = pl.clock->now();
}

void link_connect_attempt(ProgramLink& pl) {
  // The time is noted before connecting, so failed attempts are spaced out as well.
  pl.last_attempt = pl.clock->now();
  auto c = pl.connector();
  if (!c) {
    pl.connection.reset();
    pl.last_error = c.error();
    return;
  }
  // Version 2.3 is old and 2.4 is not. An extension that reports no version is not counted as old.
  pl.old_link = c->extension_version && version_older_than(*c->extension_version, 2, 4);
  {
    // Only the extension that was installed, loaded by a restarted Bitwig, ends the restart; the
    // one Bitwig still runs from before reconnects after every reload of the service.
    std::lock_guard lock(pl.restart->mutex);
    BitwigRestart& r = *pl.restart;
    // With a known installed version the reported one must be at least as new, and a missing one
    // is not enough. If 2.5 was installed, 2.4 leaves the restart pending and 2.5 ends it. Without
    // an installed version, not being old is enough.
    const bool new_enough = r.installed ? c->extension_version && !version_older_than(*c->extension_version,
                                                                                        r.installed->first,
                                                                                        r.installed->second)
                                        : !pl.old_link;
    if (new_enough) r.pending = false;
  }
  pl.connection = std::move(*c);
  pl.status_failures = 0;
  pl.last_error.reset();
}

// The second failure in a row drops the link whatever its kind. A first failure is judged by kind:
// a lone no_reply is forgiven and the last status stays, while an auth refusal drops the link at
// once. A success sets the count back to 0, so failures with good replies between them do not add
// up.
void refresh_link_status(ProgramLink& pl) {
  if (!pl.connection) return;
  auto s = request_status(*pl.connection);
  if (s) {
    pl.status = std::move(*s);
    pl.status_failures = 0;
    return;
  }
  pl.status_failures += 1;
  // The reference points into the local result, not into the connection, so it is still valid
  // while link_disconnect resets the connection.
  const LinkError& e = s.error();
  if (pl.status_failures >= 2) {
    link_disconnect(pl, e);
  } else if (e.kind == LinkErrorKind::refused && e.text == "auth") {
    link_disconnect(pl, e);
  } else if (e.kind != LinkErrorKind::no_reply) {
    // Key errors and other refusals raise only a trouble in there, so the connection outlives the
    // first of them.
    on_link_error(pl, e);
  }
}

void refresh_link_names(ProgramLink& pl, const LinkContext& ctx) {
  pl.take_key = ctx.take_key;
  // The session's own date goes before today's, so a session that runs past midnight keeps its
  // name.
  const std::string& date = pl.session_date ? *pl.session_date : ctx.today;
  pl.rename_to = date + " " + sanitize_band_label(ctx.band);
}

// One or more digits must follow the prefix up to the end: "Audio 12" matches, "Audio " and "Audio
// 1b" do not. A name can start with only one of the two prefixes, so a failed digit test may
// return at once.
bool is_default_track_name(std::string_view name) {
  for (std::string_view prefix : {std::string_view("Inst "), std::string_view("Audio ")}) {
    if (name.starts_with(prefix)) {
      auto rest = name.substr(prefix.size());
      if (rest.empty()) return false;
      for (char ch : rest)
        if (ch < '0' || ch > '9') return false;
      return true;
    }
  }
  return false;
}

// The steps build on each other: activate the engine, list the tracks, look for missing inputs,
// then arm. The first failure ends the run. The poll calls this again while there are no tracks or
// inputs are missing, so it must stand being repeated.
void prepare_link_session(ProgramLink& pl) {
  if (!pl.status.managed || pl.hands_off) {
    set_trouble(pl, "hands_off", "not a Larkspire session");
    return;
  }
  if (!pl.connection) {
    on_link_error(pl, LinkError::not_connected());
    return;
  }
  if (auto r = link_request(*pl.connection, kCmdActivateEngine, nullptr, kShortLimit); !r) {
    on_link_error(pl, r.error());
    return;
  }
  auto listing = request_listing(*pl.connection);
  if (!listing) {
    on_link_error(pl, listing.error());
    return;
  }
  pl.tracks = static_cast<std::uint32_t>(listing->tracks.size());
  // The flag is set when a project is created, so the names are judged once, on its first listing.
  // One renamed track, or an empty listing, makes default_tracks false.
  if (pl.check_default_tracks) {
    pl.check_default_tracks = false;
    bool all = !listing->tracks.empty();
    for (const auto& t : listing->tracks) all = all && is_default_track_name(t.name);
    pl.default_tracks = all;
  }
  pl.missing_inputs.clear();
  for (const auto& t : listing->tracks)
    if (!t.audio_input) pl.missing_inputs.push_back(t.name);
  // An empty listing has no missing inputs either, so the track count is tested too.
  if (pl.tracks > 0 && pl.missing_inputs.empty()) {
    auto armed = request_arm_tracks(*pl.connection);
    if (!armed) {
      on_link_error(pl, armed.error());
      return;
    }
    pl.armed = *armed;
    set_notice(pl, "armed", pl.armed);
  }
}

// A project stays managed after it was handed back or ended, so the managed flag alone does not
// allow recording or ending.
bool driving_managed(const ProgramLink& pl) {
  return pl.status.managed && !pl.hands_off && pl.drive == LinkDrive::driving;
}

// Continues the open project if it is managed and belongs to today, and otherwise asks for a new
// one. The date in the project's name decides; without one the remembered session date does, and
// with neither the project counts as today's. A session that was just ended is not continued, even
// on the same day.
void command_session_start(ProgramLink& pl, const LinkContext& ctx) {
  auto d = session_date_of(pl.status.project);
  bool today = pl.status.managed &&
               ((d && *d == ctx.today) || (!d && (!pl.session_date || *pl.session_date == ctx.today)));
  if (today && pl.drive != LinkDrive::ended) {
    pl.hands_off = false;
    pl.drive = LinkDrive::driving;
    if (!pl.session_date) pl.session_date = ctx.today;
    refresh_link_names(pl, ctx);
    set_notice(pl, "continued");
    prepare_link_session(pl);
    return;
  }
  // The caller has tested the connection and no request was sent since, so it can be used without
  // another test.
  auto np = request_new_project(*pl.connection);
  if (!np) {
    on_link_error(pl, np.error());
    return;
  }
  // Nothing has been changed at this point, so the drive and the status stay as they were.
  if (!np->managed) {
    set_trouble(pl, "refused", "the program link did not take the new project as ours");
    return;
  }
  pl.hands_off = false;
  // The status is set by hand because prepare_link_session reads the managed flag before any new
  // status is fetched; with the old value it could turn the new project away as hands_off.
  pl.status.project = np->project;
  pl.status.managed = true;
  pl.check_default_tracks = true;
  pl.default_tracks = false;
  pl.drive = LinkDrive::driving;
  pl.session_date = ctx.today;
  refresh_link_names(pl, ctx);
  set_notice(pl, "started");
  prepare_link_session(pl);
}

void command_session_end(ProgramLink& pl) {
  if (!driving_managed(pl)) {
    set_trouble(pl, "hands_off", "no Larkspire session to end");
    return;
  }
  // The end request can block for minutes, so the snapshot is published beforehand with ending
  // set. The flag must be cleared on every way out below, or the guide would stay at that step.
  // The publish function runs while the link's lock is held.
  pl.ending = true;
  build_link_info(pl);
  if (pl.publish) pl.publish(pl.info);
  // An open take is stopped before the session ends. If the stop is merely refused, that raises a
  // trouble and the end request is still sent.
  if (pl.status.take_active || pl.status.recording) {
    if (auto r = request_stop(*pl.connection); !r) on_link_error(pl, r.error());
  }
  // A stop that lost the link leaves nothing to send the end request on.
  if (!pl.connection) {
    pl.ending = false;
    return;
  }
  auto ended = request_end_session(*pl.connection);
  pl.ending = false;
  if (!ended) {
    on_link_error(pl, ended.error());
    return;
  }
  std::string project = ended->project.empty() ? pl.status.project : ended->project;
  std::string date;
  // The remembered date goes before the one in the project's name, and it is used up here so that
  // the next session gets its own. If neither exists the date stays empty.
  if (pl.session_date) {
    date = std::move(*pl.session_date);
    pl.session_date.reset();
  } else if (auto d = session_date_of(project)) {
    date = *d;
  }
  // Entries gather here until take_ended_sessions fetches them.
  pl.ended.push_back(EndedSession{std::move(project), std::move(date)});
  pl.drive = LinkDrive::ended;
  set_notice(pl, "ended", std::nullopt, ended->saved);
}

// The error is handled here and also returned, so a caller must not hand it to on_link_error
// again.
template <class T, class F>
LinkResult<T> on_connection(ProgramLink& pl, F&& request) {
  if (!pl.connection) return link_fail(LinkError::not_connected());
  auto r = request(*pl.connection);
  if (!r) on_link_error(pl, r.error());
  return r;
}

std::int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LinkConnectFn data_folder_connector(std::filesystem::path data_dir) {
  // The connector is shared, so copies of the returned function work on the same one and what an
  // attempt leaves in it is there for the next.
  auto connector = std::make_shared<LinkConnector>(LinkConnector{std::move(data_dir), std::nullopt});
  return [connector] { return connect_program_link(*connector); };
}

// The clock is kept by address and must outlive the link. Without unix_now the system clock is
// used, and without a restart handle the link gets one of its own; a handle passed in lets several
// links see the same pending restart.
ProgramLinkHandle new_program_link(LinkConnectFn connector, async::Clock& clock, UnixSecondsFn unix_now,
                                   BitwigRestartHandle restart) {
  auto h = std::make_shared<ProgramLinkShared>();
  h->link.connector = std::move(connector);
  h->link.clock = &clock;
  h->link.unix_now = unix_now ? std::move(unix_now) : UnixSecondsFn(system_unix_now);
  h->link.restart = restart ? std::move(restart) : std::make_shared<BitwigRestart>();
  return h;
}

// The restart has its own mutex because its handle can be shared between links. The installed
// version is overwritten even when none is given, and the looser version test then applies on
// connecting.
void ask_bitwig_restart(ProgramLink& pl, std::optional<LinkVersion> installed) {
  std::lock_guard lock(pl.restart->mutex);
  pl.restart->pending = true;
  pl.restart->installed = installed;
}

void drop_bitwig_restart(ProgramLink& pl) {
  std::lock_guard lock(pl.restart->mutex);
  pl.restart->pending = false;
}

bool bitwig_restart_pending(const ProgramLink& pl) {
  std::lock_guard lock(pl.restart->mutex);
  return pl.restart->pending;
}

// A key error or a refused command leaves the connection open and shows as a trouble. Everything
// else drops the link, including an auth refusal and a reply that could not be decoded.
void on_link_error(ProgramLink& pl, const LinkError& e) {
  bool refusal = e.kind == LinkErrorKind::refused && e.text != "auth";
  if (e.kind == LinkErrorKind::key || refusal) {
    set_trouble(pl, std::string(link_error_kind(e)), link_error_text(e));
    return;
  }
  link_disconnect(pl, e);
}

void link_poll_locked(ProgramLink& pl, const LinkContext& ctx) {
  if (!pl.connection) {
    auto now = pl.clock->now();
    // The first poll has no earlier attempt and is due at once. The first comparison covers a
    // clock that reads earlier than the last attempt: the poll then waits.
    bool due = !pl.last_attempt || (now >= *pl.last_attempt && now - *pl.last_attempt >= kConnectSpacing);
    if (due) {
      link_connect_attempt(pl);
      if (pl.connection) refresh_link_status(pl);
    }
  } else {
    refresh_link_status(pl);
    if (pl.connection) refresh_link_names(pl, ctx);
    if (pl.connection) {
      switch (pl.drive) {
        case LinkDrive::driving:
          // The order ranks the cases: a lost or handed-back session comes first, then unfinished
          // inputs, and a take is looked at only when both are in order.
          if (!pl.status.managed || pl.hands_off) {
            pl.drive = LinkDrive::idle;
          } else if (pl.tracks == 0 || !pl.missing_inputs.empty()) {
            prepare_link_session(pl);
          } else if (pl.status.take_active && !pl.status.recording) {
            // The take is still marked active though nothing records any more, so a stop is sent
            // to close it.
            if (auto r = request_stop(*pl.connection); !r) on_link_error(pl, r.error());
          }
          break;
        case LinkDrive::ended:
          // The ended state lasts while the managed project stays open; closing it or opening a
          // foreign one leads back to idle.
          if (pl.status.project.empty() || !pl.status.managed) pl.drive = LinkDrive::idle;
          break;
        case LinkDrive::idle:
          break;
      }
    }
  }
  build_link_info(pl);
}

void link_command_locked(ProgramLink& pl, LinkCommandCode code, const LinkContext& ctx) {
  // Clearing first means that a trouble seen afterwards comes from this command or from a later
  // poll.
  clear_trouble(pl);
  if (code == LinkCommandCode::link_recheck) {
    // A recheck gives up even a working connection and makes a new one. The drive is not touched,
    // so a session can go on if the reconnect works.
    pl.connection.reset();
    link_connect_attempt(pl);
    if (pl.connection) {
      set_notice(pl, "rechecked");
      refresh_link_status(pl);
    }
    build_link_info(pl);
    return;
  }
  // A command tries to connect at once, without the spacing the poll keeps.
  if (!pl.connection) link_connect_attempt(pl);
  if (pl.connection) {
    // The decisions below rest on the managed flag, the project and the take flags, so they are
    // fetched anew and not taken from the last poll.
    refresh_link_status(pl);
    if (pl.connection) refresh_link_names(pl, ctx);
  }
  if (pl.connection) {
    switch (code) {
      case LinkCommandCode::session_start:
        command_session_start(pl, ctx);
        break;
      case LinkCommandCode::session_end:
        command_session_end(pl);
        break;
      case LinkCommandCode::session_takeover:
        if (!pl.status.managed) {
          set_trouble(pl, "hands_off", "not a Larkspire session");
          break;
        }
        // A takeover works from any drive state, also after the session was ended, as long as the
        // project is managed.
        pl.hands_off = false;
        pl.drive = LinkDrive::driving;
        set_notice(pl, "taken_over");
        prepare_link_session(pl);
        break;
      case LinkCommandCode::session_handback:
        // For a project that is not managed there is nothing to hand back, so the command passes
        // without a notice or a trouble.
        if (pl.status.managed) {
          pl.hands_off = true;
          pl.drive = LinkDrive::idle;
          set_notice(pl, "handed_back");
        }
        break;
      case LinkCommandCode::take_toggle: {
        if (!driving_managed(pl)) {
          set_trouble(pl, "hands_off", "no Larkspire session to record in");
          break;
        }
        auto t = request_take_toggle(*pl.connection);
        if (!t) {
          on_link_error(pl, t.error());
          break;
        }
        // Whether a take began or stopped is read from the reply, because the status was fetched
        // before the toggle.
        set_notice(pl, t->recording ? "take_started" : "take_stopped", t->take);
        break;
      }
      case LinkCommandCode::link_recheck:
        break;
    }
  }
  build_link_info(pl);
}

void link_poll(ProgramLinkShared& link, const LinkContext& ctx) {
  std::lock_guard lock(link.mutex);
  link_poll_locked(link.link, ctx);
}

void link_command(ProgramLinkShared& link, LinkCommandCode code, const LinkContext& ctx) {
  std::lock_guard lock(link.mutex);
  link_command_locked(link.link, code, ctx);
}

void set_link_publish(ProgramLinkShared& link, PublishFn publish) {
  std::lock_guard lock(link.mutex);
  link.link.publish = std::move(publish);
}

std::vector<EndedSession> take_ended_sessions(ProgramLinkShared& link) {
  std::lock_guard lock(link.mutex);
  // The list is emptied under the same lock, so an ended session is given out once.
  return std::exchange(link.link.ended, {});
}

// Returns a copy of the last snapshot without a request, but waits for the lock while another call
// is talking to the extension.
status::LinkInfo link_info(ProgramLinkShared& link) {
  std::lock_guard lock(link.mutex);
  return link.link.info;
}

LinkResult<Inputs> controller_inputs(ProgramLink& pl) {
  return on_connection<Inputs>(pl, [](LinkConnection& c) { return request_inputs(c); });
}

LinkResult<Meters> controller_meters(ProgramLink& pl) {
  return on_connection<Meters>(pl, [](LinkConnection& c) { return request_meters(c); });
}

LinkResult<> controller_rename_track(ProgramLink& pl, std::uint32_t index, std::string_view expected_name,
                                     std::string_view new_name) {
  return on_connection<void>(
      pl, [&](LinkConnection& c) { return request_rename_track(c, index, expected_name, new_name); });
}

LinkResult<> controller_arm_tracks(ProgramLink& pl) {
  // The count is not passed on. If the second request fails the caller gets an error although the
  // tracks have been armed.
  auto armed = on_connection<std::uint32_t>(pl, [](LinkConnection& c) { return request_arm_tracks(c); });
  if (!armed) return link_fail(armed.error());
  // Session mode back off, so the extension does not treat transport starts as takes.
  return on_connection<void>(pl, [](LinkConnection& c) -> LinkResult<> {
    auto r = link_request(c, kCmdSessionModeOff, nullptr, kShortLimit);
    if (!r) return link_fail(r.error());
    return {};
  });
}

// Sends the end request alone: the stop, the notice and the entry in the ended list belong to
// command_session_end.
LinkResult<> controller_end_session(ProgramLink& pl) {
  auto r = on_connection<Ended>(pl, [](LinkConnection& c) { return request_end_session(c); });
  if (!r) return link_fail(r.error());
  return {};
}

bool end_session_for_care(ProgramLink& pl) { return controller_end_session(pl).has_value(); }

bool LinkSource::link_is_connected() {
  std::lock_guard lock(link_->mutex);
  return link_->link.connection.has_value();
}

LinkResult<std::vector<InputTrack>> LinkSource::link_inputs() {
  std::lock_guard lock(link_->mutex);
  auto in = controller_inputs(link_->link);
  if (!in) return link_fail(in.error());
  std::vector<InputTrack> out;
  // The rows keep the extension's index in i, which need not be their position in this shorter
  // list.
  for (auto& t : in->tracks)
    if (t.type == "Audio") out.push_back(std::move(t));
  return out;
}

LinkResult<Meters> LinkSource::link_meters() {
  std::lock_guard lock(link_->mutex);
  return controller_meters(link_->link);
}

LinkResult<> LinkSource::link_arm_tracks() {
  std::lock_guard lock(link_->mutex);
  return controller_arm_tracks(link_->link);
}

LinkResult<> LinkSource::link_rename_track(std::uint32_t i, std::string_view expect, std::string_view name) {
  std::lock_guard lock(link_->mutex);
  return controller_rename_track(link_->link, i, expect, name);
}

// Answers from the last snapshot, so it is as fresh as the last poll or command. A session that
// still lacks inputs is not live, and the second value tells whether a take is open.
LinkBusy LinkSource::link_session_busy() {
  std::lock_guard lock(link_->mutex);
  const auto& info = link_->link.info;
  bool live = (info.phase == "recording" || info.phase == "ready") && info.driving;
  return {live, info.recording};
}

// Each run of other bytes becomes one space, and none is put in front: " The  Band! " gives "The
// Band". It works byte by byte, so a letter outside ASCII becomes a single space however many
// bytes it has.
std::string sanitize_band_label(std::string_view band) {
  std::string out;
  for (char ch : band) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      out.push_back(ch);
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  auto trim = [](std::string& s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    s.erase(0, i);
  };
  trim(out);
  if (out.size() > 40) out.resize(40);
  // Cutting at 40 can leave a space at the end, so the label is trimmed again.
  trim(out);
  return out.empty() ? std::string("practice") : out;
}

// A tail of " ~" and exactly ten characters is taken off first. What remains must be a date of ten
// characters, a space and at least one character more, hence the minimum of 12. Digits and dashes
// are checked by position, not against a calendar.
std::optional<std::string> session_date_of(std::string_view name) {
  if (auto pos = name.rfind(" ~"); pos != std::string_view::npos && name.size() - pos - 2 == 10)
    name = name.substr(0, pos);
  if (name.size() < 12 || name.find('\n') != std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < 11; ++i) {
    char c = name[i];
    bool ok = (i == 4 || i == 7) ? c == '-' : i == 10 ? c == ' ' : (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  return std::string(name.substr(0, 10));
}

// The minor number counts only when the major ones are equal, so 1.9 is older than 2.4. A version
// that cannot be parsed is never older.
bool version_older_than(std::string_view version, std::uint32_t major, std::uint32_t minor) {
  auto v = parse_major_minor(version);
  return v && (v->first < major || (v->first == major && v->second < minor));
}

// Fills a new snapshot and puts it in place at the end, so no field is left over from the last
// one. It also moves the guide state and the counter, so calling it is more than a read.
void build_link_info(ProgramLink& pl) {
  status::LinkInfo info;
  if (pl.notice) info.notice = pl.notice;
  if (pl.trouble_detail) info.trouble = status::LinkTrouble{pl.trouble_kind, *pl.trouble_detail};
  info.restart_pending = bitwig_restart_pending(pl);
  if (!pl.connection) {
    info.connected = false;
    info.phase = "none";
    if (pl.last_error) {
      info.why = std::string(link_error_kind(*pl.last_error));
      info.detail = link_error_text(*pl.last_error);
    }
  } else {
    const Status& s = pl.status;
    info.connected = true;
    if (!s.project.empty()) info.project = s.project;
    info.managed = s.managed;
    // This holds for a managed project even while the drive is idle; only a handback turns it off.
    info.driving = s.managed && !pl.hands_off;
    info.takes = s.takes;
    // Recording stands for an open take, not for a running transport.
    info.recording = s.take_active;
    info.tracks = pl.tracks;
    info.armed = pl.armed;
    info.old_link = pl.old_link;
    info.default_tracks = pl.default_tracks;
    if (pl.drive == LinkDrive::driving) info.rename_to = pl.rename_to;
    switch (pl.drive) {
      case LinkDrive::ended:
        info.phase = "ended";
        break;
      case LinkDrive::driving:
        // The tests have the same order as in link_poll_locked, so the phase shown fits what the
        // next poll will do.
        if (!s.managed || pl.hands_off) {
          info.phase = "hands_off";
        } else if (pl.tracks == 0 || !pl.missing_inputs.empty()) {
          info.phase = "needs_inputs";
          info.missing_inputs = pl.missing_inputs;
        } else {
          info.phase = s.take_active ? "recording" : "ready";
        }
        break;
      case LinkDrive::idle:
        if (s.managed) {
          info.phase = pl.hands_off ? "handed_back" : "open";
        } else {
          // A project whose name starts with "Untitled" counts as no project, so only a named
          // foreign one shows as hands_off.
          info.phase = (s.project.empty() || s.project.starts_with("Untitled")) ? "none" : "hands_off";
        }
        break;
    }
  }
  // The guide is chosen from the phase, the takes and the error kind, so those must be filled in
  // by now.
  GuideKind kind = link_guide_kind(info, pl.ending);
  if (kind.kind < 0) {
    // The call is made for its effect on the state: it forgets the last kind, so the same step can
    // be announced again later.
    next_guide_line(pl.guide_state, kind, {}, pl.unix_now());
  } else {
    std::string text = status::link_guide_text(kind.kind, kind.arg, pl.take_key);
    // The next step is set on each build that has one, while the guide line below changes only
    // when there is something new to say.
    info.next_step = text;
    if (auto line = next_guide_line(pl.guide_state, kind, text, pl.unix_now())) {
      pl.counter += 1;
      pl.guide_line = std::move(*line);
      pl.guide_n = pl.counter;
    }
  }
  // The last line stays in the snapshot under its old number, also after its step has passed.
  if (pl.guide_line) info.guide = status::LinkGuide{pl.guide_n, *pl.guide_line};
  pl.info = std::move(info);
}

// The order is the priority: an old extension or a pending restart goes before the ending, and the
// ending before the phase. When the extension is old and a restart is pending too, the restart
// wins and the kind is 4, not 3.
GuideKind link_guide_kind(const status::LinkInfo& info, bool ending) {
  if (info.connected) {
    if (info.old_link || info.restart_pending) return {info.restart_pending ? 4 : 3, 0};
    if (ending) return {7, 0};
    if (info.phase == "needs_inputs") return info.default_tracks ? GuideKind{2, 0} : GuideKind{};
    if (info.phase == "ready") {
      if (info.default_tracks) return {2, 0};
      // The number of takes goes along as the argument, which lets the guide speak again after
      // each new take.
      if (info.takes >= 1) return {6, static_cast<std::int32_t>(info.takes)};
      return {5, 0};
    }
    if (info.phase == "ended") return {8, 0};
    return {};
  }
  if (info.restart_pending) return {4, 0};
  if (info.why == "no_reply") return {0, 0};
  if (info.why == "refused" || info.why == "protocol" || info.why == "io") return {1, 0};
  return {};
}

std::optional<std::string> next_guide_line(GuideState& g, GuideKind kind, std::string_view text, std::int64_t now) {
  if (kind.kind < 0) {
    g.last_kind = -1;
    return std::nullopt;
  }
  // The same kind is silent while it lasts, except kind 6, which speaks again when its argument
  // changes: 6 with 1 take and then 6 with 2 gives two lines.
  if (kind.kind == g.last_kind && (kind.kind != 6 || kind.arg == g.last_arg)) return std::nullopt;
  g.last_kind = kind.kind;
  g.last_arg = kind.arg;
  // The same text is held back for 59 seconds even if another kind came between. Said at 100, it
  // is silent at 159 and can come again at 160. The kind has already been noted above, so a line
  // held back is not given later while that kind lasts.
  if (g.last_text && *g.last_text == text && now - g.last_time <= 59) return std::nullopt;
  g.last_text = std::string(text);
  g.last_time = now;
  return std::string(text);
}

}  // namespace lk::proglink
