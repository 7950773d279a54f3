// The desktop app as a real program. Each test runs in a private network namespace of its own
// (the program re-runs itself under `unshare -rn` and brings loopback up), starts its own Xvfb,
// and starts `lumaro` under its own D-Bus session with its folders in a temporary folder; the
// development builds' test hook drives the page.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/base/json.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/test_support/xvfb_server.h"

namespace {

using namespace std::chrono_literals;
using lumaro::base::JsonValue;
using lumaro::test_support::read_file_text;
using lumaro::test_support::spawn_process;
using lumaro::test_support::wait_exit_code;

constexpr const char* PRIVATE_NETWORK = "LM_DESKTOP_APP_TEST_NETWORK";

bool in_private_network() {
  const char* value = std::getenv(PRIVATE_NETWORK);
  return value && std::string_view(value) == "1";
}

// A connection to the app's test hook: one command line out, one JSON answer line back.
class Hook {
 public:
  explicit Hook(lumaro::base::UniqueFd fd) : fd_(std::move(fd)) {}

  // The answer object as it came.
  JsonValue ask(const std::string& line) {
    const std::string out = line + "\n";
    if (::send(fd_.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
    std::string answer;
    char c = 0;
    while (::recv(fd_.get(), &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    auto parsed = lumaro::base::parse_json(answer);
    return parsed ? std::move(*parsed) : JsonValue(answer);
  }

  // The "ok" value; a test failure (and null) on an error answer.
  JsonValue ok(const std::string& line) {
    JsonValue answer = ask(line);
    if (const JsonValue* value = answer.is_object() ? answer.find("ok") : nullptr) return *value;
    ADD_FAILURE() << line.substr(0, 200) << "\n-> " << answer.compact();
    return {};
  }

  // Runs `expression` in the page until it is truthy (at most 25 s); its last value. A run that
  // the page's loading cuts short is run again, for at most 60 s.
  JsonValue wait_in_page(const std::string& expression) {
    const std::string line = "eval const until = Date.now() + 25000; for (;;) { const v = (" + expression +
                             "); if (v || Date.now() > until) return v; await new Promise(r => setTimeout(r, 50)); }";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      JsonValue answer = ask(line);
      if (const JsonValue* value = answer.is_object() ? answer.find("ok") : nullptr) return *value;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << expression << "\n-> " << answer.compact();
        return {};
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // The names of the events the shell sent so far.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    const JsonValue events = ok("events");
    if (const auto* list = events.as_array()) {
      for (const auto& e : *list) {
        if (const JsonValue* name = e.find("event"); name && name->as_string()) names.push_back(*name->as_string());
      }
    }
    return names;
  }

 private:
  lumaro::base::UniqueFd fd_;
};

// Clicks the first enabled button that reads `label`, once the page has one; false when none came.
bool click_button(Hook& hook, const std::string& label) {
  return hook.wait_in_page("(b => b ? (b.click(), true) : false)([...document.querySelectorAll('button')]"
                           ".find(b => b.textContent.includes('" + label + "') && !b.disabled))") == JsonValue(true);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether `pid` has ended, without reaping it.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Asks every shown top-level window titled `title` on `display` to close, as a window manager's
// close button does, until `owner` ends (at most 60 s; a request that comes before the toolkit
// listens is made again); false when no such window came.
bool close_windows_titled(const std::string& display, std::string_view title, pid_t owner) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  };
  const xcb_atom_t protocols = atom("WM_PROTOCOLS");
  const xcb_atom_t delete_window = atom("WM_DELETE_WINDOW");
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !ended(owner)) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    const int count = tree ? xcb_query_tree_children_length(tree) : 0;
    const xcb_window_t* children = tree ? xcb_query_tree_children(tree) : nullptr;
    for (int i = 0; i < count; ++i) {
      xcb_get_property_reply_t* name = xcb_get_property_reply(
          c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
      xcb_get_window_attributes_reply_t* attributes =
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
      const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      if (name && shown &&
          std::string_view(static_cast<const char*>(xcb_get_property_value(name)),
                           static_cast<std::size_t>(xcb_get_property_value_length(name))) == title) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = children[i];
        event.type = protocols;
        event.data.data32[0] = delete_window;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(c);
        found = true;
      }
      std::free(name);
      std::free(attributes);
    }
    std::free(tree);
    std::this_thread::sleep_for(100ms);
  }
  xcb_disconnect(c);
  return found;
}

// Copies `file` to the build's test artifacts as `name`.
void keep_artifact(const std::filesystem::path& file, const std::string& name) {
  const std::filesystem::path artifacts(LUMARO_TEST_ARTIFACTS);
  std::error_code ec;
  std::filesystem::create_directories(artifacts, ec);
  std::filesystem::copy_file(file, artifacts / name, std::filesystem::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
}

class LumaroApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_network()) GTEST_SKIP() << "no private network namespace";
    const std::string xvfb = lumaro::test_support::find_xvfb();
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
  }

