#include "lumaro/desktop/app_setup.h"

#include "lumaro/base/thread.h"
#include "lumaro/desktop/app_tray.h"
#include "lumaro/desktop/main_window_control.h"

namespace lumaro::desktop {

std::expected<void, StartFailure> add_app_tray(const std::shared_ptr<Shell>& shell, platform::tray::TrayShell& tray) {
  auto built = build_tray_menu(tray, shell->tray_words(), [weak = std::weak_ptr(shell)](TrayAction action) {
    if (auto live = weak.lock()) live->on_tray_menu(action);
  });
  if (!built) return std::unexpected(StartFailure{"cannot add the tray icon: " + built.error().text()});
  shell->set_tray(std::make_shared<AppTrayHandle>(std::move(*built)));
  return {};
}

std::expected<void, StartFailure> add_main_window(WindowToolkit& windows, bool background) {
  if (auto made = create_main_window(windows, !background); !made) {
    return std::unexpected(StartFailure{"cannot create the window: " + made.error().text()});
  }
  return {};
}

void quit_thread(Shell& shell, const std::function<void(int code)>& exit, std::chrono::nanoseconds wait) {
  if (auto engine = shell.take_engine(wait)) engine->stop();
  exit(0);
}

std::function<void()> quit_request(std::weak_ptr<Shell> shell, WindowToolkit& windows,
                                   std::function<void(int code)> exit, std::chrono::nanoseconds wait) {
  return [shell = std::move(shell), &windows, exit = std::move(exit), wait] {
    const auto live = shell.lock();
    if (!live) {
      exit(0);
      return;
    }
    live->log("app: quit requested");
    hide_main_window(windows);
    auto thread = base::start_thread("quit", [live, exit, wait] { quit_thread(*live, exit, wait); });
    if (!thread) {
      exit(0);
      return;
    }
    thread->detach();
  };
}

void on_second_instance(const std::shared_ptr<Shell>& shell, WindowToolkit& windows,
                        const std::vector<std::string>& args, const std::function<void(int code)>& exit) {
  switch (second_start_action(args)) {
    case SecondStartAction::quit:
      if (shell) {
        shell->request_quit();
      } else {
        exit(0);
      }
      break;
    case SecondStartAction::background:
      break;
    case SecondStartAction::show:
      show_main_window(windows);
      break;
  }
}

}  // namespace lumaro::desktop
