/*
 * Sets up a complete upload pipeline against a fake service and captures what it logs. Contexts
 * made from one Rig share its client, database, hub and stop signal, so a second upload in a test
 * sees what the first one left. LogCapture hangs one in-memory sink on several loggers and
 * searches the lines it stored.
 */
#include "runner/upload/upload_rig_testing.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <random>

#include "common/log/log.hpp"
#include "runner/upload/upload_log.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload::testing {
namespace {

class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes the mutex that base_sink holds around sink_it_, and returns a copy, so a test can read
  // while other threads log.
  std::vector<std::string> lines() {
    std::lock_guard lock(this->mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with its mutex held, so locking it again here would deadlock. The line is
  // built from the raw message, whatever pattern is set.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                     std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace

Rig::Rig()
    : dir(lk::testing::make_temp_dir("upload")), uploads(service, dir / "server"), key(*lk::state::generate_device_key()) {
  // The service must know the public half of the very key the client is given below.
  service.register_device(kDeviceId, key.public_key());
  auto api = api::new_api_client(service.url());
  client = std::make_shared<api::DeviceClient>(std::move(*api), kDeviceId, key);
  db = *state::open_state_db(dir / "state.db");
  hub = status::new_status_hub(service.url());
}

UploadContext Rig::context() const {
  UploadContext ctx(stop.receiver);
  ctx.send = device_sender(client);
  ctx.db = db;
  ctx.hub = hub;
  // With a draw of 0 and a poll interval of 0, retries and the ingest wait run without real
  // delays.
  ctx.jitter = [](std::uint64_t) { return std::uint64_t{0}; };
  ctx.policy.ingest_poll = std::chrono::nanoseconds(0);
  return ctx;
}

// Fills 65536-byte blocks and cuts the last: 100000 bytes are written as 65536 and 34464. The same
// seed repeats the same bytes, so use another seed for different content. A size of 0 leaves an
// empty file.
std::filesystem::path Rig::make_file(const std::string& name, std::uint64_t size, unsigned seed) const {
  const auto path = dir / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(8192);
  std::uint64_t left = size;
  while (left > 0) {
    for (auto& w : block) w = rng();
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

std::vector<std::string> Rig::upload_requests() const {
  std::vector<std::string> out;
  for (const auto& r : service.requests())
    if (r.path.starts_with("/api/v1/uploads")) out.push_back(r.method + " " + r.path);
  return out;
}

// A failed lookup and an absent row both give nullopt.
std::optional<state::FileRow> Rig::row(const std::string& key) const {
  auto r = state::get_file_row(db, key);
  return r ? *r : std::nullopt;
}

namespace {

// The upload pipeline's loggers and the service's native-session logger, whose tests share
// this capture; reached by target through the process-wide log.
std::vector<spdlog::logger*> captured_loggers() {
  return {&upload_log(), &worker_log(), &log::logger("larkspire::native")};
}

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<MemorySink>()) {
  // The sink list has no lock of its own, so a capture should begin and end while no other thread
  // is logging.
  for (spdlog::logger* log : captured_loggers()) log->sinks().push_back(sink_);
}

// The loggers outlive the capture; without this they would keep the sink alive and go on filling
// it.
LogCapture::~LogCapture() {
  for (spdlog::logger* log : captured_loggers()) {
    auto& sinks = log->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
}

std::vector<std::string> LogCapture::lines() const { return static_cast<MemorySink&>(*sink_).lines(); }

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

// Counts lines, not occurrences: a text found twice in one line adds 1.
std::size_t LogCapture::count(const std::string& text) const {
  std::size_t n = 0;
  for (const auto& l : lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace lk::upload::testing
