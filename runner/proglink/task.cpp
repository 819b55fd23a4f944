/*
 * Runs the link's periodic pass as a coroutine: check the extension file, drain the hub's queues,
 * do the blocking step on another thread, publish what it returned, then wait. The coroutine never
 * holds a lock across a wait; the step takes the link's lock and then the care's on its own
 * thread. Input and output travel by value between the two, so the hub's records change after the
 * step has let go of both locks, apart from those sent through the publish callback.
 */
#include "runner/proglink/task.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "common/async/blocking.hpp"
#include "common/log/log.hpp"
#include "runner/upload/after_upload.hpp"

namespace lk::proglink {
namespace {

spdlog::logger& proglink_log() { return log::logger(kProglinkTarget); }

void log_install_outcome(const InstallOutcome& o) {
  if (o.kind == InstallOutcome::Kind::Failed) {
    proglink_log().warn("program link not installed: {}", o.reason);
  } else {
    proglink_log().info("program link file: {}", install_outcome_text(o));
  }
}

// Collects what the step needs from the hub beforehand, so the step itself need not ask it: an
// unknown band becomes an empty name, and take_key stays as constructed when the snapshot has
// none.
LinkContext link_context(status::StatusHub& hub, const std::function<std::string()>& today) {
  LinkContext ctx;
  ctx.today = today ? today() : upload::today_utc_date();
  ctx.band = hub.get_band_name().value_or("");
  if (auto key = hub.get_snapshot().take_key) ctx.take_key = key->key;
  return ctx;
}

}  // namespace

LinkStepOutput link_care_step(ProgramLinkShared& link, LinkCareShared* care, LinkStepInput in) {
  // Held until the step returns, including any request to the extension, so other users of the
  // link wait that long.
  std::lock_guard link_lock(link.mutex);
  ProgramLink& pl = link.link;
  if (in.commands.empty()) {
    link_poll_locked(pl, in.ctx);
  } else {
    for (LinkCommandCode code : in.commands) link_command_locked(pl, code, in.ctx);
  }
  LinkStepOutput out;
  out.info = pl.info;
  if (!care || !care->care) return out;  // requests dropped; ended sessions stay

  std::lock_guard care_lock(care->mutex);
  LinkCare& c = *care->care;
  c.care_folders(in.folders);
  // The exchange empties the controller's list before the loop, so no session is handed over
  // twice. A session without a date gets today's, for example "2024-05-01".
  for (const EndedSession& s : std::exchange(pl.ended, {}))
    c.care_ended_session(s.project, s.date.empty() ? in.ctx.today : s.date, in.ctx.band, in.now);
  LinkCareInput tick;
  tick.today = in.ctx.today;
  tick.band = in.ctx.band;
  tick.connected = pl.connection.has_value();
  // The status may still name a project after the connection is gone, so it is passed on only
  // while connected.
  if (tick.connected && !pl.status.project.empty()) tick.project = pl.status.project;
  tick.now = in.now < 0 ? 0 : in.now;
  // The project name is ignored: the request ends whatever session the link has open. The
  // reference to pl is valid only during this step, under the link's lock.
  auto open_export = [&pl](std::string_view) { return end_session_for_care(pl); };
  out.bitwig = c.care_tick(tick, std::move(in.requests), open_export);
  return out;
}

asio::awaitable<void> run_program_link_task(LinkTaskInputs in) {
  auto hub = in.hub;
  auto link = in.link;
  auto care = in.care;
  const UnixSecondsFn unix_now = in.unix_now ? in.unix_now : link->link.unix_now;
  const LinkInstaller install = in.install ? in.install : LinkInstaller(ensure_link_extension);
  {
    // The callback holds its own reference to the hub, so the hub lives as long as the controller
    // can publish.
    auto publish = [hub](const status::LinkInfo& info) { hub->set_program_link(info); };
    set_link_publish(*link, std::move(publish));
  }
  // Lives across passes; the installer sets it after a check and is called in undetected passes
  // too, so that it can clear it for the next detection.
  bool checked = false;

  for (;;) {
    const bool detected = hub->is_program_detected("bitwig");

    // The extension check; a new or replaced file needs Bitwig to restart, until the extension
    // of that file connects. A file now in other hands (a link, read-only, a newer version)
    // is no longer ours to ask a restart for.
    auto check = [&checked, detected, &in, &install, link]() {
      // The reference captures hold because the coroutine awaits the pool job, or calls the lambda
      // directly, before these locals go away.
      auto outcome = install(checked, detected, in.home);
      if (!outcome) return;
      log_install_outcome(*outcome);
      const auto kind = outcome->kind;
      if (kind != InstallOutcome::Kind::Installed && kind != InstallOutcome::Kind::Updated &&
          kind != InstallOutcome::Kind::Kept)
        return;
      std::lock_guard lock(link->mutex);
      if (kind == InstallOutcome::Kind::Kept) drop_bitwig_restart(link->link);
      else ask_bitwig_restart(link->link, carried_link_extension_version());
      build_link_info(link->link);
    };
    if (detected && !checked) {
      auto checked_out = co_await async::run_blocking(std::move(check));
      if (!checked_out) proglink_log().warn("program link not installed: {}", checked_out.error().to_string());
    } else {
      check();  // only clears or keeps the flag: no file work
    }

    if (!detected) {
      hub->set_program_link(std::nullopt);
      (void)hub->take_link_commands();
      hub->set_bitwig(std::nullopt);
      (void)hub->take_bitwig_requests();
    } else {
      LinkStepInput step;
      // The conversion goes through the raw byte, so both enums must give the same command the
      // same value.
      for (status::LinkCommand c : hub->take_link_commands())
        step.commands.push_back(static_cast<LinkCommandCode>(static_cast<std::uint8_t>(c)));
      step.requests = hub->take_bitwig_requests();
      step.folders = hub->bitwig_project_folders();
      step.ctx = link_context(*hub, in.today);
      step.now = unix_now();
      // The shared handles are copied, so the link and the care outlive the step's thread; mutable
      // lets the step input be moved out.
      auto work = [link, care, step = std::move(step)]() mutable {
        return link_care_step(*link, care.get(), std::move(step));
      };
      auto out = co_await async::run_blocking_dedicated(std::move(work));
      if (out) {
        hub->set_program_link(std::move(out->info));
        if (out->bitwig) hub->set_bitwig(std::move(*out->bitwig));
      } else {
        proglink_log().warn("program link step failed: {}", out.error().to_string());
      }
    }

    // The wait comes last, so the first pass runs at once and a stop raised during a pass is
    // noticed here, after that pass has published.
    const auto end = co_await async::wait_stop_wake_or_timer(in.stop, in.wake, *in.clock, kLinkTaskPeriod);
    if (end == async::WakeEnd::Stopped) co_return;
  }
}

}  // namespace lk::proglink
