// Synthetic touch and pen devices as the X server's core pointer, through XTEST.
#include "lumaro/platform/pointer_input_linux.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/platform/xcb_handles.h"

using namespace lumaro::platform::win32;

namespace lumaro::platform::pointer_input::linux {

namespace {

// Written by failed() alone: a call that succeeds leaves the old value, so it tells something only
// right after a failure. It is per thread and needs no lock, but all X11PointerInput objects used
// on a thread share it.
thread_local Win32Error last_error = ERROR_SUCCESS;

constexpr std::uint8_t BUTTON_1 = 1;

// What frame_fits_device needs to check later frames. The feedback mode is checked at creation and
// not kept.
struct Device {
  std::uint32_t pointer_type = 0;
  std::uint32_t max_count = 0;
};

// The contact that holds the pointer (button 1 pressed).
struct Holder {
  SyntheticPointerDevice device = 0;
  // Unique only together with the device: a touch contact 0 and a pen 0 can be down at once.
  std::uint32_t pointer_id = 0;
};

// X carries pointer positions as 16-bit signed numbers, so a larger value is held at the edge:
// 40000 becomes 32767, where a plain cast would wrap it to -25536.
std::int16_t coordinate(std::int32_t v) {
  return static_cast<std::int16_t>(
      std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

class X11PointerInput final : public PointerInputApi {
 public:
  explicit X11PointerInput(std::string display) : display_(std::move(display)) {}

  // Lets go of a button still held and waits for the server to take the release before the
  // members, and with them the connection, go away.
  ~X11PointerInput() override {
    std::lock_guard lock(mutex_);
    if (holder_ && connected_locked()) {
      std::vector<xcb_void_cookie_t> sent;
      release_locked(sent);
      (void)finish_locked(sent);
    }
  }

  SyntheticPointerDevice create_synthetic_pointer_device(std::uint32_t pointer_type, std::uint32_t max_count,
                                                         std::uint32_t feedback_mode) override {
    std::lock_guard lock(mutex_);
    // Stands unless the request is valid, so a refused request opens no connection.
    Win32Error error = ERROR_INVALID_PARAMETER;
    if (valid_device_request(pointer_type, max_count, feedback_mode)) error = connect_locked();
    if (error != ERROR_SUCCESS) {
      failed(error);
      return 0;
    }
    // Handles count up from 0x7000 and a destroyed one is not given again, so an old handle cannot
    // reach a newer device. 0 stays free to mean failure.
    const SyntheticPointerDevice handle = next_handle_++;
    devices_.emplace(handle, Device{pointer_type, max_count});
    return handle;
  }

  // The handle is checked first, then the frame, then the connection, and nothing is sent until
  // all three pass. A lost connection is not reopened here; only a creation does that, and the
  // devices made before it then work again.
  bool inject_synthetic_pointer_input(SyntheticPointerDevice device, std::span<const PointerTypeInfo> records) override {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end()) return failed(ERROR_INVALID_HANDLE);
    if (!frame_fits_device(it->second.pointer_type, it->second.max_count, records)) {
      return failed(ERROR_INVALID_PARAMETER);
    }
    if (!connected_locked()) return failed(ERROR_DEVICE_NOT_CONNECTED);
    std::vector<xcb_void_cookie_t> sent;
    // Record order matters: with contact 0 holding, {up of 0, down of 1} hands the pointer to 1,
    // while {down of 1, up of 0} drops 1.
    for (const auto& r : records) apply_locked(device, pointer_info_of(r), sent);
    const Win32Error error = finish_locked(sent);
    return error == ERROR_SUCCESS || failed(error);
  }

  void destroy_synthetic_pointer_device(SyntheticPointerDevice device) override {
    std::lock_guard lock(mutex_);
    // An unknown or already destroyed handle ends here and sets no error.
    if (devices_.erase(device) == 0) return;
    if (!holder_ || holder_->device != device) return;
    if (connected_locked()) {
      std::vector<xcb_void_cookie_t> sent;
      release_locked(sent);
      (void)finish_locked(sent);
    }
    // Needed when the connection is lost and release_locked did not run: no holder may name an
    // erased device.
    holder_.reset();
  }

  Win32Error get_last_error() override { return last_error; }

 private:
  // Returns false so that a caller can set the error and return in one expression.
  static bool failed(Win32Error error) {
    last_error = error;
    return false;
  }

  // An xcb connection that has failed stays failed, so a false here lasts until connect_locked
  // replaces it. The caller holds mutex_, as for the other _locked methods.
  bool connected_locked() const { return c_ && !xcb_connection_has_error(c_.get()); }

  // Keeps a working connection, or opens one to a server with XTEST.
  Win32Error connect_locked() {
    if (connected_locked()) return ERROR_SUCCESS;
    c_.reset();
    // A holder left from the lost connection would make apply_locked drop each new down.
    holder_.reset();
    int screen = 0;
    // Stays local until all checks pass, so a failure on the way leaves c_ empty. xcb_connect
    // reports failure through the connection's error state, hence the second test below.
    xcb::Connection c(xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screen));
    if (!c || xcb_connection_has_error(c.get())) return ERROR_DEVICE_NOT_CONNECTED;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // The screen number comes from the display name: ":0.1" gives 1 and takes one step. rem
    // reaches 0 if the server has fewer screens.
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return ERROR_DEVICE_NOT_CONNECTED;
    // The connection owns this reply, so it is not freed. It must be looked at before the version
    // request, because xcb shuts down a connection on which a request of an absent extension is
    // sent.
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c.get(), &xcb_test_id);
    if (!xtest || !xtest->present) return ERROR_NOT_SUPPORTED;
    xcb::Reply<xcb_test_get_version_reply_t> version(
        xcb_test_get_version_reply(c.get(), xcb_test_get_version(c.get(), 2, 2), nullptr));
    if (!version) return ERROR_NOT_SUPPORTED;
    root_ = it.data->root;
    c_ = std::move(c);
    return ERROR_SUCCESS;
  }

