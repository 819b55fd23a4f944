// larkspire-runner: the window program's entry, its start-up and its set-up hook.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtk/gtk.h>

#include "common/platform/pipe_name.hpp"
#include "gui/app/error_line.hpp"
#include "gui/app/instance.hpp"
#include "gui/app/refresh.hpp"
#include "gui/app/relaunch.hpp"
#include "gui/app/runner_start.hpp"
#include "gui/app/start.hpp"
#include "gui/app/tray_menu.hpp"
#include "gui/app/ui_state.hpp"
#include "gui/client/connection.hpp"
#include "gui/window/tray.hpp"
#include "gui/window/window.hpp"

namespace lk::gui {
namespace {

struct SetupInputs {
  std::shared_ptr<AppHandleCell> cell;
  std::filesystem::path pipe;
  std::string client_id;
  std::optional<RequestReceiver> requests;
  bool background = false;
  bool hidden = false;
};

// Runs once on the UI thread once the window exists (hidden).
void setup_app(App& app, WindowShell& shell, SetupInputs& in) {
  Shared& sh = app.sh;
  // 1. The tray icon; without one the window is the program's only way in.
  if (auto tray = create_tray(app)) {
    shell.set_tray(std::move(*tray));
    sh.has_tray.store(true);
  } else {
    error_line("no tray icon (" + tray.error() + "); closing the window will quit it");
  }
  // 2. --hidden only counts with a tray (the window is created hidden).
  if (in.hidden && sh.has_tray.load()) gtk_widget_hide(shell.window());
  // 3. From now on snapshots reach the view.
  in.cell->set(AppHandle{sh.snapshot, [&app] { refresh(app); }});
  // 4. Without a tray the window is always shown.
  if (in.background && sh.has_tray.load()) {
    asio::co_spawn(app.executor, show_if_not_connected(&app), asio::detached);
  } else {
    shell.show_main_window();
  }
  // 5. The self-watch of the program file, with its identity as it is now.
  if (auto own = own_exe_path()) start_self_watch(app, *own);
  // 6. The first view (no snapshot yet): "starting" until the automatic start has been tried.
  expect_auto_start(sh);
  refresh(app);
  // 7. The runner connection.
  asio::co_spawn(app.executor,
                 run_pipe_client(in.pipe, in.client_id, std::move(*in.requests), in.cell, app.clock), asio::detached);
  // 8. The runner is started when no status arrives 1.5 s from now.
  asio::co_spawn(app.executor, auto_start_runner(&app, runner_starter(app)), asio::detached);
  // 9. A refresh every 30 s.
  asio::co_spawn(app.executor, periodic_refresh(app), asio::detached);
}

[[noreturn]] void run_window(std::span<const std::string_view> args) {
  // 1. Whether this start is a relaunch; the variable is not passed on.
  const bool restarted = std::getenv("LARKSPIRE_RESTARTED") != nullptr;
  ::unsetenv("LARKSPIRE_RESTARTED");
  // 2.-6.
  SetupInputs in;
  in.cell = std::make_shared<AppHandleCell>();
  in.pipe = platform::default_pipe_name();
  in.client_id = client_identifier();
  auto [sender, receiver] = async::mpsc_channel<RequestEnvelope>();
  in.requests.emplace(std::move(receiver));
  in.background = has_argument(args, "--background");
  in.hidden = has_argument(args, "--hidden");
  // 7.
  const std::optional<std::filesystem::path> folder = window_state_dir();
  // 8. One window per user: a second start asks the first to show itself and ends.
  static std::optional<WindowInstance> instance;
  if (folder) {
    auto taken = take_window_instance(*folder);
    if (!taken) {
      error_line(taken.error().to_string());
    } else if (!*taken) {
      if (auto asked = ask_first_to_show(*folder); !asked) error_line(asked.error().to_string());
      end_program();
    } else {
      instance = std::move(**taken);
    }
  }
  // 10.-13.
  static Shared sh(std::move(sender));
  sh.home_dir = window_home_dir();
  sh.computer_name = default_computer_name("/proc/sys/kernel/hostname");
  if (folder) sh.ui_state_path = *folder / kUiStateFileName;
  sh.share_state.store(load_ui_state(sh.ui_state_path));
  sh.restarted.store(restarted);

  // 15. The window shell. Both parts of the window class are the program's name, so a desktop
  // finds the installed entry whichever part it compares.
  g_set_prgname(std::string(kWindowClass).c_str());
  gdk_set_program_class(std::string(kWindowClass).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    error_line("error while building the Larkspire window: cannot open the display");
    std::fflush(stdout);
    std::_Exit(1);
  }
  static asio::io_context runtime;
  static auto work = asio::make_work_guard(runtime);
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 0; i < threads; ++i) std::thread([] { runtime.run(); }).detach();

  static WindowShell shell;
  static App app{sh, shell, runtime.get_executor(), async::system_clock(), system_unix_now, {}};
  app.hooks.report_start_at_login = report_start_at_login_in_background;
  shell.attach(app);
  if (instance) instance->serve_show_requests([] { shell.show_main_window(); });
  // A relaunch hands the guard to its successor (relaunches run one at a time, so the guard is
  // only touched by one of them).
  static RelaunchSetup relaunch;
  relaunch.args.assign(args.begin(), args.end());
  relaunch.release_guard = [] {
    if (instance) instance->release();
  };
  relaunch.retake_guard = [folder] {
    if (!instance || !folder) return;
    auto taken = take_window_instance(*folder);
    if (taken && *taken) {
      instance = std::move(**taken);
      instance->serve_show_requests([] { shell.show_main_window(); });
    }
  };
  app.hooks.relaunch = [](const std::filesystem::path& program, bool restarted) {
    return relaunch_window(relaunch, program, restarted);
  };
  shell.load_page();
  // 16. The set-up hook, then the event loop for the life of the program.
  setup_app(app, shell, in);
  gtk_main();
  end_program();
}

}  // namespace
}  // namespace lk::gui

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (lk::gui::wants_version(args)) {
    const std::string line = lk::gui::version_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  lk::gui::run_window(args);
}
