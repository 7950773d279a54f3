// The desktop app as a real program, in the fixture of app_fixture.h: its page, pairing and
// streaming with the test device, its settings, its sign-in and one simulated computer shared
// with lumaro-setup.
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
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/base/json.h"
#include "lumaro/base/mutex.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/dns_sd/dns_sd.h"
#include "lumaro/dns_sd/service_record.h"
#include "lumaro/platform/device_tree.h"
#include "lumaro/platform/dns_service_linux.h"
#include "app_fixture.h"
#include "lumaro/platform/sandbox.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/test_device/wire_peer.h"
#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/input_wire.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/test_support/xvfb_server.h"
#include "lumaro/transport/discovery.h"
#include "lumaro/transport/keys.h"

namespace {

using namespace std::chrono_literals;
using lumaro::base::JsonValue;
using lumaro::test_support::read_file_text;
using lumaro::test_support::spawn_process;
using lumaro::test_support::wait_exit_code;

using namespace lumaro::desktop_app_test;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether `pid` has ended, without reaping it.
bool ended(pid_t pid) {
  // Zeroed first, because with WNOHANG waitid also returns 0 while the child still runs and then
  // leaves si_pid at 0. Comparing si_pid with `pid` tells the two cases apart.
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so a later wait can still collect its exit code. For a pid
  // that was already reaped waitid fails and the answer is false, so ask before reaping.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Asks every shown top-level window titled `title` on `display` to close, as a window manager's
// close button does, until `owner` ends (at most 60 s; a request that comes before the toolkit
// listens is made again); false when no such window came.
bool close_windows_titled(const std::string& display, std::string_view title, pid_t owner) {
  // xcb_connect returns a connection object even when it fails, so the error is asked for
  // separately and the object has to be released in that case too.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  // The search covers the direct children of the first screen's root window and does not go deeper
  // into the window tree.
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // Looks up an atom by name. The 0 is only_if_exists, so the X server creates a name it does not
  // know yet; a lost reply gives XCB_ATOM_NONE. The caller owns xcb replies, hence the free.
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
  // Each pass lists the windows afresh, because the window may appear, or start to listen, long
  // after the process starts. The loop ends when `owner` ends or after 60 s.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !ended(owner)) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    // Without a reply the count is 0, so the pass does nothing but sleep and the next one tries
    // again.
    const int count = tree ? xcb_query_tree_children_length(tree) : 0;
    const xcb_window_t* children = tree ? xcb_query_tree_children(tree) : nullptr;
    for (int i = 0; i < count; ++i) {
      // The length is in units of 4 bytes, so 64 reads up to 256 bytes of the title. The reply is
      // null when the window went away after the tree was read, which is why `name` and
      // `attributes` are tested before use.
      xcb_get_property_reply_t* name = xcb_get_property_reply(
          c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
      xcb_get_window_attributes_reply_t* attributes =
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
      const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      // The property value has no terminating zero, so the view is built from the reply's own
      // length; the title has to match completely.
      if (name && shown &&
          std::string_view(static_cast<const char*>(xcb_get_property_value(name)),
                           static_cast<std::size_t>(xcb_get_property_value_length(name))) == title) {
        // The WM_DELETE_WINDOW message of the X window manager conventions: type WM_PROTOCOLS,
        // 32-bit data, the protocol's atom first and a time stamp second. It asks the program to
        // close its window, so the program runs its own closing code instead of losing its
        // connection.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = children[i];
        event.type = protocols;
        event.data.data32[0] = delete_window;
        event.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the X server delivers the event to the client that created the
        // window.
        xcb_send_event(c, 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        // xcb buffers requests; the flush sends this one before the sleep below.
        xcb_flush(c);
        // Records that a request was sent, not that the window closed. The caller learns how the
        // process ended from its exit code.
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
  // copy_file sets `ec` anew, so the check below is about the copy alone; a folder that could not
  // be created shows up as a failed copy. Overwriting lets a repeated run replace its earlier
  // picture.
  std::filesystem::copy_file(file, artifacts / name, std::filesystem::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Adds nothing to the fixture; it gives the tests below their suite name.
class LumaroApp : public AppFixture {};

// One app process serves the whole test: it starts hidden, is shown by a later start, counts
// further starts, is drawn to a picture and is ended by a last start. The steps build on each
// other, since the event counts add up over the process's life.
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
  // The promise settles in one of three ways: the violation event gives the directive and the
  // address, a loaded script gives "loaded", and 10 s without either gives "no answer". The last
  // two are strings as well, so the checks below tell them apart.
  ASSERT_TRUE(refused.is_string()) << refused.compact();
  // A prefix check, because a browser may name the more specific directive script-src-elem here.
  EXPECT_TRUE(refused.as_string()->starts_with("script-src")) << *refused.as_string();
  EXPECT_NE(refused.as_string()->find("https://cdn.example.com"), std::string::npos) << *refused.as_string();
  EXPECT_TRUE(contains(hook->event_names(), "lm-state"));

  // A later start shows the running app's window and ends with 0.
  EXPECT_FALSE(contains(hook->event_names(), "lm-shown"));
  // The second process has to end by itself with 0 while the first keeps running; its output goes
  // to a file of its own.
  EXPECT_EQ(start_again({}), 0) << read_file_text(root_ / "second.out");
  EXPECT_EQ(hook->wait_in_page("document.visibilityState === 'visible'"), JsonValue(true));
  EXPECT_TRUE(contains(hook->event_names(), "lm-shown"));
  // A later "--background" changes nothing; an unknown option shows the window again. A start
  // has reached the main loop when it ends, so a hook command after it runs after its handling.
  const auto shown_after = [&](std::vector<std::string> args) {
    EXPECT_EQ(start_again(std::move(args)), 0);
    (void)hook->ok("eval return true;");
    // Counts the events since the app started, so the expected numbers accumulate: the plain start
    // above made 1, "--background" leaves it at 1 and the unknown option makes it 2.
    return std::ranges::count(hook->event_names(), std::string("lm-shown"));
  };
  EXPECT_EQ(shown_after({"--background"}), 1);
  EXPECT_EQ(shown_after({"--no-such-option"}), 2);

  // The web view fills the window's inner size, 1040 x 700 (the PNG header's width and height).
  const auto png = root_ / "window.png";
  // A successful snapshot answers null. An error answer also comes back as null from ok(), but by
  // then ok() has recorded a test failure.
  EXPECT_EQ(hook->ok("snapshot " + png.string()), JsonValue());
  const std::string picture = read_file_text(png);
  // A PNG begins with 8 signature bytes, then 4 bytes of chunk length and the 4 letters IHDR.
  // Width and height follow at bytes 16 to 23, so 24 bytes must be there before they are read.
  ASSERT_GE(picture.size(), 24u);
  EXPECT_TRUE(picture.starts_with("\x89PNG\r\n\x1a\n"));
  // Both numbers are big-endian: 0x0410 is 1040 and 0x02bc is 700. The explicit length 8 is needed
  // because the literal holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(picture.substr(16, 8), std::string("\0\0\x04\x10\0\0\x02\xbc", 8));
  keep_artifact(png, "lumaro-window.png");

  // "--quit" from a later start ends the running app with 0.
  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(app, 40s), 0) << read_file_text(output());
  // With nothing to quit, "--quit" still ends with 0, so a script may call it without first asking
  // whether the app runs.
  EXPECT_EQ(start_again({"--quit"}), 0) << "a quit without a running app";
}

// The failure has to reach the user in three ways: an error box, exit code 1 and the reason in the
// program's output.
TEST_F(LumaroApp, WithoutLocalAppDataTheStartFailsWithItsText) {
  const pid_t app = start_app({}, false);
  ASSERT_GT(app, 0);
  // The user closes the error box.
  EXPECT_TRUE(close_windows_titled(xvfb_.display(), "KIVO", app));
  // close_windows_titled looks at the process without reaping it, so the exit code is still there
  // to collect.
  EXPECT_EQ(wait_app_exit(app, 60s), 1);
  const std::string out = read_file_text(output());
  EXPECT_NE(out.find("app: cannot start: there is no folder for the app's files (LOCALAPPDATA or HOME is not set)\n"),
            std::string::npos)
      << out;
}

// Folders (and the files directly in them) that others may enter or read.
std::vector<std::string> open_to_others(const std::vector<std::filesystem::path>& folders) {
  namespace fs = std::filesystem;
  // The mask is octal 077, and one bit of it is enough to list an entry: 0755 leaves 055 and is
  // listed, 0700 leaves 0 and is not.
  const auto others = fs::perms::group_all | fs::perms::others_all;
  std::vector<std::string> open;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // A folder that does not exist is skipped without a word, so an empty result does not show
    // that the folder was made.
    if (!fs::exists(folder, ec)) continue;
    if ((fs::status(folder).permissions() & others) != fs::perms::none) open.push_back(folder.string());
    // The listing does not go into subfolders; a caller names each folder it wants looked at, as
    // the pairing test does with logs and metrics.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.is_regular_file() && (entry.status().permissions() & others) != fs::perms::none) {
        open.push_back(entry.path().string());
      }
    }
  }
  return open;
}

// Runs the test device as a separate program, first to pair and then to stream, against the app on
// the X server's desktop. It starts from data folders with wide permissions to show that the app
// tightens what it finds, not just what it creates.
TEST_F(LumaroApp, TheTestDevicePairsWithTheCodeShownInThePageAndStreams) {
  // An older build left the data and log folders open to others.
  const auto data = root_ / "local" / "LumaroApp";
  std::filesystem::create_directories(data / "logs");
  { std::ofstream(data / "logs" / "lumaro.log") << "older\n"; }
  // The modes are set explicitly, because the ones given at creation depend on the umask of
  // whoever runs the test.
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
  // The state events were counted before this click, so the comparison after it shows that pairing
  // brought at least one new one.
  ASSERT_TRUE(click_button(*hook, "Pair a new device")) << hook->ok("eval return document.body.innerText;").compact();
  // Stripping everything but digits turns a code shown as "123 456" into "123456". While the
  // element is missing the expression is an empty string, which is falsy, so wait_in_page keeps
  // polling.
  const JsonValue code = hook->wait_in_page(
      "(document.querySelector('[aria-label^=\"Pairing code\"]')?.textContent ?? '').replace(/\\D/g, '')");
  ASSERT_TRUE(code.is_string() && code.as_string()->size() == 6) << code.compact();
  EXPECT_GT(std::ranges::count(hook->event_names(), std::string("lm-state")), static_cast<long>(states_before));

  // The pair and the stream command name the same identity file. That is what lets the second run
  // connect without a code.
  const auto identity = (root_ / "device.bin").string();
  const auto device_out = root_ / "device.out";
  // Turns off leak checking in an AddressSanitizer build of the device, where a reported leak
  // would change the exit code that the test reads.
  const std::vector<std::string> device_env = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
  const pid_t pair = spawn_process({LUMARO_TEST_DEVICE_PROGRAM, "pair", "--host", "127.0.0.1", "--port", "47800", "--identity",
                            identity, "--code", *code.as_string()},
                           device_env, device_out);
  // Pairing has to be complete before the stream command starts, as that one brings no code.
  ASSERT_EQ(wait_exit_code(pair, 60s), 0) << read_file_text(device_out) << read_file_text(output());

  // Runs beside the test for up to 20 s while the page is examined. The SIGTERM below ends it
  // early, so its exit code is not checked.
  const pid_t stream = spawn_process({LUMARO_TEST_DEVICE_PROGRAM, "stream", "--host", "127.0.0.1", "--port", "47800",
                              "--identity", identity, "--seconds", "20"},
                             device_env, device_out);
  ASSERT_GT(stream, 0);
  // The page's words do not settle the mode: the text looked for here names an extra monitor,
  // while the engine's own state below has to say "mirror".
  const JsonValue streaming = hook->wait_in_page("document.body.innerText.includes('Extra monitor')");
  EXPECT_EQ(streaming, JsonValue(true)) << hook->ok("eval return document.body.innerText;").compact();
  // On the X server's desktop the host can only mirror, and the engine says so.
  const JsonValue engine = hook->ok(
      "eval return JSON.parse(await window.__LUMARO_SHELL__.core.invoke('get_state')).engine;");
  // get_state gives JSON as a string, which the page parses before it returns the engine part, so
  // an object arrives here.
  ASSERT_TRUE(engine.is_object()) << engine.compact();
  EXPECT_EQ(*engine.find("mode"), JsonValue("mirror")) << engine.compact();
  ASSERT_TRUE(engine.find("line") && engine.find("line")->as_string()) << engine.compact();
  EXPECT_TRUE(engine.find("line")->as_string()->starts_with("Mirroring the main display")) << engine.compact();
  const auto png = root_ / "streaming.png";
  EXPECT_EQ(hook->ok("snapshot " + png.string()), JsonValue());
  keep_artifact(png, "lumaro-streaming.png");
  ::kill(stream, SIGTERM);
  (void)wait_exit_code(stream, 30s);

  // The app is ended before the files are examined, so what it writes while closing is covered
  // too.
  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(app, 40s), 0) << read_file_text(output());
  // Logs, settings with the paired device's key and session reports are the user's alone.
  EXPECT_TRUE(std::filesystem::exists(data / "settings.ini"));
  // The folders and the log file that were opened to others above must now be closed to them. A
  // missing folder would pass unseen here, which is why settings.ini is looked for separately.
  EXPECT_EQ(open_to_others({data, data / "logs", data / "metrics"}), std::vector<std::string>{});
}

// Whether `digits` stands in `text` as a number of its own (not inside a longer one).
bool has_number(const std::string& text, const std::string& digits) {
  // The search goes on one character after each hit, so overlapping hits are tried too. For
  // "123456" in "9123456 123456" the hit at 1 follows a 9 and is passed over, and the hit at 8
  // stands alone, so the result is true.
  for (std::size_t at = text.find(digits); at != std::string::npos; at = text.find(digits, at + 1)) {
    // isdigit is defined for unsigned char values and EOF, so a char that may be negative is
    // converted first. At the start of the text nothing stands before the hit.
    const bool before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
    const std::size_t end = at + digits.size();
    const bool after = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
    if (!before && !after) return true;
  }
  return false;
}

// Waits until `file` holds `text` (at most 20 s); its last content.
std::string wait_for_file_text(const std::filesystem::path& file, std::string_view text) {
  // The file is read at least once, and a timeout returns the last content instead of failing.
  // Callers therefore check the text themselves and can print what was there.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string content = read_file_text(file);
  while (!content.contains(text) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    content = read_file_text(file);
  }
  return content;
}

// Two runs of the app share one data folder. The first changes both settings in the page and the
// test waits for each to reach the file; the second has to start with them.
TEST_F(LumaroApp, ALanguageChoiceAndTheUsageOptOutAreSavedAndComeBackAfterARestart) {
  const auto ini = root_ / "local" / "LumaroApp" / "desktop-app.ini";
  const pid_t app = start_app({});
  ASSERT_GT(app, 0);
  auto hook = connect_hook(app);
  ASSERT_TRUE(hook) << read_file_text(output());
  wait_for_the_page(*hook);
  const auto page_text = [&] { return hook->ok("eval return document.body.innerText;").compact(); };
  // The expression clicks and gives true once the element exists, and gives false until then.
  // wait_in_page stops at the first truthy value, so the click happens once.
  ASSERT_EQ(hook->wait_in_page("(t => t ? (t.click(), true) : false)(document.getElementById('nav-settings'))"),
            JsonValue(true));
  // The switch is kept by its element: its label follows the language.
  ASSERT_EQ(hook->wait_in_page("!!(window.usageSwitch = document.querySelector("
                               "'[role=switch][aria-label=\"Share anonymous usage data\"]'))"),
            JsonValue(true))
      << page_text();
  // Options are found by role and label. "Deutsch" is the language's own name for itself.
  ASSERT_EQ(hook->wait_in_page("(r => r ? (r.click(), true) : false)(document.querySelector("
                               "'[role=radio][aria-label=\"Deutsch\"]'))"),
            JsonValue(true));
  EXPECT_EQ(hook->wait_in_page("document.documentElement.lang === 'de'"), JsonValue(true));
  // The line break belongs to the searched text, so a longer value that merely begins with "de"
  // does not count. Waiting here also puts the language in the file before the second setting
  // changes.
  EXPECT_TRUE(wait_for_file_text(ini, "language=de\n").contains("language=de\n")) << read_file_text(ini);
  // Uses the element stored in `window` earlier, since a search by the English label would no
  // longer find it.
  ASSERT_EQ(hook->ok("eval window.usageSwitch.click(); return true;"), JsonValue(true));
  EXPECT_EQ(hook->wait_in_page("window.usageSwitch.getAttribute('aria-checked') === 'false'"), JsonValue(true));
  // The whole file is compared, so the second save has to keep the language written by the first
  // and must not touch the other settings.
  EXPECT_EQ(wait_for_file_text(ini, "share_usage_data=false"),
            "# Lumaro desktop app settings, written by the app.\nlanguage=de\nintroduction_completed_version=1\n"
            "update_automatically=true\nshare_usage_data=false\n");
  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(app, 40s), 0) << read_file_text(output());
  const std::string logs = log_files_text(root_ / "local");
  EXPECT_TRUE(logs.contains("usage: sharing anonymous usage data turned off")) << logs;
  EXPECT_FALSE(logs.contains("settings could not be saved")) << logs;

  // After a restart both choices are back, and sharing stays off.
  const pid_t again = start_app({});
  ASSERT_GT(again, 0);
  auto second = connect_hook(again);
  ASSERT_TRUE(second) << read_file_text(output());
  // Checks the setting as the shell holds it and the language as the page applies it, because
  // either could be right without the other.
  EXPECT_EQ(second->wait_in_page("(await window.__LUMARO_SHELL__.core.invoke('ui_settings')).shareUsageData === false"
                                 " && document.documentElement.lang === 'de'"),
            JsonValue(true));
  // Opens the settings again for the check after it. That check gets the attribute's text "false",
  // which as a non-empty string is truthy in JavaScript, so the wait ends as soon as the switch is
  // there.
  ASSERT_EQ(second->wait_in_page("(t => t ? (t.click(), true) : false)(document.getElementById('nav-settings'))"),
            JsonValue(true));
  // The settings page's second switch is the usage one.
  EXPECT_EQ(second->wait_in_page("document.querySelectorAll('[role=switch]')[1]?.getAttribute('aria-checked')"),
            JsonValue("false"));
  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(again, 40s), 0) << read_file_text(output());
  // Loading a saved opt-out must not be logged as the user turning sharing on.
  EXPECT_FALSE(read_file_text(output()).contains("sharing anonymous usage data turned on"));
}

