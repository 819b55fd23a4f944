// Stand-ins for the soundcheck's tests: a scripted program link and a scripted capture.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "runner/proglink/controller.hpp"
#include "runner/soundcheck/capture.hpp"

namespace lk::soundcheck::testing {

// A program link whose answers the test sets; every call is counted. Thread-safe.
class FakeLink final : public proglink::LinkSource {
 public:
  // An empty list or default meters is a successful answer with nothing in it, while an empty
  // optional makes the call fail. Tests use the two to tell "no tracks" from "no link".
  struct Script {
    bool connected = true;
    proglink::LinkBusy busy;
    std::optional<std::vector<proglink::InputTrack>> inputs = std::vector<proglink::InputTrack>{};  // none: fails
    std::optional<proglink::Meters> meters = proglink::Meters{};                                  // none: fails
    bool rename_ok = true;
  };
  // Holds what tests check afterwards: input queries, arms and renames. Connection, meter and busy
  // queries are answered without being recorded.
  struct Calls {
    int inputs = 0;
    int arms = 0;
    std::vector<std::tuple<std::uint32_t, std::string, std::string>> renames;
  };

  // Replaces the whole script but leaves the recorded calls as they are.
  void set(const Script& s) {
    std::lock_guard lock(mu_);
    script_ = s;
  }
  // `f` runs with the mutex held, so it must not call back into this link: the mutex is not
  // recursive and the call would block for good.
  template <class F>
  void edit(F f) {
    std::lock_guard lock(mu_);
    f(script_);
  }
  // Returns a copy, so the caller can inspect it while other threads go on using the link.
  Calls calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool link_is_connected() override {
    std::lock_guard lock(mu_);
    return script_.connected;
  }
  proglink::LinkResult<std::vector<proglink::InputTrack>> link_inputs() override {
    std::lock_guard lock(mu_);
    // Counted before the script is consulted, so failed queries count as attempts too.
    ++calls_.inputs;
    if (!script_.inputs) return std::unexpected(proglink::LinkError::no_reply());
    return *script_.inputs;
  }
  proglink::LinkResult<proglink::Meters> link_meters() override {
    std::lock_guard lock(mu_);
    if (!script_.meters) return std::unexpected(proglink::LinkError::no_reply());
    return *script_.meters;
  }
  proglink::LinkResult<> link_arm_tracks() override {
    std::lock_guard lock(mu_);
    ++calls_.arms;
    return {};
  }
  proglink::LinkResult<> link_rename_track(std::uint32_t i, std::string_view expect, std::string_view name) override {
    std::lock_guard lock(mu_);
    // The views are copied into strings because their text may be gone once the call returns. A
    // refused rename is recorded as well.
    calls_.renames.emplace_back(i, std::string(expect), std::string(name));
    if (!script_.rename_ok) return std::unexpected(proglink::LinkError::refused("no_track", "gone"));
    return {};
  }
  proglink::LinkBusy link_session_busy() override {
    std::lock_guard lock(mu_);
    return script_.busy;
  }

 private:
  mutable std::mutex mu_;
  Script script_;
  Calls calls_;
};

inline std::vector<proglink::InputTrack> audio_tracks(const std::vector<std::pair<std::uint32_t, std::string>>& t) {
  std::vector<proglink::InputTrack> out;
  for (const auto& [i, name] : t) out.push_back({i, name, "Audio", true, false});
  return out;
}

// A capture whose blocks the test queues.
class FakeLevels final : public LevelSource {
 public:
  explicit FakeLevels(CaptureNode node) : node_(std::move(node)) {}
  const CaptureNode& capture_node() const override { return node_; }
  std::vector<ReadingBlock> drain_readings() override {
    std::lock_guard lock(mu_);
    // Leaves an empty queue behind, so each block is delivered once. An empty result does not mean
    // that the capture has ended.
    return std::exchange(blocks_, {});
  }
  bool capture_ended() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }
  void push(ReadingBlock b) {
    std::lock_guard lock(mu_);
    blocks_.push_back(std::move(b));
  }
  // Sets only the flag; blocks already queued can still be drained.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }

 private:
  CaptureNode node_;
  mutable std::mutex mu_;
  std::vector<ReadingBlock> blocks_;
  bool ended_ = false;
};

}  // namespace lk::soundcheck::testing
