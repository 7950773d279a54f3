// The app's life in process on the fake window toolkit: exit codes, the setup's failures and
// their error box, held notifications and ready, the tray, the commands that reach the UI
// settings, start at sign-in, updates and the setup helper, and the orderly quit.
#include "lumaro/desktop/app_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "../../shell/tests/shell_fakes.h"
#include "lumaro/desktop/window_toolkit_fake.h"
#include "lumaro/platform/elevated_start_sim.h"
#include "lumaro/platform/registry_sim.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Hands the test's fake to run_app, which owns what it is given.
class ForwardingShell final : public WindowToolkit {
 public:
  explicit ForwardingShell(FakeWindowToolkit& fake) : f_(fake) {}
  platform::tray::TrayShell& tray() override { return f_.tray(); }
  std::expected<void, WindowToolkitError> create_window(const WindowSpec& spec) override { return f_.create_window(spec); }
  bool has_window(std::string_view label) const override { return f_.has_window(label); }
  std::expected<void, WindowToolkitError> unminimize(std::string_view l) override { return f_.unminimize(l); }
  std::expected<void, WindowToolkitError> show(std::string_view l) override { return f_.show(l); }
  std::expected<void, WindowToolkitError> focus(std::string_view l) override { return f_.focus(l); }
  std::expected<void, WindowToolkitError> hide(std::string_view l) override { return f_.hide(l); }
  std::expected<void, WindowToolkitError> emit(std::string_view e, std::string_view p) override { return f_.emit(e, p); }
  void show_error_box(std::string_view caption, std::string_view text) override { f_.show_error_box(caption, text); }
  void set_close_handler(std::function<void(std::string_view)> h) override { f_.set_close_handler(std::move(h)); }
  int run() override { return f_.run(); }
  void exit(int code) override { f_.exit(code); }

 private:
  FakeWindowToolkit& f_;
};

// Emits through the fake window toolkit, as the app's window facilities do.
class FakeWindowActions final : public WindowActions {
 public:
  explicit FakeWindowActions(WindowToolkit& windows) : windows_(windows) {}
  void emit(std::string event, std::string payload) override { (void)windows_.emit(event, payload); }
  void show_window() override { (void)windows_.show("main"); }
  std::expected<void, std::string> notify(std::string_view, std::string_view) override { return {}; }
  std::expected<void, std::string> copy_text(std::string_view) override { return {}; }
  std::expected<void, std::string> open_target(std::string_view) override { return {}; }

 private:
  WindowToolkit& windows_;
};

