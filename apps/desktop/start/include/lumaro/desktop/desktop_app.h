// The desktop app's setup hook and the app it builds: folders, UI settings, usage analytics and
// crash reporting, the Shell, the account handle, the tray and the main window, then the demo
// state or the update check, the usage start and the thread "engine-start". The commands'
// services are filled in here, so the page's commands reach the UI settings, start at sign-in,
// update installation, repair and cable set-up.
//
// Threads: setup_app runs once on the window toolkit's main thread before its event loop handles
// an event. The DesktopApp lives until the process ends; its parts are reached from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/desktop/app_seams.h"
#include "lumaro/desktop/app_start.h"
#include "lumaro/desktop/commands.h"
#include "lumaro/desktop/setup_helper.h"
#include "lumaro/desktop/shell.h"
#include "lumaro/desktop/start_at_sign_in.h"
#include "lumaro/desktop/ui_settings.h"
#include "lumaro/desktop/update_install.h"
#include "lumaro/desktop/window_toolkit.h"
#include "lumaro/engine_platform/user_environment.h"
#include "lumaro/platform/elevated_start.h"
#include "lumaro/platform/registry.h"

namespace lumaro::desktop {

struct DesktopApp;

// What the setup takes from the computer; tests give fakes.
struct AppSystem {
  engine_platform::EnvLookup env;                         // empty: the process environment
  std::optional<std::filesystem::path> test_folder;       // a development build's data folder
  std::function<std::filesystem::path()> temp_folder;     // empty: the system's
  ExecutablePath executable;                              // empty: /proc/self/exe
  std::optional<std::filesystem::path> built_setup_helper;  // the build's helper, when none is beside the app
  // The setup helper's name for the app's folder; empty: its Windows path where the folder lies
  // on the simulated computer's drives, else its own path.
  HelperFolderName helper_folder_name;
  std::shared_ptr<platform::registry::Registry> registry;
  // Where start at sign-in is kept; empty: the user's XDG autostart entry.
  std::function<RunValueStore()> sign_in_store;
  // Whether the web view's runtime is there, asked when the window cannot be made; empty: it is.
  std::function<bool()> webview_installed;
  std::shared_ptr<platform::elevated_start::ElevatedLauncher> launcher;
  std::function<std::vector<std::string>()> computer_names;  // empty: this computer's
  AppSeams seams = unconfigured_app_seams();
  // The window facilities the Shell's commands use, over the window toolkit.
  std::function<std::shared_ptr<WindowActions>(WindowToolkit& windows)> window_actions;
  // The body of the thread "engine-start" (start_engine_thread in the program).
  std::function<void(const std::shared_ptr<DesktopApp>& app)> engine_start;
  std::chrono::nanoseconds quit_engine_wait = std::chrono::seconds(30);
};

struct DesktopApp {
  WindowToolkit* windows = nullptr;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<CommandServices> services;
  std::shared_ptr<KeptUiSettings> ui_settings;
  std::shared_ptr<UpdateState> update;  // none in demo mode
  std::shared_ptr<UsageService> usage;
  std::shared_ptr<CrashReporting> crash;
  std::shared_ptr<DesktopAccount> account;
  std::shared_ptr<SetupHelperContext> setup_helper;
  std::shared_ptr<UpdateInstaller> installer;

  // The account start that the engine runs once, after it has started (the Shell's log, the
  // "lm-account" emitter and account.bin in the data folder).
  std::function<void(std::shared_ptr<transport::Keyring> keyring)> account_start() const;
  // A second start's arguments (its working folder is not used).
  void on_second_instance(const std::vector<std::string>& args) const;
};

// The setup hook: fills `services` and answers the app, or none after "--quit" (exit code 0 is
// asked for then), or the StartFailure to show. Failures after the Shell exists come with it in
// `shell_out` so that the failure is logged through it.
[[nodiscard]] std::expected<std::shared_ptr<DesktopApp>, StartFailure> setup_app(
    WindowToolkit& windows, const std::shared_ptr<CommandServices>& services, const AppArgs& args,
    std::optional<std::string> demo_state, std::chrono::steady_clock::time_point started_at, AppSystem system,
    std::shared_ptr<Shell>* shell_out = nullptr);

// "app: cannot start: {text}" through the Shell, or desktop-shell.log in the app's logs folder,
// or standard error without folders; then the error box "KIVO" with start_failure_message in
// Portuguese when the user's UI language is Portuguese. `windows` none: no box can be shown, its
// text goes to standard error.
void show_start_failure(const std::shared_ptr<Shell>& shell, WindowToolkit* windows, const StartFailure& failure,
                        const engine_platform::EnvLookup& env = engine_platform::system_environment());

// Whether the user's first preferred UI language is Portuguese (any region).
bool portuguese_ui(const engine_platform::EnvLookup& env);

}  // namespace lumaro::desktop