// The two variables name different languages, so the result shows which one was used. The
// overrides are set before start_app, as a process gets its environment when it starts.
TEST_F(LumaroApp, TheSystemLanguageIsTheOneTheShellReportsNotTheProcessLocale) {
  env_overrides_ = {"LANGUAGE=de", "LANG=en_US.UTF-8"};
  const pid_t app = start_app({});
  ASSERT_GT(app, 0);
  auto hook = connect_hook(app);
  ASSERT_TRUE(hook) << read_file_text(output());
  EXPECT_EQ(hook->wait_in_page("(await window.__LUMARO_SHELL__.core.invoke('app_info')).osLanguage"), JsonValue("de"));
  // The stored choice stays "system" while the page uses German: the language is worked out from
  // the setting and not written back into it.
  EXPECT_EQ(hook->wait_in_page("(await window.__LUMARO_SHELL__.core.invoke('ui_settings')).language"),
            JsonValue("system"));
  // Gives false until the introduction's title exists and the page's language after that, so the
  // language is read from a page that has been drawn.
  EXPECT_EQ(hook->wait_in_page("!!document.getElementById('intro-title') && document.documentElement.lang"),
            JsonValue("de"))
      << hook->ok("eval return document.body.innerText;").compact();
  // The English label must be gone; the language attribute alone would not show that the texts
  // were translated.
  EXPECT_EQ(hook->ok("eval return document.body.innerText.includes('Skip introduction');"), JsonValue(false));
  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(app, 40s), 0) << read_file_text(output());
}

