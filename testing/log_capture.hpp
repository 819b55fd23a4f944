// Capturing what named loggers write, for tests.
//
// While a `LoggerCapture` lives, each of its targets' process-wide loggers (common/log) logs at
// debug level and also writes to the capture, which keeps every line as
// "<level> <target>: <message>"; afterwards the loggers are back at info level without it.
//
// Thread-safety: lines may arrive from any thread; `lines` may be called meanwhile.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.hpp"

namespace lk::testing {

class LoggerCapture {
 public:
  explicit LoggerCapture(std::initializer_list<std::string_view> targets)
      : targets_(targets.begin(), targets.end()), sink_(std::make_shared<Sink>()) {
    for (const auto& target : targets_) {
      auto& log = lk::log::logger(target);
      log.set_level(spdlog::level::debug);
      log.sinks().push_back(sink_);
    }
  }
  ~LoggerCapture() {
    for (const auto& target : targets_) {
      auto& log = lk::log::logger(target);
      std::erase(log.sinks(), sink_);
      log.set_level(spdlog::level::info);
    }
  }
  LoggerCapture(const LoggerCapture&) = delete;
  LoggerCapture& operator=(const LoggerCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() const {
      std::lock_guard lock(lines_mu_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& m) override {
      const auto level = spdlog::level::to_string_view(m.level);
      std::lock_guard lock(lines_mu_);
      lines_.push_back(std::string(level.data(), level.size()) + " " +
                       std::string(m.logger_name.data(), m.logger_name.size()) + ": " +
                       std::string(m.payload.data(), m.payload.size()));
    }
    void flush_() override {}

   private:
    mutable std::mutex lines_mu_;
    std::vector<std::string> lines_;
  };

  std::vector<std::string> targets_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace lk::testing
