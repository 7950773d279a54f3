// An X server's monitors (RandR) as one adapter's outputs, and the choice of the desktop.
#include "lumaro/platform/graphics_linux.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lumaro/base/utf16.h"
#include "lumaro/platform/duplication_linux.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/xcb_handles.h"

using namespace lumaro::platform::win32;

namespace lumaro::platform::graphics::linux {

namespace {

using xcb::Connection;
using xcb::Reply;

// A handle is this base plus the monitor's number counted from 1, so the first output gets
// 0x20001. It follows from the position in the list of areas, not from an X identifier, so a
// changed monitor order moves the handles too.
constexpr std::uint64_t MONITOR_HANDLE_BASE = 0x20000;
// Low part of the LUID of the first display's adapter. The next display gets 0x5801, and since
// entries are not erased from the map, no two displays share a value.
constexpr std::uint32_t LUID_BASE = 0x5800;

// xcb_connect returns an object even when the connection failed, so the error has to be asked for.
// Resetting the handle turns that failure into null, which is what both callers test. `screen`
// receives the screen number taken from the display name.
Connection connect(const std::string& display, int* screen) {
  Connection c(xcb_connect(display.c_str(), screen));
  if (c && xcb_connection_has_error(c.get())) c.reset();
  return c;
}

// `rect` clipped to the root window of root_w x root_h; none when nothing is left.
std::optional<Rect> clipped(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t root_w,
                            std::uint32_t root_h) {
  const std::int32_t left = std::clamp<std::int32_t>(x, 0, static_cast<std::int32_t>(root_w));
  const std::int32_t top = std::clamp<std::int32_t>(y, 0, static_cast<std::int32_t>(root_h));
  // The lower bound is `left`, not 0, so the width cannot become negative. With a root 1920 wide,
  // x = 1800 and w = 300 give 1800 to 1920. A monitor at x = 2000 gives 1920 to 1920, which the
  // next test treats as empty.
  const std::int32_t right = std::clamp<std::int32_t>(x + w, left, static_cast<std::int32_t>(root_w));
  const std::int32_t bottom = std::clamp<std::int32_t>(y + h, top, static_cast<std::int32_t>(root_h));
  if (right == left || bottom == top) return std::nullopt;
  return Rect{left, top, right, bottom};
}

// The RandR monitors of `root` (1.5), else its active CRTCs (1.3); empty without RandR.
std::vector<Rect> randr_areas(xcb_connection_t* c, xcb_window_t root, std::uint32_t root_w, std::uint32_t root_h) {
  std::vector<Rect> areas;
  const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (!randr || !randr->present) return areas;
  // The version has to be negotiated before other RandR requests. Asking for 1.5 lets an older
  // server answer with less, and that answer picks the path below.
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (!version || version->major_version != 1 || version->minor_version < 3) return areas;
  // Areas wholly outside the root are dropped here, so the list has no gaps and the numbers later
  // made from its positions stay consecutive.
  auto add = [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    if (auto r = clipped(x, y, w, h, root_w, root_h)) areas.push_back(*r);
  };
  // With 1.5 the monitor list is final: a missing reply or an empty list does not lead on to the
  // CRTCs, but leaves the caller to use the whole root. The last argument of the request asks for
  // active monitors only.
  if (version->minor_version >= 5) {
    Reply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    if (!monitors) return areas;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      add(it.data->x, it.data->y, it.data->width, it.data->height);
    }
    return areas;
  }
  // The "current" request returns the configuration the server already knows, without making it
  // probe the outputs again, which can be slow.
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (!resources) return areas;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
  for (int i = 0; i < count; ++i) {
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), nullptr));
    // A CRTC without a mode shows nothing. One whose reply is missing is skipped, and the others
    // still count.
    if (crtc && crtc->mode != XCB_NONE) add(crtc->x, crtc->y, crtc->width, crtc->height);
  }
  return areas;
}

// The simulated computer whose adapters (one per display) make the X adapters' devices.
class BackingAdapters {
 public:
  // The first call for a display adds an adapter and later calls find its id again, so factories
  // made anew for one display keep the same adapter and LUID. The key is the exact text: ":0" and
  // ":0.0" are two entries. The lock is held throughout, so two threads cannot add one display
  // twice.
  ComResult<DxgiAdapter1> adapter_for(const std::string& display) {
    std::lock_guard lock(lock_);
    auto it = adapters_.find(display);
    if (it == adapters_.end()) {
      platform::sim::AdapterSpec spec;
      spec.description = base::utf8_to_utf16("X server " + display);
      // Read before the emplace below, so size() is the number of displays known so far, 0 for the
      // first.
      spec.luid = {LUID_BASE + static_cast<std::uint32_t>(adapters_.size()), 0};
      spec.output5 = false;
      spec.memory_bytes = 4ull << 30;
      it = adapters_.emplace(display, computer_->add_adapter(std::move(spec))).first;
    }
    auto factory = sim::create_sim_factory(computer_);
    if (!factory) return std::unexpected(factory.error());
    // Success with a null pointer is possible in this result type, and the next line dereferences
    // it.
    if (!*factory) return std::unexpected(E_POINTER);
    return (*factory)->enum_adapters1(it->second);
  }

