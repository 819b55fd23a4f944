/*
 * Sends a list of fingerprints to the server and folds the reply into holders shared with whoever
 * started the report. The starter picks the client and spawns the coroutine, which parses the
 * reply leniently and then updates one holder after another, each under its own lock. A guard
 * inside the coroutine resets the shared running flag when its frame goes away.
 */
#include "runner/daemon/known_report.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/async/task.hpp"
#include "common/json/json.hpp"
#include "runner/api/api_error.hpp"
#include "runner/api/async_api.hpp"
#include "runner/api/request.hpp"
#include "runner/daemon/daemon_log.hpp"

namespace lk::daemon {

namespace {

// Clears the running flag however the task ends.
struct RunningGuard {
  // May be null; then there is nothing to clear.
  std::shared_ptr<std::atomic<bool>> flag;
  ~RunningGuard() {
    if (flag) flag->store(false);
  }
};

void add_all(upload::KnownSessions& set, const std::vector<std::string>& items) {
  std::lock_guard lock(set.mu);
  set.fingerprints.insert(items.begin(), items.end());
}

void set_device_sent(DeviceSent& d, bool value) {
  std::lock_guard lock(d.mu);
  d.value = value;
}

}  // namespace

KnownReply read_known_reply(const json::Value& reply) {
  KnownReply out;
  // A reply of another shape yields the empty default, which the caller still treats as an answer:
  // nothing known, `device_sent` false.
  if (reply.kind != json::Value::Kind::Object) return out;
  if (const auto* known = reply.find("known"); known && known->kind == json::Value::Kind::Array) {
    // Items that are not strings are skipped one by one, so ["a", 3, "b"] gives "a" and "b".
    for (const auto& item : known->items)
      if (item.kind == json::Value::Kind::String) out.known.push_back(item.string);
  }
  if (const auto* sent = reply.find("device_sent"); sent && sent->kind == json::Value::Kind::Bool)
    out.device_sent = sent->boolean;
  return out;
}

asio::awaitable<void> report_native_sessions(std::vector<std::string> fingerprints,
                                             std::shared_ptr<api::DeviceClient> client, ReportHolders holders) {
  // Declared before the first suspension, so that destroying the suspended coroutine also clears
  // the flag.
  RunningGuard guard{holders.running};
  nlohmann::json body;
  body["fingerprints"] = fingerprints;
  const api::ApiRequest request = api::with_json_body(api::new_api_request("POST", "/api/v1/sessions/known"), body);
  auto reply = co_await api::call_json_api_async(*client, request);
  if (reply) {
    const KnownReply read = read_known_reply(*reply);
    add_all(*holders.known, read.known);
    set_device_sent(*holders.device_sent, read.device_sent);
    // Filled last: once these fingerprints show up in `asked`, the server's answer about them is
    // already in the other two holders.
    add_all(*holders.asked, fingerprints);
  } else if (const auto* status = reply.error().as<api::StatusError>(); status && status->code == 404) {
    set_device_sent(*holders.device_sent, false);
    add_all(*holders.asked, fingerprints);
  } else {
    native_log().debug("could not ask the server about practices: {}", api::fmt_api_error(reply.error()));
  }
}

ReportStarter report_starter(asio::any_io_executor executor, std::function<std::shared_ptr<api::DeviceClient>()> client) {
  return [executor, client = std::move(client)](std::vector<std::string> fingerprints, ReportHolders holders) {
    auto current = client ? client() : nullptr;
    // False means no task was started, so no guard exists to clear `holders.running`; that is left
    // to the caller.
    if (!current) return false;
    auto task = async::spawn(executor, report_native_sessions(std::move(fingerprints), std::move(current), std::move(holders)));
    (void)task;  // left to run by itself
    return true;
  };
}

}  // namespace lk::daemon