  // One record of `device`, as the header tells.
  void apply_locked(SyntheticPointerDevice device, const PointerInfo& p, std::vector<xcb_void_cookie_t>& sent) {
    const std::uint32_t f = p.pointer_flags;
    const bool holds = holder_ && holder_->device == device && holder_->pointer_id == p.pointer_id;
    if ((f & POINTER_FLAG_DOWN) != 0) {
      // Nothing is noted about the dropped contact. Its later moves and its up fail the holds
      // test, which is what keeps it dropped.
      if (holder_) return;
      // The move goes first because the press carries no position: the button goes down where the
      // pointer is.
      move_locked(p.pt_pixel_location, sent);
      sent.push_back(xcb_test_fake_input_checked(c_.get(), XCB_BUTTON_PRESS, BUTTON_1, XCB_CURRENT_TIME, XCB_NONE, 0,
                                                 0, XCB_NONE));
      holder_ = Holder{device, p.pointer_id};
    } else if ((f & POINTER_FLAG_UP) != 0) {
      if (!holds) return;
      if ((f & POINTER_FLAG_CANCELED) == 0) move_locked(p.pt_pixel_location, sent);
      release_locked(sent);
    } else if ((f & POINTER_FLAG_INCONTACT) != 0) {
      if (holds) move_locked(p.pt_pixel_location, sent);
    } else {
      // Out of contact: a hover moves the pointer when no contact holds it; a leave moves nothing.
      if (holds) release_locked(sent);
      if (!holder_ && (f & POINTER_FLAG_INRANGE) != 0) move_locked(p.pt_pixel_location, sent);
    }
  }

  void move_locked(Point at, std::vector<xcb_void_cookie_t>& sent) {
    // Detail 0 makes the position absolute, counted from root_. The checked form keeps a server
    // error for xcb_request_check instead of putting it among the events.
    sent.push_back(xcb_test_fake_input_checked(c_.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                                               coordinate(at.x), coordinate(at.y), XCB_NONE));
  }

  void release_locked(std::vector<xcb_void_cookie_t>& sent) {
    sent.push_back(xcb_test_fake_input_checked(c_.get(), XCB_BUTTON_RELEASE, BUTTON_1, XCB_CURRENT_TIME, XCB_NONE, 0,
                                               0, XCB_NONE));
    // Cleared as soon as the release is sent, so a later record of the same frame can already take
    // the pointer.
    holder_.reset();
  }

  // Waits until the server has done `sent`.
  Win32Error finish_locked(const std::vector<xcb_void_cookie_t>& sent) {
    bool refused = false;
    // Goes on after a refusal so that each cookie is asked for and each error freed. With nothing
    // sent, as for a dropped contact, there is no wait and the result rests on the connection
    // alone.
    for (const xcb_void_cookie_t cookie : sent) {
      if (xcb_generic_error_t* error = xcb_request_check(c_.get(), cookie)) {
        std::free(error);
        refused = true;
      }
    }
    // Must be asked after the loop: on a broken connection xcb_request_check gives no error, which
    // would look like success.
    if (!connected_locked()) return ERROR_DEVICE_NOT_CONNECTED;
    return refused ? ERROR_GEN_FAILURE : ERROR_SUCCESS;
  }

  const std::string display_;
  std::mutex mutex_;
  xcb::Connection c_;
  xcb_window_t root_ = XCB_NONE;
  std::map<SyntheticPointerDevice, Device> devices_;
  // Set from the sending of a press to the sending of its release; empty means any contact may go
  // down.
  std::optional<Holder> holder_;
  SyntheticPointerDevice next_handle_ = 0x7000;
};

}  // namespace

std::shared_ptr<PointerInputApi> x11_pointer_input(std::string_view display) {
  return std::make_shared<X11PointerInput>(std::string(display));
}

}  // namespace lumaro::platform::pointer_input::linux
