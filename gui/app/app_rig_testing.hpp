// Test rig for the window's shell without a display: a recording `Shell`, the shared state, an
// io_context on real threads and, when asked, the runner connection on a fake runner's socket.
//
// The rig ends the connection task by dropping the shared state's request sender (swapped for
// one of a dead channel) and then joins its threads, so no task outlives the test.
//
// Test helper; the recording shell is thread-safe, the rest is used by the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "gui/app/commands.hpp"
#include "gui/app/refresh.hpp"
#include "gui/app/shared.hpp"
#include "gui/client/connection.hpp"
#include "gui/client/message.hpp"

namespace lk::gui::testing_rig {

// What a page command answers: "null" on success, or the sentence it was refused with.
inline InvokeResult ok_null() { return std::string("null"); }
inline InvokeResult rejected(std::string_view s) { return std::unexpected(std::string(s)); }

struct Recorded {
  std::string what;     // an event name, "show" or "tray"
  std::string payload;  // the event's payload JSON
};

class RecordingShell final : public Shell {
 public:
  void emit(std::string_view event, std::string payload_json) override { add({std::string(event), payload_json}); }
  void show_main_window() override { add({"show", ""}); }
  void update_tray(const TrayView& tray) override { add({"tray", tray.tint}); }
  // The folder dialog: records "dialog" with its title, then gives the next scripted answer;
  // with none scripted it stays open until `answer_dialog`.
  void pick_folder(FolderDialogSpec spec, std::function<void(FolderAnswer)> done) override {
    std::optional<FolderAnswer> answer;
    {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(spec);
      if (!folder_answers_.empty()) {
        answer = std::move(folder_answers_.front());
        folder_answers_.erase(folder_answers_.begin());
      } else {
        open_dialog_ = std::move(done);
      }
    }
    add({"dialog", spec.title});
    if (answer) done(std::move(*answer));
  }
  void script_folder(FolderAnswer a) {
    std::lock_guard lock(mutex_);
    folder_answers_.push_back(std::move(a));
  }
  // Answers the dialog left open; false when none is.
  bool answer_dialog(FolderAnswer a) {
    std::function<void(FolderAnswer)> done;
    {
      std::lock_guard lock(mutex_);
      done = std::exchange(open_dialog_, nullptr);
    }
    if (!done) return false;
    done(std::move(a));
    return true;
  }
  std::vector<FolderDialogSpec> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }

  std::vector<Recorded> all() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::vector<std::string> payloads(std::string_view what) const {
    std::vector<std::string> out;
    for (const Recorded& r : all())
      if (r.what == what) out.push_back(r.payload);
    return out;
  }
  std::size_t count(std::string_view what) const { return payloads(what).size(); }
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }
  // Waits (real time) until `n` records of `what` arrived.
  bool wait_for(std::string_view what, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t c = 0;
      for (const Recorded& r : items_) c += r.what == what;
      return c >= n;
    });
  }

 private:
  void add(Recorded r) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(r));
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Recorded> items_;
  std::vector<FolderAnswer> folder_answers_;
  std::vector<FolderDialogSpec> dialogs_;
  std::function<void(FolderAnswer)> open_dialog_;
};

// A snapshot from the fields of a snapshot line (without "t").
inline Snapshot snapshot_of(const std::string& object_json) {
  std::string line = object_json;
  line.insert(1, R"("t":"snapshot")" + std::string(object_json == "{}" ? "" : ","));
  auto m = read_message(line);
  if (!m || !std::holds_alternative<msg::SnapshotLine>(*m)) throw std::runtime_error("bad snapshot: " + object_json);
  return std::get<msg::SnapshotLine>(*m).snapshot;
}

// Request lines from `skip` on, each without its "id" (compact JSON, keys sorted).
inline std::vector<std::string> lines_without_ids(const std::vector<std::string>& lines, std::size_t skip) {
  std::vector<std::string> out;
  for (std::size_t i = skip; i < lines.size(); ++i) {
    nlohmann::json j = nlohmann::json::parse(lines[i]);
    j.erase("id");
    out.push_back(j.dump());
  }
  return out;
}

class AppRig {
 public:
  explicit AppRig(async::Clock& clock, int threads = 2)
      : channel_(async::mpsc_channel<RequestEnvelope>()),
        sh(channel_.first),
        app{sh, shell, ctx.get_executor(), clock, [this] { return now.load(); }, {}} {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx.run(); });
  }
  ~AppRig() {
    // Drop every sender of the request channel so the connection task (if any) returns.
    auto dead = async::mpsc_channel<RequestEnvelope>();
    sh.request_sender = dead.first;
    channel_.first = dead.first;
    receiver_.reset();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  // The request channel's receiving end, for tests that answer requests themselves.
  RequestReceiver& requests() {
    if (!receiver_) receiver_.emplace(std::move(channel_.second));
    return *receiver_;
  }

  // Starts the runner connection on the socket at `path`, its snapshots refreshing this app.
  void connect(const std::filesystem::path& path) {
    cell_->set(AppHandle{sh.snapshot, [this] { refresh(app); }});
    asio::co_spawn(ctx, run_pipe_client(path, client_identifier(), std::move(channel_.second), cell_, app.clock),
                   asio::detached);
  }

  // Runs the command as the bridge would and waits for its reply.
  InvokeResult invoke(const std::string& command, std::optional<std::string> args_json = std::string("{}")) {
    Invoke inv{command, std::nullopt};
    if (args_json) inv.args = *json::parse_strict(*args_json);
    auto promise = std::make_shared<std::promise<InvokeResult>>();
    auto future = promise->get_future();
    handle_invoke(app, std::move(inv), [promise](InvokeResult r) { promise->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
      return std::unexpected(std::string("<no reply>"));
    return future.get();
  }

  std::atomic<std::int64_t> now{1'700'000'000};
  asio::io_context ctx;

 private:
  std::pair<RequestSender, RequestReceiver> channel_;
  std::optional<RequestReceiver> receiver_;
  std::shared_ptr<AppHandleCell> cell_ = std::make_shared<AppHandleCell>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{ctx.get_executor()};
  std::vector<std::thread> threads_;

 public:
  RecordingShell shell;
  Shared sh;
  App app;
};

}  // namespace lk::gui::testing_rig
