// Every public platform header in one translation unit: the layers share one Windows vocabulary
// and each keeps to its own namespace, so any mix of them compiles.
#include "lumaro/platform/com.h"
#include "lumaro/platform/com_sim.h"
#include "lumaro/platform/cursor.h"
#include "lumaro/platform/cursor_linux.h"
#include "lumaro/platform/cursor_sim.h"
#include "lumaro/platform/d3d11_video.h"
#include "lumaro/platform/device_io.h"
#include "lumaro/platform/device_io_sim.h"
#include "lumaro/platform/display_config.h"
#include "lumaro/platform/display_config_sim.h"
#include "lumaro/platform/dns_service_linux.h"
#include "lumaro/platform/dns_service_sim.h"
#include "lumaro/platform/dpapi_file_store.h"
#include "lumaro/platform/duplication.h"
#include "lumaro/platform/duplication_linux.h"
#include "lumaro/platform/duplication_sim.h"
#include "lumaro/platform/elevated_start.h"
#include "lumaro/platform/elevated_start_sim.h"
#include "lumaro/platform/encoder_transform.h"
#include "lumaro/platform/graphics.h"
#include "lumaro/platform/graphics_linux.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/iddcx.h"
#include "lumaro/platform/iddcx_sim.h"
#include "lumaro/platform/media_foundation.h"
#include "lumaro/platform/media_foundation_linux.h"
#include "lumaro/platform/media_foundation_sim.h"
#include "lumaro/platform/network_monitor.h"
#include "lumaro/platform/network_monitor_fake.h"
#include "lumaro/platform/network_monitor_linux.h"
#include "lumaro/platform/pointer_input.h"
#include "lumaro/platform/pointer_input_sim.h"
#include "lumaro/platform/power.h"
#include "lumaro/platform/power_sim.h"
#include "lumaro/platform/protected_data.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/platform/usb.h"
#include "lumaro/platform/usb_accessory_control.h"
#include "lumaro/platform/usb_linux.h"
#include "lumaro/platform/usb_sim.h"
#include "lumaro/platform/web_request.h"
#include "lumaro/platform/win32.h"
#include "lumaro/platform/xcb_handles.h"
#if __has_include("lumaro/platform/web_view.h")
#include "lumaro/platform/web_view.h"
#endif

#include <type_traits>

#include <gtest/gtest.h>

namespace lumaro::platform {
namespace {

// Most of this test happens in the compiler: the includes must build together, and the assertions
// stop the build if a header brings its own copy of a shared type. Only the last line runs.
TEST(AllPlatformHeaders, ShareOneWin32Vocabulary) {
  // decltype on a member access gives the member's declared type and never evaluates the
  // expression, so no error object is made. is_same_v wants the very same type; a struct with
  // equal fields in another namespace would fail.
  static_assert(std::is_same_v<win32::Win32Error, decltype(usb::UsbError{}.win32)>);
  static_assert(std::is_same_v<win32::Win32Error, decltype(protected_data::ProtectedDataError{}.code)>);
  // Graphics and display configuration both identify an adapter by this type, so an id from one
  // can be compared with an id from the other without converting it.
  static_assert(std::is_same_v<win32::Luid, decltype(graphics::AdapterDesc1{}.adapter_luid)>);
  static_assert(std::is_same_v<win32::Luid, decltype(display_config::PathSourceInfo{}.adapter_id)>);
  static_assert(std::is_same_v<win32::Guid, decltype(iddcx::MonitorInfo{}.container_id)>);
  // The text is the system's message followed by the code in hex. In 0x80070057 the top bit marks
  // a failure, 7 is the Win32 facility and 0x57 is 87, the Win32 error for an invalid parameter.
  EXPECT_EQ(win32::hresult_text(win32::E_INVALIDARG), "The parameter is incorrect. (0x80070057)");
}

}  // namespace
}  // namespace lumaro::platform
