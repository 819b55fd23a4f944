// The page command `update_now`: the window program's own update, one of three ways.
//
// - A package manager named in the runner's `update` record: the package-manager job runs
//   (on Linux the stub, see self_update.hpp), even when a system update unit is known too.
// - Otherwise, with no system update unit known: the request goes to the runner through
//   `call`; its failure sentence rejects the command, and `update_state` is left alone.
// - Otherwise: `service_update` of the known unit.
// The two window-side ways set `update_state` to `Running` (a call while it is `Running`
// starts nothing and resolves with null), refresh, and run the job on its own thread; its
// outcome (`Done` or `Failed`, its version into `installed_version`) replaces `Running` and
// refreshes. A job that ends with an exception counts as one that did not complete: `Failed`
// with "The update stopped before it finished." (package manager) or the service way's
// "could not be installed" sentence, without detail.
//
// Thread-safety: runs on the runtime; `update_state` is tested and set under its lock.
#pragma once

#include <asio/awaitable.hpp>

#include "gui/app/commands.hpp"
#include "gui/app/shared.hpp"

namespace lk::gui {

asio::awaitable<void> update_now(App* app, ReplyFn reply);

}  // namespace lk::gui
