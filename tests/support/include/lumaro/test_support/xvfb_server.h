// A private Xvfb server on a display number it picks itself (-displayfd), a
// small X client that draws on its root window and sets its cursor, and a window over the whole
// screen that records the pointer events it sees. The server is stopped
// (SIGTERM, then SIGKILL) and reaped when the object goes; a server still running when the test
// program exits (one a toolkit keeps its display open on is never destroyed) is ended then.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace lumaro::test_support {

namespace detail {

// The servers started and not yet stopped; the first call arranges that they are ended at exit.
struct RunningServers {
  std::mutex mutex;
  std::vector<pid_t> pids;
};

inline RunningServers& running_servers() {
  static RunningServers servers;
  static const bool ended_at_exit = [] {
    std::atexit([] {
      std::lock_guard lock(running_servers().mutex);
      for (const pid_t pid : running_servers().pids) ::kill(pid, SIGTERM);
    });
    return true;
  }();
  (void)ended_at_exit;
  return servers;
}

}  // namespace detail

// The Xvfb program on PATH, or empty.
inline std::string find_xvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

class XvfbServer {
 public:
  XvfbServer() = default;
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer() { stop(); }

  // Starts `xvfb` with one screen of width x height x 24 and `extra` arguments; false with `error`
  // set when it fails.
  bool start(const std::string& xvfb, int width, int height, std::string& error,
             const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // -displayfd 3
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {xvfb, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, xvfb.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      error = "cannot start " + xvfb;
      return false;
    }
    {
      auto& running = detail::running_servers();
      std::lock_guard lock(running.mutex);
      running.pids.push_back(pid_);
    }
    // Xvfb writes the display number and a newline once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      const ssize_t n = ::read(fds[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      error = "Xvfb did not report a display";
      stop();
      return false;
    }
    display_ = ":" + number;
    return true;
  }

  const std::string& display() const { return display_; }

  void stop() {
    if (pid_ <= 0) return;
    {
      auto& running = detail::running_servers();
      std::lock_guard lock(running.mutex);
      std::erase(running.pids, pid_);
    }
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A client that draws on the root window and sets the root cursor.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    int screen = 0;
    c_ = xcb_connect(display.c_str(), &screen);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    screen_ = it.data;
  }
  ~XClient() { xcb_disconnect(c_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return !xcb_connection_has_error(c_) && screen_; }

  // Fills a rectangle of the root window with 0xRRGGBB.
  void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    const std::uint32_t values[] = {rgb};
    xcb_create_gc(c_, gc, screen_->root, XCB_GC_FOREGROUND, values);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, screen_->root, gc, 1, &r);
    xcb_free_gc(c_, gc);
    sync();
  }

  // An 8 x 8 cursor: red where `mask_left_half` keeps it (the left four columns), hot spot (1, 2).
  void set_half_red_cursor() {
    const xcb_pixmap_t source = xcb_generate_id(c_);
    const xcb_pixmap_t mask = xcb_generate_id(c_);
    xcb_create_pixmap(c_, 1, source, screen_->root, 8, 8);
    xcb_create_pixmap(c_, 1, mask, screen_->root, 8, 8);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    std::uint32_t one[] = {1};
    xcb_create_gc(c_, gc, source, XCB_GC_FOREGROUND, one);
    const xcb_rectangle_t all{0, 0, 8, 8};
    xcb_poly_fill_rectangle(c_, source, gc, 1, &all);
    std::uint32_t zero[] = {0};
    xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, zero);
    xcb_poly_fill_rectangle(c_, mask, gc, 1, &all);
    xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, one);
    const xcb_rectangle_t left{0, 0, 4, 8};
    xcb_poly_fill_rectangle(c_, mask, gc, 1, &left);
    const xcb_cursor_t cursor = xcb_generate_id(c_);
    xcb_create_cursor(c_, cursor, source, mask, 0xFFFF, 0, 0, 0, 0, 0xFFFF, 1, 2);
    const std::uint32_t attrs[] = {cursor};
    xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, attrs);
    xcb_free_gc(c_, gc);
    xcb_free_pixmap(c_, source);
    xcb_free_pixmap(c_, mask);
    sync();
  }

  void warp(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }

 private:
  // A round trip: everything sent before has been done by the server.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// A window over the whole screen (override-redirect, so no window manager is needed) that records
// the pointer's button presses, releases and motion, in root window coordinates.
class XInputWindow {
 public:
  struct Event {
    std::uint8_t type = 0;    // XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE or XCB_MOTION_NOTIFY
    std::uint8_t button = 0;  // the button of a press or release
    std::int16_t x = 0;
    std::int16_t y = 0;
    bool operator==(const Event&) const = default;
  };
  static Event press(std::int16_t x, std::int16_t y) { return {XCB_BUTTON_PRESS, 1, x, y}; }
  static Event release(std::int16_t x, std::int16_t y) { return {XCB_BUTTON_RELEASE, 1, x, y}; }

  explicit XInputWindow(const std::string& display) {
    int screen = 0;
    c_ = xcb_connect(display.c_str(), &screen);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = s->root;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                           XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, s->width_in_pixels, s->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(c_, window_);
    sync();
  }
  ~XInputWindow() { xcb_disconnect(c_); }
  XInputWindow(const XInputWindow&) = delete;
  XInputWindow& operator=(const XInputWindow&) = delete;

  bool ok() const { return !xcb_connection_has_error(c_) && window_ != 0; }

  // The events that reached the window since the last call, after a round trip.
  std::vector<Event> take() {
    sync();
    std::vector<Event> events;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      const std::uint8_t type = e->response_type & 0x7F;
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(e);
        events.push_back({type, b->detail, b->root_x, b->root_y});
      } else if (type == XCB_MOTION_NOTIFY) {
        const auto* m = reinterpret_cast<const xcb_motion_notify_event_t*>(e);
        events.push_back({type, 0, m->root_x, m->root_y});
      }
      std::free(e);
    }
    return events;
  }
  // take() without the motion.
  std::vector<Event> take_buttons() {
    std::vector<Event> events = take();
    std::erase_if(events, [](const Event& e) { return e.type == XCB_MOTION_NOTIFY; });
    return events;
  }

  // Where the pointer is, in root window coordinates.
  std::optional<std::pair<std::int16_t, std::int16_t>> pointer() {
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    if (!reply) return std::nullopt;
    const std::pair<std::int16_t, std::int16_t> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
};

}  // namespace lumaro::test_support