  std::filesystem::path runtime() const { return root_ / "run"; }
  std::filesystem::path hook_socket() const { return root_ / "hook.sock"; }
  std::filesystem::path output() const { return root_ / "lumaro.out"; }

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
    return env;
  }

  // `lumaro <args>` under a D-Bus session of its own; it is killed at the end if still running.
  pid_t start_app(std::vector<std::string> args, bool with_folders = true) {
    std::vector<std::string> argv = {"dbus-run-session", "--", LUMARO_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn_process(argv, environment(with_folders), output());
    if (pid > 0) running_.push_back(pid);
    return pid;
  }

  // A later start of the program, as a user would make it; its exit code.
  std::optional<int> start_again(std::vector<std::string> args) {
    std::vector<std::string> argv = {LUMARO_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn_process(argv, environment(), root_ / "second.out");
    if (pid < 0) return std::nullopt;
    return wait_exit_code(pid, 30s);
  }

  std::optional<int> wait_app_exit(pid_t pid, std::chrono::seconds limit) {
    auto code = wait_exit_code(pid, limit);
    std::erase(running_, pid);
    return code;
  }

  // Connects to the hook of `app` once it listens; nothing when the app ends first or after 60 s.
  std::optional<Hook> connect_hook(pid_t app) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, hook_socket().c_str(), hook_socket().string().size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      lumaro::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return Hook(std::move(fd));
      if (::waitpid(app, nullptr, WNOHANG) == app) {
        std::erase(running_, app);
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Waits for the page and its global API, then for the engine's first state.
  void wait_for_the_page(Hook& hook) {
    ASSERT_EQ(hook.wait_in_page("document.readyState === 'complete' && !!window.__LUMARO_SHELL__"), JsonValue(true));
    const JsonValue state = hook.wait_in_page("await window.__LUMARO_SHELL__.core.invoke('get_state')");
    ASSERT_TRUE(state.is_string()) << state.compact();
    auto parsed = lumaro::base::parse_json(*state.as_string());
    ASSERT_TRUE(parsed && parsed->find("engine")) << *state.as_string();
    // A first start opens with the introduction.
    ASSERT_TRUE(click_button(hook, "Skip introduction")) << hook.ok("eval return document.body.innerText;").compact();
  }

  lumaro::test_support::TempFolder root_{"lm-desktop-app"};
  lumaro::test_support::XvfbServer xvfb_;
  std::vector<pid_t> running_;
};

TEST_F(LumaroApp, ServesThePageUnderItsPolicyAndHandsLaterStartsToTheRunningApp) {
  const pid_t app = start_app({"--background"});
  ASSERT_GT(app, 0);
  auto hook = connect_hook(app);
  ASSERT_TRUE(hook) << read_file_text(output());
  wait_for_the_page(*hook);
  EXPECT_EQ(hook->ok("eval return document.visibilityState;"), JsonValue("hidden"));

  // A script of another origin is refused by the page's policy, not by the network.
  const JsonValue refused = hook->ok(
      "eval return await new Promise(resolve => {"
      " document.addEventListener('securitypolicyviolation', e => resolve(e.effectiveDirective + ' ' + e.blockedURI),"
      " {once: true});"
      " const s = document.createElement('script'); s.src = 'https://cdn.example.com/x.js';"
      " s.onload = () => resolve('loaded'); document.head.appendChild(s);"
      " setTimeout(() => resolve('no answer'), 10000); });");
  ASSERT_TRUE(refused.is_string()) << refused.compact();
  EXPECT_TRUE(refused.as_string()->starts_with("script-src")) << *refused.as_string();
  EXPECT_NE(refused.as_string()->find("https://cdn.example.com"), std::string::npos) << *refused.as_string();
  EXPECT_TRUE(contains(hook->event_names(), "lm-state"));

  // A later start shows the running app's window and ends with 0.
  EXPECT_FALSE(contains(hook->event_names(), "lm-shown"));
  EXPECT_EQ(start_again({}), 0) << read_file_text(root_ / "second.out");
  EXPECT_EQ(hook->wait_in_page("document.visibilityState === 'visible'"), JsonValue(true));
  EXPECT_TRUE(contains(hook->event_names(), "lm-shown"));
  // A later "--background" changes nothing; an unknown option shows the window again. A start
  // has reached the main loop when it ends, so a hook command after it runs after its handling.
  const auto shown_after = [&](std::vector<std::string> args) {
    EXPECT_EQ(start_again(std::move(args)), 0);
    (void)hook->ok("eval return true;");
    return std::ranges::count(hook->event_names(), std::string("lm-shown"));
  };
  EXPECT_EQ(shown_after({"--background"}), 1);
  EXPECT_EQ(shown_after({"--no-such-option"}), 2);

  // The web view fills the window's inner size, 1040 x 700 (the PNG header's width and height).
  const auto png = root_ / "window.png";
  EXPECT_EQ(hook->ok("snapshot " + png.string()), JsonValue());
  const std::string picture = read_file_text(png);
  ASSERT_GE(picture.size(), 24u);
  EXPECT_TRUE(picture.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(picture.substr(16, 8), std::string("\0\0\x04\x10\0\0\x02\xbc", 8));
  keep_artifact(png, "lumaro-window.png");

  // "--quit" from a later start ends the running app with 0.
  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(app, 40s), 0) << read_file_text(output());
  EXPECT_EQ(start_again({"--quit"}), 0) << "a quit without a running app";
}

TEST_F(LumaroApp, WithoutLocalAppDataTheStartFailsWithItsText) {
  const pid_t app = start_app({}, false);
  ASSERT_GT(app, 0);
  // The user closes the error box.
  EXPECT_TRUE(close_windows_titled(xvfb_.display(), "KIVO", app));
  EXPECT_EQ(wait_app_exit(app, 60s), 1);
  const std::string out = read_file_text(output());
  EXPECT_NE(out.find("app: cannot start: there is no folder for the app's files (LOCALAPPDATA or HOME is not set)\n"),
            std::string::npos)
      << out;
}

// Folders (and the files directly in them) that others may enter or read.
std::vector<std::string> open_to_others(const std::vector<std::filesystem::path>& folders) {
  namespace fs = std::filesystem;
  const auto others = fs::perms::group_all | fs::perms::others_all;
  std::vector<std::string> open;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) continue;
    if ((fs::status(folder).permissions() & others) != fs::perms::none) open.push_back(folder.string());
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.is_regular_file() && (entry.status().permissions() & others) != fs::perms::none) {
        open.push_back(entry.path().string());
      }
    }
  }
  return open;
}

