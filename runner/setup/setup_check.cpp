/*
 * Keeps the setup checklist's times, decides when a report is due and writes its JSON. A pass
 * first carries times into `memory.current`, then asks whether a report is due; the accepted list
 * is remembered last, because the next due check compares against it.
 */
#include "runner/setup/setup_check.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"

namespace lk::setup {
namespace {

bool same_but_time(const SetupCheckItem& a, const SetupCheckItem& b) {
  // A field added to `SetupCheckItem` must be added here too, or a change in it would keep the old
  // `at`.
  return a.id == b.id && a.program == b.program && a.state == b.state && a.reason == b.reason && a.fix == b.fix;
}

// now - since >= limit, without overflowing however far apart the two are.
bool passed(std::int64_t now, std::int64_t since, std::int64_t limit) {
  return static_cast<__int128>(now) - static_cast<__int128>(since) >= limit;
}

}  // namespace

std::string_view check_state_word(CheckState s) {
  switch (s) {
    case CheckState::Ok: return "ok";
    case CheckState::Problem: return "problem";
    case CheckState::Unknown: break;
  }
  return "unknown";
}

void carry_setup_check_times(SetupCheckMemory& memory, std::vector<SetupCheckItem> items, std::int64_t now) {
  for (auto& item : items) {
    // The search goes by content, not position, so a reordered item keeps its time; among equal
    // duplicates the first match gives it.
    auto earlier = std::find_if(memory.current.begin(), memory.current.end(),
                                [&](const SetupCheckItem& old) { return same_but_time(old, item); });
    item.at = earlier != memory.current.end() ? earlier->at : now;
  }
  memory.current = std::move(items);
}

bool setup_check_due(const SetupCheckMemory& memory, std::int64_t now) {
  if (!memory.sent) return true;
  // List order and `at` count here: an item that changed and changed back has a new `at`, so the
  // 60 s limit applies.
  const std::int64_t limit = memory.current == *memory.sent ? kSetupCheckRefreshSeconds : kSetupCheckChangeSeconds;
  return passed(now, memory.sent_at, limit);
}

void remember_setup_check(SetupCheckMemory& memory, std::int64_t now) {
  memory.sent = memory.current;
  memory.sent_at = now;
}

SetupCheckReport setup_check_report(const SetupCheckMemory& memory) { return SetupCheckReport{1, memory.current}; }

std::string serialize_setup_check_report(const SetupCheckReport& report) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : report.items) {
    nlohmann::json o = nlohmann::json::object();
    o["at"] = item.at;
    o["fix"] = item.fix;
    o["id"] = item.id;
    // Both branches are wrapped as JSON because a string and a null pointer share no common type.
    o["program"] = item.program ? nlohmann::json(*item.program) : nlohmann::json(nullptr);
    o["reason"] = item.reason;
    o["state"] = std::string(check_state_word(item.state));
    items.push_back(std::move(o));
  }
  nlohmann::json body = nlohmann::json::object();
  body["items"] = std::move(items);
  body["v"] = report.v;
  return lk::json::dump_compact(body);
}

}  // namespace lk::setup
