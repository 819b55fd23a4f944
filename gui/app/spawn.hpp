// Starting a task of the window program on its async runtime, not waited for: the task runs on
// `app.executor` until it ends by itself; what it finds out it reports through the page or the
// shared state, never to the caller.
//
// Thread-safety: may be called from any thread while the runtime runs.
#pragma once

#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "gui/app/shared.hpp"

namespace lk::gui {

inline void spawn(App& app, asio::awaitable<void> task) {
  asio::co_spawn(app.executor, std::move(task), asio::detached);
}

}  // namespace lk::gui
