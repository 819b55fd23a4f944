// Test helper: what a hub event receiver holds right now, as events or as JSON lines.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "runner/status/event.hpp"
#include "common/async/broadcast.hpp"

namespace lk::status::testing {

// Every event already sent to `rx`, oldest first; stops at a lag or the end.
inline std::vector<Event> drain_events(async::BroadcastReceiver<Event>& rx) {
  std::vector<Event> out;
  while (auto r = rx.try_recv()) {
    if (r->kind != async::BroadcastRecv<Event>::Kind::Value) break;
    out.push_back(*r->value);
  }
  return out;
}

// The same as the compact JSON lines clients receive.
inline std::vector<std::string> drain_event_lines(async::BroadcastReceiver<Event>& rx) {
  std::vector<std::string> out;
  for (const auto& e : drain_events(rx)) out.push_back(lk::json::dump_compact(serialize_event(e)));
  return out;
}

}  // namespace lk::status::testing
