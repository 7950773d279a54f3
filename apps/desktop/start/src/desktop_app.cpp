#include "lumaro/desktop/desktop_app.h"

#include <iostream>

#include "lumaro/base/panic.h"
#include "lumaro/base/private_files.h"
#include "lumaro/base/thread.h"
#include "lumaro/desktop/app_records.h"
#include "lumaro/desktop/app_setup.h"
#include "lumaro/desktop/demo_mode.h"
#include "lumaro/desktop/main_window_control.h"
#include "lumaro/desktop/start_at_sign_in.h"
#include "lumaro/desktop/usage_sources.h"
#include "lumaro/desktop/windows_helpers.h"
#include "lumaro/host_app/engine_log.h"
#include "lumaro/platform/sandbox.h"
#include "lumaro/transport/crypto.h"

namespace lumaro::desktop {
namespace {

constexpr std::string_view NO_FOLDERS = "there is no folder for the app's files (LOCALAPPDATA or HOME is not set)";

// The Shell's start-at-sign-in service over the Run value.
class RunValueSignIn final : public StartAtSignInService {
 public:
  explicit RunValueSignIn(desktop::StartAtSignIn setting) : setting_(std::move(setting)) {}
  bool enabled() override { return setting_.is_on(); }
  std::expected<void, std::string> set_enabled(bool enabled) override { return setting_.set(enabled); }

