// The desktop app's end-to-end fixture: each test runs in a private network namespace of its own
// (the program re-runs itself under `unshare` and brings loopback up: run_in_private_network),
// starts its own Xvfb, and starts `lumaro` under its own D-Bus session with its folders in a
// temporary folder; the development builds' test hook drives the page. Every process a test
// starts ends with it: the fixture adopts the orphans of its children (the session bus and the
// accessibility bus the toolkit starts) and ends them when it goes.
#pragma once

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_hook.h"
#include "lumaro/base/json.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/test_support/xvfb_server.h"

namespace lumaro::desktop_app_test {

// Whether this build of `lumaro` has the development account backend (the settings page's test
// sign-in); a test that signs in skips without it.
#ifdef LUMARO_APP_FAKE_ACCOUNT
inline constexpr bool FAKE_ACCOUNT_BACKEND = LUMARO_APP_FAKE_ACCOUNT != 0;
#else
inline constexpr bool FAKE_ACCOUNT_BACKEND = false;
#endif

// A JavaScript string literal of `text`.
inline std::string js_text(std::string_view text) { return base::json_text(JsonValue(text)); }

// Clicks the first enabled button whose text has `label`, once the page has one; false when none came.
inline bool click_button(Hook& hook, const std::string& label) {
  return hook.wait_in_page("(b => b ? (b.click(), true) : false)([...document.querySelectorAll('button')]"
                           ".find(b => b.textContent.includes(" + js_text(label) + ") && !b.disabled))") ==
         JsonValue(true);
}

// Presses the enabled button whose accessible name is exactly `name`, once the page has one.
inline bool press(Hook& hook, std::string_view name) {
  return hook.wait_in_page("(b => b ? (b.click(), true) : false)([...document.querySelectorAll('button')]"
                           ".find(b => b.getAttribute('aria-label') === " + js_text(name) + " && !b.disabled))") ==
         JsonValue(true);
}

// Types `text` into the field named `name` as a user's typing reaches the page's handlers.
inline bool type_into(Hook& hook, std::string_view name, std::string_view text) {
  return hook.wait_in_page("(i => i ? (Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set"
                           ".call(i, " + js_text(text) + "), i.dispatchEvent(new Event('input', {bubbles: true})), true)"
                           " : false)([...document.querySelectorAll('input')].find(i => i.getAttribute('aria-label') === " +
                           js_text(name) + "))") == JsonValue(true);
}

// Waits until the page's text has `text`; false when it did not come.
inline bool shows(Hook& hook, std::string_view text) {
  return hook.wait_in_page("document.body.innerText.includes(" + js_text(text) + ")") == JsonValue(true);
}

// Every file in a "logs" folder under `folder`, as one text.
inline std::string log_files_text(const std::filesystem::path& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && entry.path().parent_path().filename() == "logs") {
      text += test_support::read_file_text(entry.path()) + "\n";
    }
  }
  return text;
}

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_network()) GTEST_SKIP() << "no private network namespace";
    const std::string xvfb = test_support::find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "no Xvfb";
    std::string error;
    ASSERT_TRUE(xvfb_.start(xvfb, 1280, 800, error)) << error;
    ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
  }

  void TearDown() override {
    for (const pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    running_.clear();
  }

  std::filesystem::path runtime() const { return root_ / "run"; }
  std::filesystem::path hook_socket() const { return root_ / "hook.sock"; }
  std::filesystem::path output() const { return root_ / "lumaro.out"; }
  // The program's output and the engine's log.
  std::string logs() const {
    return test_support::read_file_text(output()) +
           test_support::read_file_text(root_ / "local" / "LumaroApp" / "logs" / "lumaro.log");
  }

  // The programs' environment: the test's display, runtime folder, hook socket and computer name,
  // with the data folder and home in the test's folder unless `with_folders` is false; then
  // extra_env_, and env_overrides_ in place of the names they set.
  std::vector<std::string> environment(bool with_folders = true) const {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin", "DISPLAY=" + xvfb_.display(), "XDG_RUNTIME_DIR=" + runtime().string(),
        "COMPUTERNAME=Studio PC", "LANG=C.UTF-8", "LUMARO_TEST_HOOK_SOCKET=" + hook_socket().string(),
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "NO_AT_BRIDGE=1",
        // GTK, fontconfig, D-Bus and JavaScriptCore keep caches they never free.
        "ASAN_OPTIONS=detect_leaks=0"};
    if (with_folders) {
      env.push_back("LOCALAPPDATA=" + (root_ / "local").string());
      env.push_back("HOME=" + root_.path().string());
    }
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    for (const auto& set : env_overrides_) {
      const std::string name = set.substr(0, set.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(set);
    }
    return env;
  }

  // `lumaro <args>` under a D-Bus session of its own; it is killed at the end if still running.
  pid_t start_app(std::vector<std::string> args, bool with_folders = true) {
    std::vector<std::string> argv = {"dbus-run-session", "--", LUMARO_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return track(test_support::spawn_process(argv, environment(with_folders), output()));
  }

  // `pid`, to be killed at the end if still running; -1 stays -1.
  pid_t track(pid_t pid) {
    if (pid > 0) running_.push_back(pid);
    return pid;
  }

  // A later start of the program, as a user would make it; its exit code.
  std::optional<int> start_again(std::vector<std::string> args) {
    std::vector<std::string> argv = {LUMARO_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = test_support::spawn_process(argv, environment(), root_ / "second.out");
    if (pid < 0) return std::nullopt;
    return test_support::wait_exit_code(pid, std::chrono::seconds(30));
  }

  // The exit code of a tracked process that ends within `limit`.
  std::optional<int> wait_app_exit(pid_t pid, std::chrono::seconds limit) {
    auto code = test_support::wait_exit_code(pid, limit);
    std::erase(running_, pid);
    return code;
  }

  // Connects to the hook of `app` once it listens; nothing when the app ends first or after 60 s.
  std::optional<Hook> connect_hook(pid_t app) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, hook_socket().c_str(), hook_socket().string().size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return Hook(std::move(fd));
      if (::waitpid(app, nullptr, WNOHANG) == app) {
        std::erase(running_, app);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Waits for the page and its global API, then for the engine's first state, and skips the
  // introduction that a first start opens with.
  void wait_for_the_page(Hook& hook) {
    ASSERT_EQ(hook.wait_in_page("document.readyState === 'complete' && !!window.__LUMARO_SHELL__"), JsonValue(true));
    const JsonValue state = hook.wait_in_page("await window.__LUMARO_SHELL__.core.invoke('get_state')");
    ASSERT_TRUE(state.is_string()) << state.compact();
    auto parsed = base::parse_json(*state.as_string());
    ASSERT_TRUE(parsed && parsed->find("engine")) << *state.as_string();
    ASSERT_TRUE(click_button(hook, "Skip introduction")) << hook.ok("eval return document.body.innerText;").compact();
  }

  // `lumaro` with `args`, its page up and its introduction skipped; nothing (with a test failure)
  // when it did not come.
  std::optional<Hook> open_app(std::vector<std::string> args = {}) {
    const pid_t app = start_app(std::move(args));
    if (app <= 0) {
      ADD_FAILURE() << "cannot start " << LUMARO_PROGRAM;
      return std::nullopt;
    }
    auto hook = connect_hook(app);
    if (!hook) {
      ADD_FAILURE() << "no test hook\n" << logs();
      return std::nullopt;
    }
    wait_for_the_page(*hook);
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    return hook;
  }

  test_support::ChildProcessGuard children_;  // goes last, after the Xvfb server
  std::vector<std::string> env_overrides_;    // "NAME=value" in place of the default's NAME
  std::vector<std::string> extra_env_;        // for every program start
  test_support::TempFolder root_{"lm-desktop-app"};
  test_support::XvfbServer xvfb_;
  std::vector<pid_t> running_;
};

// Brings the loopback interface of the new namespace up.
inline bool loopback_up() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

// The test program's main: once, run again inside a private network namespace when one can be
// had (as root without a user namespace of its own: the Avahi daemon sets owners of its files),
// then bring its loopback up and run the tests. Without a namespace the tests skip.
inline int run_in_private_network(int argc, char** argv) {
  if (!std::getenv(PRIVATE_NETWORK)) {
    const bool can = test_support::private_network_available();
    ::setenv(PRIVATE_NETWORK, can ? "1" : "0", 1);
    if (can) {
      std::error_code ec;
      std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
      std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>(::geteuid() == 0 ? "-n" : "-rn"),
                              self.data()};
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      ::execvp("unshare", args.data());
      ::setenv(PRIVATE_NETWORK, "0", 1);
    }
  } else if (in_private_network() && !loopback_up()) {
    ::setenv(PRIVATE_NETWORK, "0", 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace lumaro::desktop_app_test