TEST_F(LumaroApp, TheTestDevicePairsWithTheCodeShownInThePageAndStreams) {
  // An older build left the data and log folders open to others.
  const auto data = root_ / "local" / "LumaroApp";
  std::filesystem::create_directories(data / "logs");
  { std::ofstream(data / "logs" / "lumaro.log") << "older\n"; }
  for (const auto& p : {data, data / "logs", data / "logs" / "lumaro.log"}) {
    std::filesystem::permissions(p, std::filesystem::perms(std::filesystem::is_directory(p) ? 0755 : 0644));
  }
  const pid_t app = start_app({});
  ASSERT_GT(app, 0);
  auto hook = connect_hook(app);
  ASSERT_TRUE(hook) << read_file_text(output());
  wait_for_the_page(*hook);

  // The page's own button opens the pairing window; the engine's new state brings the code in.
  const std::size_t states_before = std::ranges::count(hook->event_names(), std::string("lm-state"));
  ASSERT_TRUE(click_button(*hook, "Pair a new device")) << hook->ok("eval return document.body.innerText;").compact();
  const JsonValue code = hook->wait_in_page(
      "(document.querySelector('[aria-label^=\"Pairing code\"]')?.textContent ?? '').replace(/\\D/g, '')");
  ASSERT_TRUE(code.is_string() && code.as_string()->size() == 6) << code.compact();
  EXPECT_GT(std::ranges::count(hook->event_names(), std::string("lm-state")), static_cast<long>(states_before));

  const auto identity = (root_ / "device.bin").string();
  const auto device_out = root_ / "device.out";
  const std::vector<std::string> device_env = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
  const pid_t pair = spawn_process({LUMARO_TEST_DEVICE_PROGRAM, "pair", "--host", "127.0.0.1", "--port", "47800", "--identity",
                            identity, "--code", *code.as_string()},
                           device_env, device_out);
  ASSERT_EQ(wait_exit_code(pair, 60s), 0) << read_file_text(device_out) << read_file_text(output());

  const pid_t stream = spawn_process({LUMARO_TEST_DEVICE_PROGRAM, "stream", "--host", "127.0.0.1", "--port", "47800",
                              "--identity", identity, "--seconds", "20"},
                             device_env, device_out);
  ASSERT_GT(stream, 0);
  const JsonValue streaming = hook->wait_in_page("document.body.innerText.includes('Extra monitor')");
  EXPECT_EQ(streaming, JsonValue(true)) << hook->ok("eval return document.body.innerText;").compact();
  const auto png = root_ / "streaming.png";
  EXPECT_EQ(hook->ok("snapshot " + png.string()), JsonValue());
  keep_artifact(png, "lumaro-streaming.png");
  ::kill(stream, SIGTERM);
  (void)wait_exit_code(stream, 30s);

  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(app, 40s), 0) << read_file_text(output());
  // Logs, settings with the paired device's key and session reports are the user's alone.
  EXPECT_TRUE(std::filesystem::exists(data / "settings.ini"));
  EXPECT_EQ(open_to_others({data, data / "logs", data / "metrics"}), std::vector<std::string>{});
}

