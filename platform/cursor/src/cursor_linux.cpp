/*
 * Connects to an X server, finds the root window of the selected screen and asks for the pointer
 * afresh on each query. The opener disconnects on its own failure paths. Once the reader is built
 * it owns the connection and closes it when destroyed.
 */
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "lumaro/platform/cursor_linux.h"
#include "lumaro/platform/win32.h"

namespace lumaro::platform::cursor::linux {

namespace {

using win32::ERROR_INVALID_HANDLE;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

class X11CursorReader final : public CursorReader {
 public:
  X11CursorReader(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {}

  std::expected<CursorInfo, std::uint32_t> get_cursor_info() override {
    // XCB never clears a connection's error state, so once this check fails, later calls fail too.
    if (xcb_connection_has_error(c_.get())) return std::unexpected(ERROR_INVALID_HANDLE);
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(c_.get(), xcb_query_pointer(c_.get(), root_), nullptr);
    if (!reply) return std::unexpected(ERROR_INVALID_HANDLE);
    CursorInfo info;
    info.flags = CURSOR_SHOWING;
    // Fixed non-zero value, because 0 would mean no cursor.
    info.cursor = 1;
    info.x = reply->root_x;
    info.y = reply->root_y;
    // XCB allocates replies with malloc and leaves freeing to the caller, so the coordinates are
    // copied out first.
    std::free(reply);
    return info;
  }

 private:
  std::unique_ptr<xcb_connection_t, ConnectionDeleter> c_;
  xcb_window_t root_;
};

}  // namespace

std::expected<std::shared_ptr<CursorReader>, std::string> open_x11_cursor_reader(std::string_view display_name) {
  std::string name(display_name);
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return std::unexpected(std::string("no X display given and DISPLAY is not set"));
    name = env;
  }
  int screen = 0;
  xcb_connection_t* c = xcb_connect(name.c_str(), &screen);
  if (!c || xcb_connection_has_error(c)) {
    // xcb_connect returns an object even when connecting fails, and it must still be disconnected.
    if (c) xcb_disconnect(c);
    return std::unexpected(fmt::format("cannot connect to the X display {}", name));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // For ":0.1" screen is 1, so the iterator advances once; rem reaches 0 if the server has too few
  // screens.
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return std::unexpected(fmt::format("the X display {} has no screen {}", name, screen));
  }
  return std::make_shared<X11CursorReader>(c, it.data->root);
}

}  // namespace lumaro::platform::cursor::linux