 private:
  desktop::StartAtSignIn setting_;
};

std::optional<std::string> env_text(const engine_platform::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::array<std::uint8_t, 16> random_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  transport::crypto::random_bytes(bytes);
  return bytes;
}

// The Shell's log for the services made before the Shell; drops lines until it exists.
struct LateShellLog {
  std::shared_ptr<std::weak_ptr<Shell>> shell = std::make_shared<std::weak_ptr<Shell>>();
  base::LineSink sink() const {
    return [shell = shell](std::string_view line) {
      if (auto live = shell->lock()) live->log(line);
    };
  }
};

std::string simulated_computer_folder_name(const std::filesystem::path& folder) {
  return platform::sandbox::Sandbox().windows(folder.string()).value_or(folder.string());
}

void wire_commands(DesktopApp& app) {
  CommandServices& s = *app.services;
  const std::weak_ptr<Shell> weak = app.shell;
  s.shell = app.shell;
  s.account = app.account;
  s.ui_settings = [kept = app.ui_settings] { return to_json_value(kept->get()); };
  s.save_ui_settings = [kept = app.ui_settings](const base::JsonValue& value)
      -> std::expected<SettingsSave, std::string> {
    auto settings = ui_settings_from_json(value);
    if (!settings) return std::unexpected(settings.error());
    const auto saved = kept->save_ui_settings_file(*settings);
    return SettingsSave{saved != KeptUiSettings::Saved::not_written, saved == KeptUiSettings::Saved::whole,
                        settings->share_usage_data};
  };
  s.share_usage_data = usage_switches(app.usage, app.crash);
  if (app.update) {
    s.update_state = [update = app.update]() -> std::optional<std::string> {
      auto json = to_json(update->view());
      if (!json) return std::nullopt;
      return *json;
    };
  }
  s.update_install = [weak, installer = app.installer](std::string_view from)
      -> std::expected<std::string, std::string> {
    auto live = weak.lock();
    auto answer = update_install(from, live ? live->last_state() : std::nullopt,
                                 [&] { return install_update(*installer); });
    if (!answer) return std::unexpected(answer.error());
    return std::string(update_install_answer_text(*answer));
  };
  s.repair = [helper = app.setup_helper] { return std::string(repair_outcome_text(repair(*helper))); };
  s.cable_setup = [helper = app.setup_helper](std::string_view id, bool bind) {
    return std::string(
        repair_outcome_text(run_cable_setup(*helper, id, bind ? CableDirection::Bind : CableDirection::Unbind)));
  };
}

}  // namespace

bool portuguese_ui(const engine_platform::EnvLookup& env) {
  const auto languages = engine_platform::preferred_ui_languages(env);
  if (languages.empty()) return false;
  const std::string& first = languages.front();
  return first == "pt" || first.starts_with("pt-") || first.starts_with("pt_");
}

void show_start_failure(const std::shared_ptr<Shell>& shell, WindowToolkit* windows, const StartFailure& failure,
                        const engine_platform::EnvLookup& env) {
  const std::string line = "app: cannot start: " + failure.text;
  if (shell) {
    shell->log(line);
  } else if (auto folders = app_folders(std::nullopt, env)) {
    if (auto log = host_app::EngineLog::open(folders->logs, host_app::SHELL_LOG_SPEC, host_app::system_wall_clock()))
      (*log)->write_line(line);
  } else {
    std::cerr << line << '\n';
  }
  const std::string message = start_failure_message(failure, portuguese_ui(env));
  if (windows) {
    windows->show_error_box("KIVO", message);
  } else {
    std::cerr << "KIVO: " << message << '\n';
  }
}

std::function<void(std::shared_ptr<transport::Keyring>)> DesktopApp::account_start() const {
  return [account = account, weak = std::weak_ptr(shell),
          store = shell->folders().data / "account.bin"](std::shared_ptr<transport::Keyring> keyring) {
    if (!account) return;
    AccountStartContext context;
    context.store_path = store;
    context.log = [weak](std::string_view line) {
      if (auto live = weak.lock()) live->log(line);
    };
    context.emit_account = [weak](std::string view_json) {
      if (auto live = weak.lock())
        if (auto window = live->window()) window->emit("lm-account", std::move(view_json));
    };
    context.keyring = std::move(keyring);
    account->start(context);
  };
}

void DesktopApp::on_second_instance(const std::vector<std::string>& args) const {
  desktop::on_second_instance(shell, *windows, args, [w = windows](int code) { w->exit(code); });
}

std::expected<std::shared_ptr<DesktopApp>, StartFailure> setup_app(
    WindowToolkit& windows, const std::shared_ptr<CommandServices>& services, const AppArgs& args,
    std::optional<std::string> demo_state, std::chrono::steady_clock::time_point started_at, AppSystem system,
    std::shared_ptr<Shell>* shell_out) {
  if (args.quit) {
    windows.exit(0);
    return nullptr;
  }
  const engine_platform::EnvLookup env = system.env ? system.env : engine_platform::system_environment();
  const bool demo = demo_state.has_value();

  std::optional<std::filesystem::path> base;
  if (demo) {
    base = (system.temp_folder ? system.temp_folder() : std::filesystem::temp_directory_path()) / "LumaroAppDemo";
  } else if (system.test_folder) {
    base = std::filesystem::absolute(*system.test_folder);
  }
  const auto folders = app_folders(base, env);
  if (!folders) return std::unexpected(StartFailure{std::string(NO_FOLDERS)});
  // The data, log and report folders and their files are this user's alone, also when an older
  // build left them open to others. Best effort: every writer makes its own files private too.
  for (const auto* folder : {&folders->data, &folders->logs, &folders->metrics}) {
    (void)base::narrow_private_folder(*folder);
  }

  const UiSettingsRead read_settings = read_ui_settings_file(folders->data / UI_SETTINGS_FILE);
  const UiSettings& settings = read_settings.settings;
  const ExecutablePath executable = system.executable ? system.executable : running_executable_path();
  const auto exe = executable();
  if (!exe) return std::unexpected(StartFailure{"the app's own path is unknown: " + exe.error()});

  auto app = std::make_shared<DesktopApp>();
  app->windows = &windows;
  app->services = services;
  LateShellLog late_log;

  // The system's facts, read once when first asked.
  auto facts = std::make_shared<std::optional<WindowsFacts>>();
  auto facts_mutex = std::make_shared<std::mutex>();
  auto system_facts = [facts, facts_mutex, registry = system.registry, env]() {
    std::lock_guard lock(*facts_mutex);
    if (!*facts) {
      *facts = registry ? windows_facts(*registry, engine_platform::host_language_tag(env))
                        : WindowsFacts{"Windows", std::nullopt, engine_platform::host_language_tag(env)};
    }
    return **facts;
  };

  auto https = system.seams.make_https_client ? system.seams.make_https_client() : nullptr;
  UsageInputs usage_inputs;
  usage_inputs.demo = demo;
  usage_inputs.test_folder = system.test_folder.has_value();
  usage_inputs.share_usage_data = settings.share_usage_data;
  usage_inputs.data_folder = folders->data;
  if (auto program_data = env_text(env, "ProgramData"); program_data && !demo && !usage_inputs.test_folder)
    usage_inputs.machine_folder = platform::sandbox::machine_folder(program_data);
  usage_inputs.hooks.app_facts = [system_facts] {
    return UsageAppFacts{std::string(APP_VERSION), windows_version_text(system_facts())};
  };
  usage_inputs.hooks.today = [] { return usage_today(); };
  usage_inputs.hooks.random = random_bytes;
  usage_inputs.hooks.clock_ms = [] { return usage_clock_ms(std::chrono::system_clock::now()); };
  usage_inputs.hooks.log = late_log.sink();
  usage_inputs.https_client = https;
  app->usage = system.seams.make_usage ? system.seams.make_usage(usage_inputs) : unconfigured_usage(usage_inputs);

  CrashInputs crash_inputs;
  crash_inputs.demo = demo;
  crash_inputs.data_folder = folders->data;
  crash_inputs.scrubber_names = system.computer_names ? system.computer_names() : computer_names();
  crash_inputs.app_version = std::string(APP_VERSION);
  crash_inputs.hooks.system_facts = [system_facts] {
    return std::pair<std::string, std::string>("Windows", windows_version_text(system_facts()));
  };
  crash_inputs.hooks.log = late_log.sink();
  crash_inputs.hooks.https_client = https;
  app->crash = system.seams.make_crash ? system.seams.make_crash(crash_inputs) : unconfigured_crash_reporting(crash_inputs);

  ShellConfig config;
  config.folders = *folders;
  config.exe_path = *exe;
  config.sign_in = std::make_shared<RunValueSignIn>(desktop::StartAtSignIn(
      *exe, system.sign_in_store ? system.sign_in_store()
                                 : autostart_run_value_store(
                                       autostart_entry_path(env_text(env, "XDG_CONFIG_HOME"), env_text(env, "HOME")))));
  config.demo = demo;
  config.started_at = started_at;
  auto quit_hook = std::make_shared<std::function<void()>>();
  config.request_quit = [quit_hook] {
    if (*quit_hook) (*quit_hook)();
  };
  auto update_hook = std::make_shared<std::function<void()>>();
  config.install_update = [update_hook] {
    if (*update_hook) (*update_hook)();
  };
  config.usage_on_state = [usage = app->usage](const host_app::AppState& state) { usage->on_state(state); };
  config.crash_state = [crash = app->crash](const base::JsonValue& state) { crash->on_state(state); };
  app->shell = std::make_shared<Shell>(std::move(config));
  *late_log.shell = app->shell;
  if (shell_out) *shell_out = app->shell;
  const std::weak_ptr<Shell> weak = app->shell;
  *quit_hook = quit_request(weak, windows, [w = &windows](int code) { w->exit(code); }, system.quit_engine_wait);
  if (system.window_actions) app->shell->set_window(system.window_actions(windows));
  const base::LineSink shell_log = late_log.sink();
  for (const auto& line : read_settings.unread) shell_log(line);

  app->ui_settings = std::make_shared<KeptUiSettings>(folders->data, settings, shell_log);
  app->crash->start(settings.share_usage_data);
  AccountInputs account_inputs{folders->data, demo, shell_log};
  app->account = system.seams.make_account ? system.seams.make_account(account_inputs) : unconfigured_account(account_inputs);

  app->setup_helper = std::make_shared<SetupHelperContext>();
  app->setup_helper->executable = executable;
  app->setup_helper->built_helper = system.built_setup_helper;
  app->setup_helper->folder_name = system.helper_folder_name ? system.helper_folder_name : simulated_computer_folder_name;
  app->setup_helper->launcher = system.launcher;
  app->setup_helper->log = shell_log;
  app->setup_helper->cable_target = [weak](std::string_view id) -> std::optional<host_app::CableTargetInfo> {
    auto live = weak.lock();
    return live ? live->cable_target(id) : std::nullopt;
  };
  app->setup_helper->refresh = [weak] {
    if (auto live = weak.lock()) (void)live->with_engine([](host_app::Engine& e) { e.refresh(); });
  };

  if (!args.ignored.empty()) app->shell->log(ignored_arguments_line(args.ignored));
  if (auto tray = add_app_tray(app->shell, windows.tray()); !tray) return std::unexpected(tray.error());
  windows.set_close_handler([w = &windows](std::string_view) { hide_main_window(*w); });
  if (auto window = add_main_window(windows, args.background); !window) {
    StartFailure failure = window.error();
    failure.webview_missing = system.webview_installed && !system.webview_installed();
    return std::unexpected(std::move(failure));
  }

  if (!demo) {
    app->update = check_update_marker(folders->data, APP_VERSION, shell_log,
                                      [usage = app->usage](std::string_view from) { usage->record_update_installed(from); });
  }
  app->installer = std::make_shared<UpdateInstaller>();
  app->installer->state = app->update;
  app->installer->data_folder = folders->data;
  app->installer->running_version = std::string(APP_VERSION);
  app->installer->log = shell_log;
  app->installer->launcher = system.launcher;
  app->installer->check_signature = feed_signature_check();  // none without a configured key
  app->installer->verify_publisher = [executable](const std::filesystem::path& installer) -> std::optional<std::string> {
    auto path = executable();
    if (!path) return std::nullopt;
    return verify_installer_signature(*path, installer);
  };
  *update_hook = [weak, installer = app->installer] {
    auto started = base::start_thread("", [weak, installer] {
      auto live = weak.lock();
      if (!live) return;
      if (!install_waiting_update(*installer, live->last_state())) live->show_main_window_from_tray();
    });
    if (!started) {
      std::cerr << "lumaro: cannot start the update's thread: " << started.error().text() << '\n';
      base::panic("cannot start the update's thread");
    }
    started->detach();
  };
  wire_commands(*app);
  // The app's facts, computed once on first use.
  app->services->app_info = [weak, system_facts]() -> base::JsonValue {
    auto live = weak.lock();
    if (!live) return base::JsonValue();
    return to_json_value(build_app_info(live->folders().logs.string(), live->folders().metrics.string(), live->demo(),
                                        system_facts()));
  };

  if (demo) {
    start_demo_mode(*app->shell, std::move(*demo_state));
    return app;
  }
  app->usage->start();
  auto engine_start = system.engine_start;
  auto thread = base::start_thread("engine-start", [app, engine_start] {
    if (engine_start) engine_start(app);
  });
  if (!thread) {
    const std::string text = "cannot start the engine's thread: " + thread.error().text();
    fail_engine_start(*app->shell, "app: " + text, text);
  } else {
    thread->detach();
  }
  return app;
}

}  // namespace lumaro::desktop
