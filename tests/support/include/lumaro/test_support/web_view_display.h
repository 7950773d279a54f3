// The display and main loop of the web view tests: DISPLAY when it is set, otherwise a private
// Xvfb that lives as long as the test program, then the toolkit. Header-only; the test links
// the web view layer and GLib.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "lumaro/platform/web_view.h"
#include "lumaro/test_support/xvfb_server.h"

namespace lumaro::test_support {

// True once a display is there and the toolkit runs on it; false when neither can be had (the
// test skips). The first call decides for the whole program.
inline bool open_web_view_display() {
  static const bool opened = [] {
    if (!std::getenv("DISPLAY")) {
      const std::string xvfb = find_xvfb();
      if (xvfb.empty()) return false;
      // Never destroyed: the toolkit keeps its connection to the end; the server is ended at exit.
      static XvfbServer* const server = new XvfbServer();
      std::string error;
      if (!server->start(xvfb, 1280, 800, error)) return false;
      ::setenv("DISPLAY", server->display().c_str(), 1);
    }
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    ::setenv("NO_AT_BRIDGE", "1", 0);
    return platform::web_view::init_web_view_toolkit().has_value();
  }();
  return opened;
}

// Runs the default main context until `done` holds or `limit` passes; false on time-out.
inline bool run_main_loop_until(const std::function<bool()>& done,
                                std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool expired = false;
  const guint timer = g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

}  // namespace lumaro::test_support
