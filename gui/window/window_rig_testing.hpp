// Test rig for the real window in the test's own process (under Xvfb): the shared state, the
// window shell attached to it, the async runtime on two threads, and the runner connection on
// the default pipe, whose snapshots refresh the window.
//
// `stop` (the fixture's TearDown) ends the connection task by dropping every sender of the
// request channel, then lets the runtime finish and joins its threads, so no task outlives the
// test.
//
// Test helper; used by the test's (UI) thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/platform/pipe_name.hpp"
#include "gui/app/refresh.hpp"
#include "gui/client/connection.hpp"
#include "gui/window/window.hpp"

namespace lk::gui::testing_rig {

struct WindowRig {
  // Attaches the shell and starts the runtime's threads.
  void start_runtime() {
    shell.attach(app);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  // Snapshots refresh the window from now on; the connection starts on the default pipe.
  void connect_runner() {
    cell->set(AppHandle{sh.snapshot, [this] { refresh(app); }});
    asio::co_spawn(ctx, run_pipe_client(platform::default_pipe_name(), client_identifier(), std::move(channel.second),
                                        cell, app.clock),
                   asio::detached);
  }
  void stop() {
    auto dead = async::mpsc_channel<RequestEnvelope>();
    sh.request_sender = dead.first;
    channel.first = dead.first;
    guard.reset();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  std::pair<RequestSender, RequestReceiver> channel = async::mpsc_channel<RequestEnvelope>();
  Shared sh{channel.first};
  WindowShell shell;
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ctx.get_executor()};
  std::atomic<std::int64_t> fixed_now{0};  // the wall clock's Unix seconds when not 0
  App app{sh, shell, ctx.get_executor(), async::system_clock(),
          [this] { return fixed_now.load() != 0 ? fixed_now.load() : system_unix_now(); }, {}};
  std::shared_ptr<AppHandleCell> cell = std::make_shared<AppHandleCell>();
  std::vector<std::thread> threads;
};

}  // namespace lk::gui::testing_rig
