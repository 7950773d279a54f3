#include "lumaro/desktop/app_setup.h"

#include "lumaro/desktop/app_tray.h"
#include "lumaro/desktop/main_window_control.h"

namespace lumaro::desktop {

std::expected<void, StartFailure> add_app_tray(const std::shared_ptr<Shell>& shell, platform::TrayShell& tray) {
  auto built = build_tray_menu(tray, shell->tray_words(), [weak = std::weak_ptr(shell)](TrayAction action) {
    if (auto live = weak.lock()) live->on_tray_menu(action);
  });
  if (!built) return std::unexpected(StartFailure{"cannot add the tray icon: " + built.error().text()});
  shell->set_tray(std::make_shared<AppTrayHandle>(std::move(*built)));
  return {};
}

std::expected<void, StartFailure> add_main_window(WindowShell& windows, bool background) {
  if (auto made = create_main_window(windows, !background); !made) {
    return std::unexpected(StartFailure{"cannot create the window: " + made.error().text()});
  }
  return {};
}

void quit_thread(Shell& shell, const std::function<void(int code)>& exit, std::chrono::nanoseconds wait) {
  if (auto engine = shell.take_engine(wait)) engine->stop();
  exit(0);
}

}  // namespace lumaro::desktop