std::shared_ptr<const AppContext> app_context() {
  static const auto context = std::make_shared<const AppContext>(build_app_context(command_names()));
  return context;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class DesktopAppTest : public ::testing::Test {
 protected:
  DesktopAppTest() {
    env_["LOCALAPPDATA"] = (root_ / "local").string();
    env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
    std::filesystem::create_directories(root_ / "app");
    program_.development = true;
    program_.build_context = app_context;
    program_.build_window_toolkit = [this](const AppContext&, const std::shared_ptr<CommandServices>& services)
        -> std::expected<std::unique_ptr<WindowToolkit>, std::string> {
      services_ = services;
      return std::make_unique<ForwardingShell>(windows_);
    };
    program_.err = &err_;
    program_.out = &out_;
    AppSystem& system = program_.system;
    system.env = [this](std::string_view name) -> std::optional<std::string> {
      auto found = env_.find(std::string(name));
      if (found == env_.end()) return std::nullopt;
      return found->second;
    };
    system.temp_folder = [this] { return root_.path(); };
    system.executable = [this]() -> std::expected<std::filesystem::path, std::string> { return root_ / "app" / "lumaro"; };
    system.registry = platform::registry::sim::file_registry(root_.path());
    system.launcher = launcher_;
    system.computer_names = [] { return std::vector<std::string>{"STUDIO"}; };
    system.window_actions = [](WindowToolkit& windows) { return std::make_shared<FakeWindowActions>(windows); };
    system.engine_start = [this](const std::shared_ptr<DesktopApp>& app) {
      app_ = app;
      auto engine = std::make_unique<desktop::test::FakeEngine>(calls_);
      engine_ = engine.get();
      engine->on_cable_target = [](std::string_view id) -> std::optional<host_app::CableTargetInfo> {
        if (id != "connect:usb:R58M") return std::nullopt;
        return host_app::CableTargetInfo{"Pixel 8", "USB\\VID_18D1&PID_4EE7\\R58M", false};
      };
      if (engine_gate_) engine_gate_->wait();
      if (auto refused = app->shell->install_engine(std::move(engine))) refused->stop();
      engine_in_.set_value();
    };
  }

  // Runs the app to its end on this thread; `during` runs before the loop, with the app.
  int run(std::vector<std::string> args, std::function<void(DesktopApp&)> during = {}) {
    program_.args = std::move(args);
    program_.before_loop = [during](const std::shared_ptr<DesktopApp>& app, WindowToolkit&) {
      if (during) during(*app);
    };
    return run_app(program_);
  }

  // Answers one command synchronously (the task commands wait for their thread).
  std::expected<std::string, std::string> command(std::string_view name, std::string_view args = "{}") {
    std::promise<std::expected<std::string, std::string>> answered;
    EXPECT_TRUE(dispatch_command(*services_, name, args, [&](auto answer) { answered.set_value(std::move(answer)); }));
    return answered.get_future().get();
  }

  std::string shell_log() { return read_file(root_ / "local" / "LumaroApp" / "logs" / "desktop-shell.log"); }
  std::string engine_log() {
    std::string lines;
    for (const auto& call : *calls_)
      if (call.starts_with("log ")) lines += call.substr(4) + "\n";
    return lines;
  }

  test_support::TempFolder root_{"lm-desktop-app"};
  std::map<std::string, std::string> env_;
  FakeWindowToolkit windows_;
  std::shared_ptr<platform::elevated_start::sim::SimElevatedLauncher> launcher_ =
      std::make_shared<platform::elevated_start::sim::SimElevatedLauncher>();
  AppProgram program_;
  std::ostringstream err_, out_;
  std::shared_ptr<CommandServices> services_;
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<DesktopApp> app_;
  desktop::test::FakeEngine* engine_ = nullptr;
  std::shared_future<void>* engine_gate_ = nullptr;
  std::promise<void> engine_in_;
};

TEST_F(DesktopAppTest, EarlyExitCodes) {
  EXPECT_EQ(run({"--demo"}), 2);
  EXPECT_EQ(err_.str(), "lumaro: --demo needs a state file: --demo <state.json>\n");
  EXPECT_EQ(run({"--quit"}), 0);
  program_.development = false;
  EXPECT_EQ(run({"--probe-test-folder"}), 2);
  program_.development = true;
  program_.test_folder = "t";
  EXPECT_EQ(run({"--probe-test-folder"}), 0);
  EXPECT_EQ(out_.str(), "test-folder=" + (std::filesystem::current_path() / "t").string() + "\n");
  EXPECT_TRUE(windows_.operations().empty()) << "no window toolkit for the early checks";
}

TEST_F(DesktopAppTest, AContextThatThrowsEndsWith101AndAShellThatCannotBeBuiltWith1) {
  program_.build_context = []() -> std::shared_ptr<const AppContext> { throw std::runtime_error("bad asset"); };
  EXPECT_EQ(run({}), 101);
  EXPECT_THAT(err_.str(), HasSubstr("app context panicked during creation: bad asset"));

  program_.build_context = app_context;
  program_.build_window_toolkit = [](const AppContext&, const std::shared_ptr<CommandServices>&)
      -> std::expected<std::unique_ptr<WindowToolkit>, std::string> { return std::unexpected(std::string("no display")); };
  EXPECT_EQ(run({}), 1);
  EXPECT_THAT(read_file(root_ / "local" / "LumaroApp" / "logs" / "desktop-shell.log"),
              HasSubstr("app: cannot start: no display\n"));
}

TEST_F(DesktopAppTest, SetupFailuresShowTheErrorBoxAndEndWith1) {
  env_.erase("LOCALAPPDATA");
  env_["LANG"] = "pt_BR.UTF-8";
  EXPECT_EQ(run({}), 1);
  ASSERT_EQ(windows_.error_boxes().size(), 1u);
  EXPECT_EQ(windows_.error_boxes()[0].first, "KIVO");
  EXPECT_EQ(windows_.error_boxes()[0].second,
            "O KIVO não conseguiu abrir. Reinicie o computador e tente de novo. Se ainda não abrir, execute o "
            "instalador do KIVO outra vez para repará-lo.\n\nthere is no folder for the app's files (LOCALAPPDATA or "
            "HOME is not set)");
}

TEST_F(DesktopAppTest, ATrayOrWindowThatFailsIsLoggedThroughTheShell) {
  windows_.fail("create_window");
  EXPECT_EQ(run({}), 1);
  ASSERT_EQ(windows_.error_boxes().size(), 1u);
  EXPECT_THAT(windows_.error_boxes()[0].second, HasSubstr("KIVO could not start.")) ;
  EXPECT_THAT(windows_.error_boxes()[0].second, HasSubstr("\n\ncannot create the window: create_window failed"));
  EXPECT_THAT(shell_log(), HasSubstr("app: cannot start: cannot create the window: create_window failed\n"));
  EXPECT_TRUE(calls_->empty()) << "no engine after a failed setup";
}

TEST_F(DesktopAppTest, AWindowThatFailsWithoutTheWebViewRuntimeNamesIt) {
  windows_.fail("create_window");
  program_.system.webview_installed = [] { return false; };
  EXPECT_EQ(run({}), 1);
  ASSERT_EQ(windows_.error_boxes().size(), 1u);
  EXPECT_THAT(windows_.error_boxes()[0].second, HasSubstr("KIVO needs Microsoft Edge WebView2, which is missing"));
  EXPECT_THAT(windows_.error_boxes()[0].second, HasSubstr("\n\ncannot create the window: create_window failed"));
}

TEST_F(DesktopAppTest, StartsTheEngineAndQuitsFromTheTrayWithZero) {
  const int code = run({"--background", "a", "b\"c"}, [&](DesktopApp& app) {
    engine_in_.get_future().wait();
    EXPECT_FALSE(windows_.window("main")->visible);
    app.shell->log("app: a line for the engine's log");
    windows_.tray().choose("quit");
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(*calls_, ::testing::Contains("stop"));
  EXPECT_THAT(shell_log(), HasSubstr("app: ignored arguments [\"a\", \"b\\\"c\"]\n"));
  EXPECT_THAT(shell_log(), HasSubstr("usage: not configured in this build: nothing is sent\n"));
  EXPECT_THAT(shell_log(), HasSubstr("crash reporting: off (not configured in this build)\n"));
  EXPECT_THAT(shell_log(), HasSubstr("update: off (NoKey)\n"));
  EXPECT_THAT(engine_log(), HasSubstr("app: a line for the engine's log\n"));
  EXPECT_THAT(engine_log(), HasSubstr("app: quit requested\n"));
}

TEST_F(DesktopAppTest, TrayUpdateWithNothingPendingShowsTheWindowAndSecondStartsAct) {
  run({"--background"}, [&](DesktopApp& app) {
    engine_in_.get_future().wait();
    EXPECT_EQ(command("update_tray", R"({"tooltip":"KIVO","open":"Open KIVO","disconnect":"Disconnect",)"
                                     R"("disconnectEnabled":false,"quit":"Quit","update":"Update now"})"),
              "null");
    ASSERT_EQ(windows_.tray().menu().size(), 5u);
    EXPECT_EQ(windows_.tray().menu()[3].text, "Update now");
    windows_.tray().choose("update");
    ASSERT_TRUE(windows_.wait_for_events("lm-shown", 1, 10s));
    EXPECT_TRUE(windows_.window("main")->visible);

    windows_.request_close("main");
    app.on_second_instance({"--background"});
    EXPECT_FALSE(windows_.window("main")->visible);
    app.on_second_instance({"--demo"});  // an argument error shows the window
    EXPECT_TRUE(windows_.window("main")->visible);
    EXPECT_TRUE(windows_.wait_for_events("lm-shown", 2, 10s));
    app.on_second_instance({"--quit"});
  });
  EXPECT_EQ(windows_.exit_code(), 0);
  EXPECT_THAT(*calls_, ::testing::Contains("stop"));
}

TEST_F(DesktopAppTest, ALoopCodeOf256OrMoreEndsWith1) {
  EXPECT_EQ(run({}, [&](DesktopApp&) {
              engine_in_.get_future().wait();
              windows_.exit(300);
            }),
            1);
}

TEST_F(DesktopAppTest, AQuitWaitsForAnEngineStillStartingThenStopsIt) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  engine_gate_ = &gate;
  const int code = run({}, [&](DesktopApp& app) {
    app.shell->request_quit();
    app.shell->request_quit();  // one quit thread
    EXPECT_FALSE(windows_.exit_code()) << "the quit waits for the engine";
    release.set_value();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::count(calls_->begin(), calls_->end(), "stop"), 1);
  EXPECT_EQ(std::count(calls_->begin(), calls_->end(), "log app: quit requested") +
                (shell_log().find("app: quit requested") != std::string::npos ? 1 : 0),
            1);
}

TEST_F(DesktopAppTest, AQuitStopsWaitingAfterItsLimitAndTheLateEngineIsStopped) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  engine_gate_ = &gate;
  program_.system.quit_engine_wait = 1ms;
  EXPECT_EQ(run({}, [&](DesktopApp& app) { app.shell->request_quit(); }), 0);
  release.set_value();
  engine_in_.get_future().wait();
  EXPECT_THAT(*calls_, ElementsAre("stop"));
}

TEST_F(DesktopAppTest, HeldNotificationsGoToTheFirstReadyAndClosingHides) {
  run({}, [&](DesktopApp& app) {
    engine_in_.get_future().wait();
    for (int i = 0; i < 17; ++i) {
      host_app::NotificationView view;
      view.title = "n" + std::to_string(i);
      app.shell->publish(view);
    }
    auto first = command("ready");
    ASSERT_TRUE(first);
    EXPECT_THAT(*first, HasSubstr("n1\\\""));
    EXPECT_THAT(*first, ::testing::Not(HasSubstr("n0\\\"")));
    EXPECT_EQ(command("ready"), "[]");
    host_app::NotificationView late;
    late.title = "late";
    app.shell->publish(late);
    EXPECT_EQ(windows_.events().back().first, "lm-notification");

    windows_.request_close("main");
    EXPECT_FALSE(windows_.window("main")->visible);
    windows_.tray().choose("open");
    EXPECT_TRUE(windows_.window("main")->visible);
    EXPECT_EQ(windows_.events().back().first, "lm-shown");
    windows_.tray().choose("quit");
  });
  EXPECT_THAT(engine_log(), HasSubstr("(16 notification(s) held for it)"));
  EXPECT_THAT(engine_log(), HasSubstr("(0 notification(s) held for it)"));
}

TEST_F(DesktopAppTest, CommandsReachSettingsSignInUpdatesAndTheSetupHelper) {
  std::filesystem::create_directories(root_ / "local" / "LumaroApp");
  std::ofstream(root_ / "local" / "LumaroApp" / "update-started.ini") << "from=0.1.1\nto=0.1.2\nat=1700000000\n";
  std::ofstream(root_ / "app" / "lumaro-setup.exe") << "helper";
  launcher_->script(platform::elevated_start::exited_launch(3));
  run({}, [&](DesktopApp& app) {
    engine_in_.get_future().wait();
    EXPECT_EQ(command("ui_settings"),
              R"({"language":"system","introductionCompletedVersion":0,"updateAutomatically":true,"shareUsageData":true})");
    EXPECT_EQ(command("save_ui_settings",
                      R"({"settings":{"language":"en","introductionCompletedVersion":2,"shareUsageData":false}})"),
              "true");
    EXPECT_EQ(read_file(root_ / "local" / "LumaroApp" / "desktop-app.ini"),
              "# Lumaro desktop app settings, written by the app.\nlanguage=en\nintroduction_completed_version=2\n"
              "update_automatically=true\nshare_usage_data=false\n");
    EXPECT_EQ(command("set_start_at_sign_in", R"({"enabled":true})"), "true");
    EXPECT_EQ(command("start_at_sign_in"), "true");
    EXPECT_THAT(read_file(root_ / "config" / "autostart" / "lumaro.desktop"),
                HasSubstr("\nExec=" + (root_ / "app" / "lumaro").string() + " --background\n"));
    EXPECT_EQ(command("set_start_at_sign_in", R"({"enabled":false})"), "true");
    EXPECT_FALSE(std::filesystem::exists(root_ / "config" / "autostart" / "lumaro.desktop"));
    EXPECT_EQ(command("start_at_sign_in"), "false");
    EXPECT_EQ(command("set_start_at_sign_in", R"({"enabled":true})"), "true");
    EXPECT_EQ(command("update_state"), R"("{\"state\":\"updated\",\"version\":\"0.1.2\"}")");
    EXPECT_EQ(command("update_install", R"({"from":"button"})"), "\"nothingReady\"");
    EXPECT_EQ(command("update_install", R"({"from":"Tray"})").error(), R"(unknown request "Tray")");
    EXPECT_EQ(command("bind_usb_device", R"({"id":"connect:usb:R58M"})"), "\"restartNeeded\"");
    EXPECT_EQ(command("repair"), "\"done\"");
    auto info = command("app_info");
    ASSERT_TRUE(info);
    EXPECT_THAT(*info, HasSubstr("\"os\":\"Windows\""));
    windows_.tray().choose("quit");
    (void)app;
  });
  const auto calls = launcher_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].parameters, "bind-usb --instance \"USB\\VID_18D1&PID_4EE7\\R58M\" --app-dir \"" +
                                     (root_ / "app").string() + "\"");
  EXPECT_EQ(calls[1].parameters, "install --app-dir \"" + (root_ / "app").string() + "\"");
  EXPECT_THAT(*calls_, ::testing::Contains("refresh"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "local" / "LumaroApp" / "update-started.ini"));
  EXPECT_THAT(engine_log(), HasSubstr("usage: sharing anonymous usage data turned off\n"));
  EXPECT_THAT(engine_log(), HasSubstr("ui: start at sign-in on\n"));
  EXPECT_THAT(shell_log(), HasSubstr("update: from 0.1.1 to 0.1.2: Updated { version: \"0.1.2\" }\n"));
}

// The test folder and the build tree's setup helper are a development build's: a release keeps
// to the app's own folder and answers "missing" without a helper beside it.
class BuildKindTest : public DesktopAppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BuildKindTest, OnlyADevelopmentBuildTakesTheTestFolderAndTheBuildsSetupHelper) {
  const bool development = GetParam();
  std::filesystem::create_directories(root_ / "build");
  std::ofstream(root_ / "build" / "lumaro-setup") << "helper";
  program_.development = development;
  program_.test_folder = (root_ / "test-data").string();
  program_.system.built_setup_helper = root_ / "build" / "lumaro-setup";
  run({}, [&](DesktopApp&) {
    engine_in_.get_future().wait();
    EXPECT_EQ(command("repair"), development ? "\"done\"" : "\"missing\"");
    windows_.tray().choose("quit");
  });
  EXPECT_EQ(std::filesystem::exists(root_ / "test-data" / "logs"), development);
  EXPECT_EQ(std::filesystem::exists(root_ / "local" / "LumaroApp" / "logs"), !development);
  const std::vector<std::filesystem::path> started = development ? std::vector{root_ / "build" / "lumaro-setup"}
                                                                 : std::vector<std::filesystem::path>{};
  std::vector<std::filesystem::path> files;
  for (const auto& call : launcher_->calls()) files.push_back(call.file);
  EXPECT_EQ(files, started);
}

