// The view builder: the runner's latest snapshot (none while the window has no connection to the
// runner) and the window's own inputs in, one complete `ViewModel` out.
//
// `build_view` chooses one screen by ordered tests on the snapshot (offline, connected, error,
// paused, pairing, revoked, pair_refused, pair_form, detected, the upload phases, waiting,
// confirm, else the idle family), fills it, and runs the common tail for every screen but
// "offline" and "connected". It performs no I/O, reads no clock (the time is `inputs.now`),
// keeps no state between calls and never fails: missing records fall back to stated defaults
// and unknown words to neutral screens.
//
// Pure function; thread-safe.
#pragma once

#include <optional>

#include "gui/client/records.hpp"
#include "gui/view/inputs.hpp"
#include "gui/view/view_model.hpp"

namespace lk::gui {

ViewModel build_view(const Snapshot* snapshot, const ViewInputs& inputs);
inline ViewModel build_view(const std::optional<Snapshot>& snapshot, const ViewInputs& inputs) {
  return build_view(snapshot ? &*snapshot : nullptr, inputs);
}

}  // namespace lk::gui
