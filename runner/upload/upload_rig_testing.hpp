// Test rig of the upload pipeline: a fake web service with the upload routes, a signed-in
// device client, a state database, a status hub, a stop signal and a context whose back-off
// draws 0 unless a test says otherwise. `LogCapture` collects the lines of the pipeline's
// loggers ("larkspire::upload" and the worker's "larkspire::daemon") and of
// "larkspire::native" while it lives.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/stop.hpp"
#include "runner/api/session.hpp"
#include "runner/state/state.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/retries.hpp"
#include "testing/fake_service.hpp"
#include "testing/fake_uploads.hpp"

namespace spdlog::sinks {
class sink;
}

namespace lk::upload::testing {

inline constexpr const char* kDeviceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

struct Rig {
  std::filesystem::path dir;
  lk::testing::FakeService service;
  lk::testing::FakeUploads uploads;
  lk::state::DeviceKey key;
  std::shared_ptr<api::DeviceClient> client;
  state::StateDb db;
  std::shared_ptr<status::StatusHub> hub;
  async::StopSignal stop = async::make_stop_signal();

  Rig();
  UploadContext context() const;
  // Writes `size` bytes of a repeatable pattern.
  std::filesystem::path make_file(const std::string& name, std::uint64_t size, unsigned seed = 1) const;
  // Requests to the upload routes (login requests left out), as "METHOD path".
  std::vector<std::string> upload_requests() const;
  std::optional<state::FileRow> row(const std::string& key) const;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;  // "level target: message"
  bool contains(const std::string& text) const;
  std::size_t count(const std::string& text) const;

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace lk::upload::testing