// Goes through both ways of signing in within one app process, signing out after each, so the
// second starts from the same signed-out page. The end looks through the logs for anything that
// belongs in neither of them.
TEST_F(LumaroApp, TheSettingsPageSignsInByEmailLinkAndByPhoneCodeAndSignsOut) {
  if (!FAKE_ACCOUNT_BACKEND) GTEST_SKIP() << "this build of lumaro has no development account backend";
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
  // Checked after the signed-out text has appeared, because the page changes some time after the
  // click.
  EXPECT_FALSE(page_text().contains("Signed in as"));

  // Phone code: the development control approves it as the test account; the page asks first.
  ASSERT_TRUE(press(*hook, "Sign in with your phone")) << page_text();
  // The code is kept beyond the sign-in, since the end of the test looks for it in the logs.
  const JsonValue code = hook->wait_in_page(
      "(document.querySelector('[data-testid=\"account-code\"]')?.textContent ?? '').replace(/\\D/g, '')");
  ASSERT_TRUE(code.is_string() && code.as_string()->size() == 6) << code.compact() << page_text();
  ASSERT_TRUE(press(*hook, "Test approval")) << page_text();
  // The approval alone must not sign in: the page first names the account and waits for the user's
  // yes.
  ASSERT_TRUE(shows(*hook, "Sign in as tester@example.com?")) << page_text();
  EXPECT_TRUE(shows(*hook, "Say yes only if it’s your account.")) << page_text();
  ASSERT_TRUE(press(*hook, "Yes, sign in")) << page_text();
  ASSERT_TRUE(shows(*hook, "Signed in as tester@example.com")) << page_text();
  ASSERT_TRUE(press(*hook, "Sign out")) << page_text();
  ASSERT_TRUE(shows(*hook, "Signing in is optional: KIVO works fully without an account.")) << page_text();
  EXPECT_TRUE(contains(hook->event_names(), "lm-account"));

  // Ending the app first means that log lines written while it closes are searched as well.
  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(app, 40s), 0) << read_file_text(output());
  // The logs name the flows but hold no token, link code or device code.
  const std::string logs = log_files_text(root_ / "local") + read_file_text(output());
  EXPECT_NE(logs.find("account: "), std::string::npos) << logs;
  for (const char* secret : {"fake-refresh-", "fake-id-token-", "fake-custom-token", "oobCode"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
  // Looks for the code as a number of its own, because its six digits can occur by chance inside a
  // longer number such as a time stamp.
  EXPECT_FALSE(has_number(logs, *code.as_string())) << *code.as_string();
}

// --- One simulated computer: lumaro-setup, the app and the test device ------------------------

constexpr const char* INSTALL_FOLDER = "C:\\Program Files\\Lumaro";

// A D-Bus system bus and an Avahi daemon inside the test's network namespace, on a veth pair
// that exists only there (10.78.0.1/24 and 10.78.0.2/24); killed when dropped.
class AvahiDaemons {
 public:
  // The folder must exist already; the configuration files, the bus socket and the logs are put
  // there.
  explicit AvahiDaemons(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~AvahiDaemons() {
    // Avahi goes first because it is connected to the bus. A pid that is still -1 or 0 belongs to
    // a daemon that did not start and is passed over.
    for (const pid_t pid : {avahi_, dbus_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      // A daemon that does not end within 5 s of SIGTERM is killed and reaped, so it does not
      // outlive the test.
      if (!wait_exit_code(pid, 5s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // The bus address, or the reason the daemons do not run.
  std::expected<std::string, std::string> start() {
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    const auto log = dir_ / "setup.log";
    // The order matters: the pair must exist before its ends can take addresses. Both ends are set
    // up because a veth end has no carrier while its peer is down.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "link", "add", "lmveth0", "type", "veth", "peer", "name", "lmveth1"},
          {"ip", "addr", "add", "10.78.0.1/24", "dev", "lmveth0"},
          {"ip", "addr", "add", "10.78.0.2/24", "dev", "lmveth1"},
          {"ip", "link", "set", "lmveth0", "up"},
          {"ip", "link", "set", "lmveth1", "up"}}) {
      // The first command that fails ends the start, and its output becomes the reason the caller
      // sees.
      if (wait_exit_code(spawn_process(command, env, log), 10s) != 0) return std::unexpected(read_file_text(log));
    }
    const auto bus = dir_ / "system_bus_socket";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // dbus-daemon reads it.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path=" << bus.string() << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    // --nofork keeps the daemon in the process started here, so dbus_ is the pid that the
    // destructor has to stop.
    dbus_ = spawn_process({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile",
                           "--nosyslog"},
                          env, dir_ / "dbus.log");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(bus) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The loop above ends on the socket or on the time limit, so the socket is looked for once
    // more to tell which it was. Avahi needs the bus to be there when it starts.
    if (!std::filesystem::exists(bus)) return std::unexpected("no system bus: " + read_file_text(dir_ / "dbus.log"));
    // Limits the daemon to one end of the veth pair and to IPv4, the address family configured
    // above.
    std::ofstream(dir_ / "avahi-daemon.conf")
        << "[server]\nhost-name=lmapp-host\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
           "allow-interfaces=lmveth0\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-addresses=yes\npublish-hinfo=no\npublish-workstation=no\npublish-domain=no\n"
           "[reflector]\nenable-reflector=no\n";
    // An empty /run and no static services of the computer's own daemon.
    const std::string script =
        "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /etc/avahi/services && "
        "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f " +
        (dir_ / "avahi-daemon.conf").string();
    // The private mount namespace keeps both tmpfs mounts away from the test process. unshare and
    // the shell's exec each replace their process, so avahi_ ends up as the daemon's own pid and
    // signals reach it directly.
    avahi_ = spawn_process({"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script},
                           {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus.string()},
                           dir_ / "avahi.log");
    // A positive pid means that the process was started, not that the daemon answers. The caller
    // finds that out by connecting and by asking ended().
    if (avahi_ <= 0) return std::unexpected(std::string("cannot start avahi-daemon"));
    return "unix:path=" + bus.string();
  }

  std::string log() const { return read_file_text(dir_ / "avahi.log"); }
  // Also true when start() got no daemon running. The leading :: picks the free function, which
  // this member would otherwise hide; that one does not reap, so the destructor can still wait for
  // the pid.
  bool ended() const { return avahi_ <= 0 || ::ended(avahi_); }

 private:
  std::filesystem::path dir_;
  // Both pids stay at -1 until their process is started, which the destructor relies on after a
  // start() that returned early.
  pid_t dbus_ = -1;
  pid_t avahi_ = -1;
};

// The engine log's lines without their time stamps.
std::vector<std::string> engine_log_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file_text(file));
  for (std::string line; std::getline(in, line);) {
    // Everything up to the first blank is the time stamp: "12:00:01 app: up" becomes "app: up". A
    // line without a blank is kept whole.
    const auto blank = line.find(' ');
    lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return lines;
}

// The host record that the discovery responder at 127.0.0.1:47802 answers "LMDQ" with.
struct AnsweredRecord {
  // In host byte order, already converted from the answer.
  std::uint16_t control_port = 0;
  std::string name;
};
std::optional<AnsweredRecord> ask_discovery() {
  lumaro::base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // 300 ms. Without a limit recv would block for good when the responder is not up yet; with it
  // the function returns empty and the caller can ask again.
  timeval wait{0, 300000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(47802);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char query[6] = {'L', 'M', 'D', 'Q', 0, 0};
  if (::sendto(fd.get(), query, sizeof(query), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 6) return {};
  std::uint8_t answer[256];
  const ssize_t n = ::recv(fd.get(), answer, sizeof(answer), 0);
  // The length comes first, so byte 18 is read only if it was received; recv's -1 is caught by the
  // same test. Byte 18 holds the name's length, and the datagram must be exactly that long: a name
  // of 5 bytes needs n to be 24.
  if (n < 19 || std::memcmp(answer, "LMDR", 4) != 0 || 19 + answer[18] != n) return {};
  // The port is big-endian in bytes 14 and 15: 0xBA and 0xB8 give 0xBAB8, which is 47800. The name
  // has no terminating zero, so its length is passed along.
  return AnsweredRecord{static_cast<std::uint16_t>(answer[14] << 8 | answer[15]),
                        std::string(reinterpret_cast<const char*>(answer + 19), answer[18])};
}

// One session of the test device: Hello, the host's Accept, then the video and the host's
// control messages taken on a thread of its own while the test sends.
class DeviceSession {
 public:
  // Gives a session whose receiving thread already runs, or null with the reason in `error`. The
  // device must be paired before, because no pairing code is offered here.
  static std::unique_ptr<DeviceSession> open(lumaro::test_device::SecureClient& device, std::string& error) {
    const auto host = *lumaro::test_device::socket_address("127.0.0.1", 47800);
    auto peer = lumaro::test_device::connect_control(host);
    if (!peer) return fail(error, "cannot connect: " + peer.error().text());
    auto secured = device.connect(std::move(peer->channel), lumaro::test_device::ConnectOptions{});
    if (!secured) return fail(error, "handshake: " + secured.error().text());
    if (secured->status.status != lumaro::protocol::AuthStatusCode::Accepted) return fail(error, "not let in");
    // The constructor is private, which std::make_unique cannot reach, so the object is made with
    // new.
    auto session = std::unique_ptr<DeviceSession>(new DeviceSession(std::move(*secured)));
    // A landscape screen of 1280 x 800 at 60 Hz that takes H.264. Each session says the same, so
    // an orientation other than landscape in the Accept comes from the host.
    lumaro::protocol::Hello hello;
    hello.display.width = 1280;
    hello.display.height = 800;
    hello.display.refresh_mhz = 60000;
    hello.display.decoders = lumaro::protocol::DecoderSet::of(lumaro::protocol::VideoCodec::h264);
    if (!session->send(hello)) return fail(error, "cannot send Hello");
    // Other control messages may come before the Accept, so up to 16 are read. Those are dropped
    // and do not reach received_. An error, a closed channel or 15 s of silence ends the attempt.
    for (int i = 0; i < 16 && !session->accept_; ++i) {
      auto got = session->secure_.control->recv(15s);
      if (!got || !*got) return fail(error, "no answer to Hello");
      if (auto* a = std::get_if<lumaro::protocol::Accept>(&**got)) session->accept_ = *a;
      if (std::holds_alternative<lumaro::protocol::Reject>(**got)) return fail(error, "rejected");
    }
    if (!session->accept_) return fail(error, "no Accept");
    // Video comes from the same host on the port named in the Accept, so the address is copied and
    // its port replaced, in network byte order.
    sockaddr_storage video = host;
    reinterpret_cast<sockaddr_in&>(video).sin_port = htons(session->accept_->video_port);
    auto udp = lumaro::test_device::DeviceUdp::create(video);
    if (!udp) return fail(error, "no video socket");
    // Started last: the thread takes the epoch from accept_, and from here on it is the reader of
    // the control channel that this function has been reading itself.
    session->start(std::move(*udp));
    return session;
  }

  ~DeviceSession() {
    // The thread uses the members, so it must be stopped and joined before they are destroyed. It
    // notices the flag at its next pass.
    stop_ = true;
    // Not joinable when open() gave up before it started the thread.
    if (thread_.joinable()) thread_.join();
  }

  // Valid for a session that open() returned, as open() fails without an Accept.
  const lumaro::protocol::Accept& accept() const { return *accept_; }
  // Runs on the test's thread while the session's own thread receives on the same channel. False
  // when the message could not be sent.
  bool send(const lumaro::protocol::ControlMessage& message) { return secure_.control->send(message).has_value(); }
  std::uint64_t frames() const { return frames_.load(); }

  // Waits until the host sent a message of type T; its last one.
  template <class T>
  std::optional<T> wait_for(std::chrono::seconds limit) {
    // Messages are kept for the whole session, so one that came before this call counts too, and
    // asking twice for the same type can give the same message again.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The inner block ends the lock before the sleep, so the receiving thread can add messages
        // in the meantime.
        lumaro::base::MutexLock lock(mutex_);
        for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
          if (const auto* m = std::get_if<T>(&*it)) return *m;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // `count` is counted from the start of the session, not from this call.
  bool wait_frames(std::uint64_t count, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (frames() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return frames() >= count;
  }

 private:
  explicit DeviceSession(lumaro::test_device::SecureSession secure) : secure_(std::move(secure)) {}

  // Lets each failing step of open() store its reason and return null in one statement.
  static std::unique_ptr<DeviceSession> fail(std::string& error, std::string text) {
    error = std::move(text);
    return nullptr;
  }

  void start(std::unique_ptr<lumaro::transport::DatagramTransport> udp) {
    // Shared, because the thread's function holds the link by value and hands it on to the
    // receiver, after this function has returned.
    std::shared_ptr<lumaro::transport::DatagramTransport> link(secure_.seal_datagrams(std::move(udp)));
    lumaro::test_device::VideoReceiverConfig config;
    // The epoch of the Accept ties the receiver to this session's video.
    config.epoch = accept_->epoch;
    // The link and the configuration are captured by value because they are locals of start().
    // `this` stays valid because the destructor joins the thread.
    thread_ = std::thread([this, link, config] {
      lumaro::test_device::VideoReceiver receiver(link, config, std::chrono::steady_clock::now());
      bool control_open = true;
      while (!stop_) {
        // Video is polled first, waiting up to 10 ms. A false result ends the thread, after which
        // neither frames nor control messages come in.
        if (!receiver.poll(std::chrono::steady_clock::now(), 10ms)) break;
        frames_ = receiver.stats().frames_completed;
        // When the control channel has closed, the video is still taken; just the reading of
        // messages stops.
        if (!control_open) continue;
        // The short limit keeps a quiet control channel from holding up the video. An error closes
        // the channel for this loop, while an empty result means that no message came this time.
        auto got = secure_.control->recv(1ms);
        if (!got) {
          control_open = false;
        } else if (*got) {
          lumaro::base::MutexLock lock(mutex_);
          received_.push_back(std::move(**got));
        }
      }
    });
  }

  lumaro::test_device::SecureSession secure_;
  std::optional<lumaro::protocol::Accept> accept_;
  // Set by the destructor and read by the thread, hence atomic.
  std::atomic<bool> stop_{false};
  // Written by the thread after each poll and read by the test without the mutex.
  std::atomic<std::uint64_t> frames_{0};
  lumaro::base::Mutex mutex_;
  // Grows for the whole session and is not trimmed; wait_for searches it from the newest message
  // back.
  std::vector<lumaro::protocol::ControlMessage> received_ GUARDED_BY(mutex_);
  std::thread thread_;
};

// The monitor of the display driver on the simulated computer at `root`: its desktop rectangle.
std::optional<lumaro::platform::sim::DesktopRect> driver_monitor(const std::string& root) {
  // Attaches anew at each call and reads a snapshot, so the result is the state at that moment.
  // Empty when the computer cannot be attached or no such monitor is there.
  auto computer = lumaro::platform::sim::SimComputer::attach(root);
  if (!computer) return std::nullopt;
  for (const auto& adapter : (*computer)->snapshot()) {
    for (const auto& [id, spec] : adapter.monitors) {
      // The simulated computer may list other monitors as well; a nonzero driver_monitor marks the
      // one wanted, and it must also be attached to the desktop.
      if (spec.driver_monitor != 0 && spec.attached) return spec.rect;
    }
  }
  return std::nullopt;
}

// The records that the app's simulated pointer devices took, of `type`.
std::vector<JsonValue> pointer_records(Hook& hook, std::string_view type) {
  std::vector<JsonValue> out;
  // The hook lists what was recorded so far, so a later call can return more. The order is kept,
  // which makes the first record the first one taken.
  const JsonValue all = hook.ok("pointer-input");
  if (const auto* list = all.as_array()) {
    for (const auto& r : *list) {
      if (const JsonValue* t = r.find("type"); t && *t == JsonValue(std::string(type))) out.push_back(r);
    }
  }
  return out;
}

double number(const JsonValue& record, std::string_view key) {
  const JsonValue* v = record.find(key);
  // A missing or non-numeric value becomes -1, so the comparison at the caller fails with a
  // message instead of reading through a null pointer.
  return v && v->as_double() ? *v->as_double() : -1;
}

// The steps depend on each other: setup installs into the simulated computer, Avahi comes up
// before the app that advertises on it, and pairing comes before the sessions that bring no code.
// Each session is dropped before the next is opened. The log is read at the end, once the app has
// closed.
TEST_F(LumaroApp, OnASimulatedComputerTheTestDeviceFindsPairsExtendsTheDesktopTouchesTurnsAndComesBack) {
  // The simulated computer with KIVO installed on it.
  const std::string sim = (root_ / "sim").string();
  ASSERT_TRUE(lumaro::platform::setup_api::prepare_computer(sim));
  ASSERT_TRUE(lumaro::platform::setup_api::write_install_folder(sim, INSTALL_FOLDER));
  lumaro::platform::sandbox::Sandbox sandbox(sim);
  ASSERT_TRUE(sandbox.set_elevated(true));
  // Turns the Windows path into the file that stands for it below the simulated computer's root,
  // so the setup program can be copied there and run from its install folder.
  const std::string setup = sandbox.local(std::string(INSTALL_FOLDER) + "\\lumaro-setup.exe");
  std::filesystem::copy_file(LUMARO_SETUP_PROGRAM, setup);
  // Set before environment() and start_app, so the setup program and the app work on the same
  // simulated computer.
  extra_env_ = {"LM_SIM_ROOT=" + sim};
  const pid_t install = spawn_process({setup, "install", "--app-dir", INSTALL_FOLDER}, environment(), root_ / "setup.out");
  ASSERT_EQ(wait_exit_code(install, 120s), 0) << read_file_text(root_ / "setup.out");

  // DNS-SD on a bus and daemon of the namespace's own.
  AvahiDaemons avahi(root_.path());
  auto bus = avahi.start();
  ASSERT_TRUE(bus) << bus.error();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->c_str(), 1);
  std::shared_ptr<lumaro::dns_sd::DnsServiceApi> api;
  // The daemon needs a moment after its start before it answers on the bus, so opening is tried
  // again. A daemon that has already ended stops the loop early.
  for (int i = 0; i < 100 && !api && !avahi.ended(); ++i) {
    api = lumaro::platform::dns_service::linux::open_dns_service_linux(5s);
  }
  // Without root the daemon may be unable to run, which says nothing about the app, so the test is
  // skipped. As root the same result is a failure.
  if (!api && ::geteuid() != 0) GTEST_SKIP() << "the Avahi daemon needs root: " << avahi.log();
  ASSERT_TRUE(api) << avahi.log();
  // The setenv above serves the test's own DNS-SD client in this process; the app gets the address
  // through its start environment.
  extra_env_.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + *bus);

  const pid_t app = start_app({});
  ASSERT_GT(app, 0);
  auto hook = connect_hook(app);
  ASSERT_TRUE(hook) << read_file_text(output());
  wait_for_the_page(*hook);
  const auto page_text = [&] { return hook->ok("eval return document.body.innerText;").compact(); };
  const auto engine_log = root_ / "local" / "LumaroApp" / "logs" / "lumaro.log";

  // The discovery responder answers with the host record.
  std::optional<AnsweredRecord> record;
  // The app opens the responder some time after its start. With 300 ms for each unanswered
  // question, 100 tries take about 30 s.
  for (int i = 0; i < 100 && !record; ++i) record = ask_discovery();
  ASSERT_TRUE(record) << read_file_text(engine_log);
  // The expected name goes through the library's own naming functions, so whatever they do to the
  // computer's name is part of the expectation.
  const std::string host_name = lumaro::transport::DiscoveryConfig::for_name(lumaro::transport::computer_host_name()).name;
  EXPECT_EQ(record->name, host_name);
  EXPECT_EQ(record->control_port, 47800);

  // The host's DNS-SD advertisement names the responder's port.
  auto dns_sd = lumaro::dns_sd::open_dns_sd(api);
  std::optional<lumaro::dns_sd::BrowsedService> advertised;
  // Up to 20 browses of 2 s each, about 40 s. A failed browse counts as a try, as the
  // advertisement may not be out yet.
  for (int i = 0; i < 20 && !advertised; ++i) {
    auto found = dns_sd->browse(lumaro::dns_sd::HOST_SERVICE_TYPE, 2s);
    if (!found) continue;
    for (const auto& service : *found) {
      // The service is recognised by the discovery port 47802, not by the control port 47800 that
      // the record above carried.
      if (service.address.port == 47802) advertised = service;
    }
  }
  ASSERT_TRUE(advertised) << read_file_text(engine_log) << avahi.log();
  // The label has to contain the host's name and may hold more than that.
  EXPECT_NE(advertised->label.find(host_name), std::string::npos) << advertised->label;

  // Pairing with the code the page shows.
  ASSERT_TRUE(click_button(*hook, "Pair a new device")) << page_text();
  const JsonValue code = hook->wait_in_page(
      "(document.querySelector('[aria-label^=\"Pairing code\"]')?.textContent ?? '').replace(/\\D/g, '')");
  ASSERT_TRUE(code.is_string() && code.as_string()->size() == 6) << code.compact();
  // One identity for the whole test. The sessions below bring no code, so they rely on the host
  // knowing this device's key.
  lumaro::test_device::SecureClient device(lumaro::test_device::DeviceIdentity::generate("Test Tab"));
  {
    // A scope of its own, so the pairing connection is dropped before the first session connects.
    auto peer = lumaro::test_device::connect_control(*lumaro::test_device::socket_address("127.0.0.1", 47800));
    ASSERT_TRUE(peer);
    lumaro::test_device::ConnectOptions options;
    options.method = lumaro::protocol::PairingMethod::Code;
    options.code = lumaro::transport::PairingCode::parse(*code.as_string());
    auto paired = device.connect(std::move(peer->channel), options);
    ASSERT_TRUE(paired) << paired.error().text();
    EXPECT_EQ(paired->status.status, lumaro::protocol::AuthStatusCode::Accepted);
  }
  // The stream follows the device's rotation.
  const std::string key = lumaro::transport::hex_key(device.identity().keys.public_key);
  // Set before the first session opens, because the Accept checked below already has to carry the
  // follow setting as true.
  ASSERT_EQ(hook->wait_in_page("await window.__LUMARO_SHELL__.core.invoke('set_follow_rotation', {id: 'forget:" + key +
                               "', follow: true})"),
            JsonValue(true));

  // A virtual monitor: the page says so and the simulated computer lists it.
  std::string error;
  auto session = DeviceSession::open(device, error);
  ASSERT_TRUE(session) << error << read_file_text(engine_log);
  // The device reports a wide screen, so the first session is landscape.
  EXPECT_EQ(session->accept().orientation,
            (lumaro::protocol::OrientationSetting{lumaro::protocol::Orientation::landscape, true}));
  // Three completed frames show that video keeps coming, which a single one would not.
  ASSERT_TRUE(session->wait_frames(3, 30s)) << read_file_text(engine_log);
  ASSERT_TRUE(shows(*hook, "Extra monitor · Connected by Wi-Fi")) << page_text();
  const JsonValue engine = hook->ok(
      "eval return JSON.parse(await window.__LUMARO_SHELL__.core.invoke('get_state')).engine;");
  // The counterpart of the test on the plain X desktop, where the engine has to say "mirror".
  EXPECT_EQ(*engine.find("mode"), JsonValue("extend")) << engine.compact();
  // The rectangle is kept, because the expected touch and pen positions below are calculated from
  // it.
  const auto monitor = driver_monitor(sim);
  ASSERT_TRUE(monitor) << read_file_text(engine_log);
  // The first connection's dialog, then the window as it stays.
  ASSERT_TRUE(shows(*hook, "Test Tab is now an extra screen")) << page_text();
  ASSERT_TRUE(click_button(*hook, "Got it")) << page_text();
  // The dialog must be gone before the snapshot, or it would cover the window in the picture.
  ASSERT_EQ(hook->wait_in_page("!document.body.innerText.includes('is now an extra screen')"), JsonValue(true));
  const auto png = root_ / "connected.png";
  EXPECT_EQ(hook->ok("snapshot " + png.string()), JsonValue());
  keep_artifact(png, "lumaro-virtual-monitor.png");

  // A touch and a pen stroke land on the virtual monitor's place on the desktop.
  using lumaro::test_support::decoded;
  // The device's input capabilities go out before its first stroke. The test helpers build the
  // bytes as they travel and decode them into the control message.
  ASSERT_TRUE(session->send(decoded(lumaro::test_support::caps_bytes(2, 0x03, 1024))));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The strokes wait until the app reports its mapping to the desktop, since their expected
  // positions depend on it.
  while (!read_file_text(output()).contains("input: the stream maps to the desktop rectangle") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(session->send(decoded(lumaro::test_support::touch_bytes(
      {{1000, {{1, 1, 32768, 16384, 0}}}, {2000, {{1, 3, 32768, 16384, 0}}}}))));
  ASSERT_TRUE(session->send(decoded(lumaro::test_support::pen_bytes(
      {{3000, 2, 16384, 49152, 30000}, {4000, 3, 17000, 49152, 30000}, {5000, 4, 17000, 49152, 0}}))));
  const std::int32_t width = monitor->right - monitor->left;
  const std::int32_t height = monitor->bottom - monitor->top;
  // Scales a position of 0 to 65535 to the monitor and adds the monitor's origin, rounding down.
  // 32768 on a width of 1280 is 41943040 / 65535, so 640; with an origin of 1920 that makes 2560.
  // The product is taken in 64 bits so that it cannot overflow.
  const auto at = [](std::uint16_t c, std::int32_t extent, std::int32_t origin) {
    return origin + static_cast<std::int32_t>(std::uint64_t{c} * static_cast<std::uint64_t>(extent) / 65535);
  };
  std::vector<JsonValue> touches;
  std::vector<JsonValue> pens;
  // Waits for as many records as samples were sent, 2 touches and 3 pen points, for about 10 s.
  // The checks after it need just the first record of each kind.
  for (int i = 0; i < 100 && (touches.size() < 2 || pens.size() < 3); ++i) {
    touches = pointer_records(*hook, "touch");
    pens = pointer_records(*hook, "pen");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(touches.size(), 1u) << hook->ok("pointer-input").compact() << read_file_text(output());
  EXPECT_EQ(number(touches[0], "x"), at(32768, width, monitor->left)) << touches[0].compact();
  EXPECT_EQ(number(touches[0], "y"), at(16384, height, monitor->top)) << touches[0].compact();
  ASSERT_GE(pens.size(), 1u) << hook->ok("pointer-input").compact();
  EXPECT_EQ(number(pens[0], "x"), at(16384, width, monitor->left)) << pens[0].compact();
  EXPECT_EQ(number(pens[0], "y"), at(49152, height, monitor->top)) << pens[0].compact();

  // The device turns: the host asks it to restart in portrait, and the new session is portrait.
  ASSERT_TRUE(session->send(lumaro::protocol::OrientationReport{lumaro::protocol::Orientation::portrait}));
  // The host answers a reported turn with a request instead of changing the running session; the
  // device then has to connect again.
  const auto turn = session->wait_for<lumaro::protocol::TurnRequest>(20s);
  ASSERT_TRUE(turn) << read_file_text(engine_log);
  EXPECT_EQ(turn->setting, (lumaro::protocol::OrientationSetting{lumaro::protocol::Orientation::portrait, true}));
  // Dropped before the next one opens. Assigning the new session directly would connect it while
  // the old one still exists.
  session.reset();
  session = DeviceSession::open(device, error);
  ASSERT_TRUE(session) << error << read_file_text(engine_log);
  // The new Hello still reports 1280 x 800, so portrait here comes from the host having kept the
  // reported turn.
  EXPECT_EQ(session->accept().orientation.orientation, lumaro::protocol::Orientation::portrait);
  ASSERT_TRUE(session->wait_frames(3, 30s));

  // The device drops its connection and comes back without a code, still in portrait.
  session.reset();
  session = DeviceSession::open(device, error);
  ASSERT_TRUE(session) << error << read_file_text(engine_log);
  // No turn was reported in the session just dropped, so the orientation has to outlast a plain
  // reconnect as well.
  EXPECT_EQ(session->accept().orientation.orientation, lumaro::protocol::Orientation::portrait);
  ASSERT_TRUE(session->wait_frames(3, 30s));
  ASSERT_TRUE(shows(*hook, "Extra monitor · Connected by Wi-Fi")) << page_text();
  session.reset();

  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(app, 60s), 0) << read_file_text(output());

  // The engine's start in its order: the started line first, then the host, then the engine up.
  const auto lines = engine_log_lines(engine_log);
  ASSERT_FALSE(lines.empty());
  // The first line is compared completely, version included, so this text has to change together
  // with the app's version.
  EXPECT_EQ(lines[0], "app: Lumaro 0.1.2 started (desktop app)");
  // Gives the index of the first line with this beginning, or lines.size() when there is none. A
  // result below the size therefore means "present", and one equal to it means "absent".
  const auto index_of = [&](std::string_view start) {
    const auto it = std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(start); });
    return it == lines.end() ? lines.size() : static_cast<std::size_t>(it - lines.begin());
  };
  const std::size_t advertising = index_of("host: advertising ");
  EXPECT_LT(advertising, lines.size()) << read_file_text(engine_log);
  EXPECT_TRUE(lines[advertising].ends_with(" on UDP 47802 (Bonjour)")) << lines[advertising];
  EXPECT_LT(index_of("app: engine up in "), lines.size()) << read_file_text(engine_log);
  // No line may begin with the words the app uses to report that something could not be done.
  EXPECT_EQ(index_of("app: cannot"), lines.size()) << read_file_text(engine_log);
}

}  // namespace

// The tests use the fixed ports 47800 and 47802 and add network links, so they run in a network
// namespace of their own, where these do not meet the computer's.
int main(int argc, char** argv) { return run_in_private_network(argc, argv); }
