// The desktop app `lumaro`: the GTK window shell with the web view, the indicator tray and
// notifications, the computer's registry, launcher and network monitor, and the engine started on
// "engine-start"; run_app does the rest.
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/cast_machine/machine.h"
#include "lumaro/desktop/app_context.h"
#include "lumaro/desktop/app_run.h"
#include "lumaro/desktop/app_shell_window.h"
#include "lumaro/desktop/desktop_account.h"
#include "lumaro/desktop/engine_launch.h"
#include "lumaro/desktop/gtk_desktop_actions.h"
#include "lumaro/desktop/gtk_window_shell.h"
#include "lumaro/desktop/main_window.h"
#include "lumaro/desktop/web_view_dispatch.h"
#include "lumaro/platform/network_monitor_linux.h"
#include "lumaro/platform/registry_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/tray_linux.h"
#include "lumaro/platform/web_view.h"

namespace {

using namespace lumaro;
using namespace lumaro::desktop;

#ifdef LUMARO_DEVELOPMENT_BUILD
constexpr bool DEVELOPMENT = true;
#else
constexpr bool DEVELOPMENT = false;
#endif

std::optional<std::string> configured_test_folder() {
#ifdef LUMARO_APP_TEST_FOLDER
  return std::string(LUMARO_APP_TEST_FOLDER);
#else
  return std::nullopt;
#endif
}

// After the early checks: the computer's capture and encoders for the engine, then the window
// shell.
std::expected<std::unique_ptr<WindowShell>, std::string> gtk_window_shell(
    const AppContext& context, const std::shared_ptr<CommandServices>& services) {
  cast_machine::start_machine();
  if (auto toolkit = platform::init_web_view_toolkit(); !toolkit) return std::unexpected(toolkit.error().text());
  return std::make_unique<GtkWindowShell>(main_window_options(context, web_view_dispatch(services)),
                                          platform::make_linux_tray_shell("lumaro"));
}

// SIGTERM and SIGINT ask for the same orderly quit as the tray's "quit".
void quit_on_signals(const std::shared_ptr<DesktopApp>& app) {
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<Shell*>(data)->request_quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, app->shell.get());
  g_unix_signal_add(SIGINT, on_signal, app->shell.get());
}

}  // namespace

int main(int argc, char** argv) {
  auto registry = platform::registry::sim::file_registry(platform::sim::sim_root_path());
  static const auto notifier = platform::make_linux_notifier("KIVO");

  EngineSystem engine;
  engine.registry = registry;
  engine.network_monitor = platform::network::linux::make_linux_network_monitor;

  AppProgram program;
  program.args.assign(argv + 1, argv + argc);
  program.development = DEVELOPMENT;
  program.test_folder = configured_test_folder();
  program.build_context = [] { return std::make_shared<const AppContext>(build_app_context()); };
  program.build_window_shell = gtk_window_shell;
  program.system.registry = registry;
  program.system.seams.make_account = desktop::account::desktop_account;
  program.system.launcher = platform::elevated::linux_elevated_launcher();
  program.system.shell_window = [](WindowShell& windows) {
    return std::make_shared<AppShellWindow>(windows, *notifier, gtk_copy_text, gtk_open_target);
  };
  program.system.engine_start = [engine](const std::shared_ptr<DesktopApp>& app) {
    start_engine_thread(app->shell, app->account_start(), engine);
  };
  program.before_loop = [](const std::shared_ptr<DesktopApp>& app, WindowShell&) { quit_on_signals(app); };
  return run_app(std::move(program));
}