// A JavaScript string literal of `text`.
std::string js_text(std::string_view text) { return lumaro::base::json_text(JsonValue(text)); }

// Presses the enabled button whose accessible name is exactly `name`, once the page has one.
bool press(Hook& hook, std::string_view name) {
  return hook.wait_in_page("(b => b ? (b.click(), true) : false)([...document.querySelectorAll('button')]"
                           ".find(b => b.getAttribute('aria-label') === " + js_text(name) + " && !b.disabled))") ==
         JsonValue(true);
}

// Types `text` into the field named `name` as a user's typing reaches the page's handlers.
bool type_into(Hook& hook, std::string_view name, std::string_view text) {
  return hook.wait_in_page("(i => i ? (Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set"
                           ".call(i, " + js_text(text) + "), i.dispatchEvent(new Event('input', {bubbles: true})), true)"
                           " : false)([...document.querySelectorAll('input')].find(i => i.getAttribute('aria-label') === " +
                           js_text(name) + "))") == JsonValue(true);
}

// Waits until the page's text has `text`; false when it did not come.
bool shows(Hook& hook, std::string_view text) {
  return hook.wait_in_page("document.body.innerText.includes(" + js_text(text) + ")") == JsonValue(true);
}

// Every file in a "logs" folder under `folder`, as one text.
std::string log_files_text(const std::filesystem::path& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && entry.path().parent_path().filename() == "logs") {
      text += read_file_text(entry.path()) + "\n";
    }
  }
  return text;
}

// Whether `digits` stands in `text` as a number of its own (not inside a longer one).
bool has_number(const std::string& text, const std::string& digits) {
  for (std::size_t at = text.find(digits); at != std::string::npos; at = text.find(digits, at + 1)) {
    const bool before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
    const std::size_t end = at + digits.size();
    const bool after = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
    if (!before && !after) return true;
  }
  return false;
}

