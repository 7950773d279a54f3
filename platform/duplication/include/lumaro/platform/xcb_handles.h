// Owners of what the X11 variants get from xcb: a reply (freed with free) and a connection
// (closed with xcb_disconnect).
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace lumaro::platform::xcb {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

}  // namespace lumaro::platform::xcb