 private:
  std::mutex lock_;
  std::shared_ptr<platform::sim::SimComputer> computer_ = std::make_shared<platform::sim::SimComputer>();
  std::map<std::string, platform::sim::AdapterId> adapters_;
};

// Built on first use and kept until the program ends, so the adapters outlast the factories that
// use them.
BackingAdapters& backing_adapters() {
  static BackingAdapters adapters;
  return adapters;
}

// Joins two sources: the description and the backing for devices come from the simulated adapter,
// the outputs from the X server's monitors. The outputs of the backing adapter are not shown to
// callers.
class X11Adapter final : public sim::BackedAdapter {
 public:
  X11Adapter(ComPtr<DxgiAdapter1> backing, std::vector<ComPtr<DxgiOutput>> outputs)
      : backing_(std::move(backing)), outputs_(std::move(outputs)) {}

  std::expected<AdapterDesc1, HResult> get_desc1() override { return backing_->get_desc1(); }
  ComResult<DxgiOutput> enum_outputs(std::uint32_t index) override {
    if (index >= outputs_.size()) return std::unexpected(DXGI_ERROR_NOT_FOUND);
    return outputs_[index];
  }
  ComPtr<DxgiAdapter1> backing_adapter() const override { return backing_; }

 private:
  ComPtr<DxgiAdapter1> backing_;
  std::vector<ComPtr<DxgiOutput>> outputs_;
};

class X11Factory final : public DxgiFactory1 {
 public:
  explicit X11Factory(ComPtr<DxgiAdapter1> adapter) : adapter_(std::move(adapter)) {}
  ComResult<DxgiAdapter1> enum_adapters1(std::uint32_t index) override {
    if (index > 0) return std::unexpected(DXGI_ERROR_NOT_FOUND);
    return adapter_;
  }

 private:
  ComPtr<DxgiAdapter1> adapter_;
};

}  // namespace

// The connection serves only to read the layout and closes on return; the outputs get the display
// name instead. The adapter's list of outputs is fixed here, so a monitor plugged in later appears
// once a new factory is made.
ComResult<DxgiFactory1> create_x11_factory(std::string_view display) {
  const std::string name(display);
  int number = 0;
  Connection c = connect(name, &number);
  if (!c) return std::unexpected(DXGI_ERROR_NOT_CURRENTLY_AVAILABLE);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  // The screens can only be walked one by one. For ":0.1" `number` is 1 and the loop takes one
  // step; a number past the last screen ends with rem at 0.
  for (int i = 0; i < number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::unexpected(DXGI_ERROR_UNSUPPORTED);
  const xcb_screen_t* screen = it.data;
  const std::uint32_t root_w = screen->width_in_pixels;
  const std::uint32_t root_h = screen->height_in_pixels;

  std::vector<Rect> areas = randr_areas(c.get(), screen->root, root_w, root_h);
  // Without usable RandR data the whole root counts as one monitor, so there is at least one
  // output.
  if (areas.empty()) areas.push_back(Rect{0, 0, static_cast<std::int32_t>(root_w), static_cast<std::int32_t>(root_h)});
  std::vector<ComPtr<DxgiOutput>> outputs;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    duplication::linux::X11Monitor monitor;
    monitor.screen = number;
    monitor.root_width = root_w;
    monitor.root_height = root_h;
    monitor.area = areas[i];
    monitor.device_name = fmt::format("\\\\.\\DISPLAY{}", i + 1);
    monitor.handle = MONITOR_HANDLE_BASE + i + 1;
    outputs.push_back(duplication::linux::make_x11_monitor_output(name, monitor));
  }
  auto backing = backing_adapters().adapter_for(name);
  if (!backing) return std::unexpected(backing.error());
  return std::make_shared<X11Factory>(std::make_shared<X11Adapter>(std::move(*backing), std::move(outputs)));
}

// The test connection is a temporary that closes at once, so the answer holds for this moment only
// and create_x11_factory can still fail later. The early returns leave `kind` at its default.
DesktopBackend choose_desktop_backend(const char* display) {
  DesktopBackend backend;
  if (!display || !*display) {
    backend.text = "the simulated computer (no X server: DISPLAY is not set)";
    return backend;
  }
  int screen = 0;
  if (!connect(display, &screen)) {
    backend.text = fmt::format("the simulated computer (no X server: {} does not answer)", display);
    return backend;
  }
  backend.kind = DesktopKind::XServer;
  backend.display = display;
  backend.text = fmt::format("monitors of the X server {}", display);
  return backend;
}

DesktopBackend desktop_backend() { return choose_desktop_backend(std::getenv("DISPLAY")); }

// No X server is contacted here; that happens when the installed source is called. The lambda
// holds its own copy of the display name, so `backend` need not outlive this call.
void use_desktop_backend(const DesktopBackend& backend) {
  if (backend.kind != DesktopKind::XServer) {
    sim::install_factory_source(nullptr);
    return;
  }
  sim::install_factory_source([display = backend.display] { return create_x11_factory(display); });
}

}  // namespace lumaro::platform::graphics::linux