TEST_F(LumaroApp, TheSettingsPageSignsInByEmailLinkAndByPhoneCodeAndSignsOut) {
  const pid_t app = start_app({});
  ASSERT_GT(app, 0);
  auto hook = connect_hook(app);
  ASSERT_TRUE(hook) << read_file_text(output());
  wait_for_the_page(*hook);
  const auto page_text = [&] { return hook->ok("eval return document.body.innerText;").compact(); };
  ASSERT_EQ(hook->wait_in_page("(t => t ? (t.click(), true) : false)(document.getElementById('nav-settings'))"),
            JsonValue(true));
  // The development build's fake backend says what it is.
  ASSERT_TRUE(shows(*hook, "This is a test sign-in: nothing is sent, and the link opens by itself after a few seconds."))
      << page_text();

  // E-mail link: the fake backend opens the link on this computer's listener after 3 s.
  ASSERT_TRUE(type_into(*hook, "Email address", "ada@example.com")) << page_text();
  ASSERT_TRUE(press(*hook, "Send sign-in link")) << page_text();
  EXPECT_TRUE(shows(*hook, "We sent a sign-in link to ada@example.com. Open it on this computer to sign in."))
      << page_text();
  ASSERT_TRUE(shows(*hook, "Signed in as ada@example.com")) << page_text();
  // The section in the middle of the window for the picture.
  EXPECT_EQ(hook->ok("eval [...document.querySelectorAll('button')].find(b => b.getAttribute('aria-label') === "
                     "'Sign out')?.scrollIntoView({block: 'center', behavior: 'instant'});"
                     " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                     " return document.body.innerText.includes('Signed in as ada@example.com');"),
            JsonValue(true));
  const auto png = root_ / "account.png";
  EXPECT_EQ(hook->ok("snapshot " + png.string()), JsonValue());
  keep_artifact(png, "lumaro-account.png");
  ASSERT_TRUE(press(*hook, "Sign out")) << page_text();
  ASSERT_TRUE(shows(*hook, "Signing in is optional: KIVO works fully without an account.")) << page_text();
  EXPECT_FALSE(page_text().contains("Signed in as"));

  // Phone code: the development control approves it as the test account; the page asks first.
  ASSERT_TRUE(press(*hook, "Sign in with your phone")) << page_text();
  const JsonValue code = hook->wait_in_page(
      "(document.querySelector('[data-testid=\"account-code\"]')?.textContent ?? '').replace(/\\D/g, '')");
  ASSERT_TRUE(code.is_string() && code.as_string()->size() == 6) << code.compact() << page_text();
  ASSERT_TRUE(press(*hook, "Test approval")) << page_text();
  ASSERT_TRUE(shows(*hook, "Sign in as tester@example.com?")) << page_text();
  EXPECT_TRUE(shows(*hook, "Say yes only if it’s your account.")) << page_text();
  ASSERT_TRUE(press(*hook, "Yes, sign in")) << page_text();
  ASSERT_TRUE(shows(*hook, "Signed in as tester@example.com")) << page_text();
  ASSERT_TRUE(press(*hook, "Sign out")) << page_text();
  ASSERT_TRUE(shows(*hook, "Signing in is optional: KIVO works fully without an account.")) << page_text();
  EXPECT_TRUE(contains(hook->event_names(), "lm-account"));

  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(app, 40s), 0) << read_file_text(output());
  // The logs name the flows but hold no token, link code or device code.
  const std::string logs = log_files_text(root_ / "local") + read_file_text(output());
  EXPECT_NE(logs.find("account: "), std::string::npos) << logs;
  for (const char* secret : {"fake-refresh-", "fake-id-token-", "fake-custom-token", "oobCode"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
  EXPECT_FALSE(has_number(logs, *code.as_string())) << *code.as_string();
}

// Brings the loopback interface of the new namespace up.
bool loopback_up() {
  lumaro::base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv(PRIVATE_NETWORK)) {
    // Once: run again inside a private network namespace when one can be had.
    const bool can = lumaro::test_support::private_network_available();
    ::setenv(PRIVATE_NETWORK, can ? "1" : "0", 1);
    if (can) {
      std::error_code ec;
      std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
      std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-rn"), self.data()};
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