INSTANTIATE_TEST_SUITE_P(ReleaseAndDevelopment, BuildKindTest, ::testing::Bool());

// Records what the app hands the plugged-in services.
struct SeamRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
  UsageInputs usage;
  CrashInputs crash;
  AccountStartContext account;
  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

TEST_F(DesktopAppTest, PluggedInServicesGetTheirInputsAndCalls) {
  auto record = std::make_shared<SeamRecord>();
  struct Usage final : UsageService {
    std::shared_ptr<SeamRecord> r;
    void start() override { r->note("usage start"); }
    void on_state(const host_app::AppState&) override { r->note("usage state"); }
    void set_sharing(bool on) override { r->note(std::string("usage sharing ") + (on ? "on" : "off")); }
    void record_update_installed(std::string_view from) override { r->note("usage installed " + std::string(from)); }
  };
  struct Crash final : CrashReporting {
    std::shared_ptr<SeamRecord> r;
    void start(bool consent) override { r->note(std::string("crash start ") + (consent ? "on" : "off")); }
    void configure(bool may) override { r->note(std::string("crash configure ") + (may ? "on" : "off")); }
    void on_state(const base::JsonValue&) override { r->note("crash state"); }
  };
  struct Account final : DesktopAccount {
    std::shared_ptr<SeamRecord> r;
    std::shared_ptr<AccountService> service() override { return nullptr; }
    void start(const AccountStartContext& context) override {
      r->note("account start");
      r->account = context;
    }
  };
  AppSeams& seams = program_.system.seams;
  seams.make_usage = [record](const UsageInputs& inputs) {
    record->usage = inputs;
    auto usage = std::make_shared<Usage>();
    usage->r = record;
    return usage;
  };
  seams.make_crash = [record](const CrashInputs& inputs) {
    record->crash = inputs;
    auto crash = std::make_shared<Crash>();
    crash->r = record;
    return crash;
  };
  seams.make_account = [record](const AccountInputs&) {
    auto account = std::make_shared<Account>();
    account->r = record;
    return account;
  };
  env_["ProgramData"] = "/machine";
  env_["USERNAME"] = "ana";
  std::filesystem::create_directories(root_ / "local" / "LumaroApp");
  std::ofstream(root_ / "local" / "LumaroApp" / "update-started.ini") << "from=0.1.1\nto=0.1.2\nat=1\n";
  run({}, [&](DesktopApp& app) {
    engine_in_.get_future().wait();
    app.account_start()(nullptr);  // as the engine runs it once it has started
    record->account.emit_account("{\"status\":\"signedOut\"}");
    record->account.log("account: a line");
    app.shell->publish(host_app::AppState{});
    EXPECT_EQ(command("save_ui_settings", R"({"settings":["en",1,true,false]})"), "true");
    windows_.tray().choose("quit");
  });
  EXPECT_THAT(record->calls, ::testing::ElementsAre("crash start on", "usage installed 0.1.1", "usage start",
                                                    "account start", "usage state", "crash state",
                                                    "usage sharing off", "crash configure off"));
  EXPECT_EQ(record->usage.machine_folder, std::filesystem::path("/machine/LumaroApp"));
  EXPECT_EQ(record->usage.data_folder, root_ / "local" / "LumaroApp");
  EXPECT_EQ(record->usage.hooks.app_facts().os_version, "unknown");
  EXPECT_EQ(record->usage.hooks.today().size(), 10u);
  EXPECT_EQ(record->crash.hooks.system_facts(), (std::pair<std::string, std::string>("Windows", "unknown")));
  EXPECT_THAT(record->crash.scrubber_names, ::testing::ElementsAre("STUDIO"));
  EXPECT_EQ(record->account.store_path, root_ / "local" / "LumaroApp" / "account.bin");
  const auto events = windows_.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.first == "lm-account" && e.second == R"({"status":"signedOut"})";
  }));
  EXPECT_THAT(engine_log(), HasSubstr("account: a line\n"));
}

TEST_F(DesktopAppTest, DemoModeShowsTheFileAndStartsNoEngine) {
  std::ofstream(root_ / "demo.json") << R"({"demo":true})";
  run({"--demo", (root_ / "demo.json").string()}, [&](DesktopApp&) {
    EXPECT_EQ(command("get_state"), R"("{\"demo\":true}")");
    EXPECT_EQ(command("update_state"), "null");
    EXPECT_EQ(command("connect", R"({"id":"x"})"), "true");
    windows_.tray().choose("quit");
  });
  EXPECT_TRUE(calls_->empty());
  EXPECT_TRUE(std::filesystem::exists(root_ / "LumaroAppDemo"));
}

}  // namespace
}  // namespace lumaro::desktop
