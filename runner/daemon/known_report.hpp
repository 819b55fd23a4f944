// The known-sessions report: asks the web service which session fingerprints the band already
// has and whether this device has sent sessions before (POST /api/v1/sessions/known, body
// {"fingerprints": [...]}), and stores the answer in the detector's holders.
//
// Success: the "known" strings join `known`, `device_sent` takes the reply's flag (true only
// for the JSON value true), every fingerprint sent joins `asked`. HTTP 404: `device_sent`
// false, every fingerprint asked, no log line. Any other failure: DEBUG "could not ask the
// server about practices: {}" under "larkspire::native", no holder changed. `running` is
// cleared on every way out, cancellation included.
//
// Thread-safety: a task of its own beside the detector; each holder is locked for one update.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runner/daemon/native_detector.hpp"

namespace lk::api {
class DeviceClient;
}

namespace lk::json {
struct Value;
}

namespace lk::daemon {

asio::awaitable<void> report_native_sessions(std::vector<std::string> fingerprints,
                                             std::shared_ptr<api::DeviceClient> client, ReportHolders holders);

// The "known" strings and the "device_sent" flag of a reply.
struct KnownReply {
  std::vector<std::string> known;
  bool device_sent = false;
};
KnownReply read_known_reply(const json::Value& reply);

// A starter that spawns the report on `executor` with the client in use at that moment.
ReportStarter report_starter(asio::any_io_executor executor, std::function<std::shared_ptr<api::DeviceClient>()> client);

}  // namespace lk::daemon
