// Desktop duplication of an X11 screen: DAMAGE for what changed, MIT-SHM (or GetImage) for the
// pixels, XFixes for the cursor.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lumaro/platform/duplication_linux.h"
#include "lumaro/platform/xcb_handles.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;

namespace lumaro::platform::duplication::linux {

namespace {

// Turns an X screen, or a rectangle of it, into a source of desktop frames. An output holds just a
// description; duplicating it opens a connection, checks the pixel layout and root size, and hands
// both to a duplication, whose init must succeed before the first acquisition. Acquiring is a
// polling loop: drain events, check the root size if it may have changed, bring one long-lived
// texture up to date, read the cursor, then return a frame or wait at most this step. Event flags
// carry news from the drain to the later steps, and a held frame blocks further acquisitions until
// it is released.
constexpr std::chrono::milliseconds POLL_STEP{5};
// Past this many damaged rectangles one grab of their bounding box is cheaper than a grab each.
constexpr std::size_t MAX_AREA_GRABS = 32;

using xcb::Connection;
using xcb::Reply;

// Taken from the connection's setup data, which the server sends once at connect time. The size is
// therefore a snapshot, and a later resize shows only by asking the server, as check_geometry
// does.
struct ScreenInfo {
  xcb_window_t root = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int number = 0;
};

// What an output duplicates: `area` of the root window of `screen`, while the root keeps its size.
struct Region {
  int screen = 0;
  std::uint32_t root_width = 0;
  std::uint32_t root_height = 0;
  Rect area;
  // Meaningful only once inside_root() holds: with right below left the difference is negative and
  // the cast wraps to a huge number. duplicate_output makes that check before a duplication uses
  // the size.
  std::uint32_t width() const { return static_cast<std::uint32_t>(area.right - area.left); }
  std::uint32_t height() const { return static_cast<std::uint32_t>(area.bottom - area.top); }
  // Right and bottom are exclusive, so in a root 3840 wide an area from 1920 to 3840 fits and one
  // ending at 3841 does not. An empty area fails too. The 64-bit casts keep the signed edges from
  // being compared as unsigned numbers.
  bool inside_root() const {
    return area.left >= 0 && area.top >= 0 && area.left < area.right && area.top < area.bottom &&
           area.right <= static_cast<std::int64_t>(root_width) && area.bottom <= static_cast<std::int64_t>(root_height);
  }
};

std::optional<ScreenInfo> find_screen(xcb_connection_t* c, int number) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    // Counting starts at 0, so a negative number or one past the last screen matches nothing and
    // ends in nullopt.
    if (i == number) return ScreenInfo{it.data->root, it.data->width_in_pixels, it.data->height_in_pixels, number};
  }
  return std::nullopt;
}

// Whether the screen's pixels arrive as little-endian 32-bit BGRX.
bool screen_is_bgrx(xcb_connection_t* c, int number) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  // The pixels are copied without conversion, so the layout must match byte for byte. With least
  // significant byte first and the masks tested below, the pixel 0x00FF8000 arrives as 00 80 FF
  // 00: blue 0, green 128, red 255 and a padding byte.
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return false;
  const xcb_screen_t* screen = it.data;
  if (screen->root_depth != 24 && screen->root_depth != 32) return false;
  bool bpp32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    // Depth counts the meaningful bits, not the storage: a depth of 24 may be packed into 24 or 32
    // bits per pixel. The size and offset arithmetic here assumes four bytes, so the format listed
    // for the root's depth decides.
    if (f.data->depth == screen->root_depth) bpp32 = f.data->bits_per_pixel == 32;
  }
  if (!bpp32) return false;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      // The masks belong to a visual, not to a depth, so the search runs through the depths until
      // it meets the root window's own visual. Finding none counts as unsupported.
      if (v.data->visual_id == screen->root_visual) {
        return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000 &&
               v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF;
      }
    }
  }
  return false;
}

std::int64_t steady_now() { return SteadyPerformanceCounter().counter(); }

// Owns the connection and what it creates on the server. The state carries over between
// acquisitions: each poll reports differences from the texture, cursor and position last recorded,
// so a first acquisition reports the full image, and the cursor too if it can be read.
class X11Duplication final : public DxgiOutputDuplication {
 public:
  X11Duplication(Connection c, ScreenInfo screen, Region region, ComPtr<D3dDevice> device)
      : c_(std::move(c)), screen_(screen), region_(region), device_(std::move(device)) {}

  ~X11Duplication() override {
    // damage_ and parts_ are set together, so one test covers both. The requests are flushed while
    // the connection is still open; c_ closes after this body has run. The local detach is
    // separate from the server's, and the segment goes away once both are done.
    if (damage_) {
      xcb_damage_destroy(c_.get(), damage_);
      xcb_xfixes_destroy_region(c_.get(), parts_);
    }
    if (shm_addr_) xcb_shm_detach(c_.get(), shm_seg_);
    xcb_flush(c_.get());
    if (shm_addr_) shmdt(shm_addr_);
  }

  // Sets up shared memory (optional), DAMAGE (optional: without it every poll grabs the whole
  // region and compares it with the last image) and XFixes (required).
  HResult init() {
    const auto* fixes = xcb_get_extension_data(c_.get(), &xcb_xfixes_id);
    if (!fixes || !fixes->present) return DXGI_ERROR_UNSUPPORTED;
    // The version exchange has to come before other XFixes requests on this connection, including
    // the region that init_damage creates.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c_.get(), xcb_xfixes_query_version(c_.get(), 4, 0), nullptr));
    if (!version) return DXGI_ERROR_UNSUPPORTED;
    const std::size_t bytes = std::size_t{region_.width()} * region_.height() * 4;
    const auto* shm = xcb_get_extension_data(c_.get(), &xcb_shm_id);
    // Each step here may fail without failing init: shm_addr_ then stays null and the grabs use
    // GetImage. The segment holds the whole region at four bytes per pixel, for example 1920 x
    // 1080 x 4 = 8,294,400 bytes.
    if (shm && shm->present && bytes > 0) {
      const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      if (id >= 0) {
        void* addr = shmat(id, nullptr, 0);
        if (addr != reinterpret_cast<void*>(-1)) {
          const xcb_shm_seg_t seg = xcb_generate_id(c_.get());
          // The checked request waits for the server's answer. That shows whether the server can
          // reach this memory at all, which one on another machine cannot, and makes sure it has
          // attached before the segment is marked for removal below. The final 0 asks for write
          // access, since the server puts the pixels there.
          xcb_generic_error_t* error = xcb_request_check(c_.get(), xcb_shm_attach_checked(c_.get(), seg, id, 0));
          if (!error) {
            shm_addr_ = addr;
            shm_seg_ = seg;
          } else {
            std::free(error);
            shmdt(addr);
          }
        }
        shmctl(id, IPC_RMID, nullptr);  // freed once both sides have detached
      }
    }
    // Size changes of the root window and cursor changes come as events; the position is polled.
    const std::uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(c_.get(), screen_.root, XCB_CW_EVENT_MASK, mask);
    xcb_xfixes_select_cursor_input(c_.get(), screen_.root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    // Extension events have no fixed numbers: the server assigns each extension a base at run
    // time, and the event's own offset is added to it.
    cursor_event_ = static_cast<std::uint8_t>(fixes->first_event + XCB_XFIXES_CURSOR_NOTIFY);
    init_damage();
    return S_OK;
  }

  DuplicationDesc get_desc() override {
    DuplicationDesc desc;
    desc.mode_desc.width = region_.width();
    desc.mode_desc.height = region_.height();
    // A fixed nominal 60 Hz; the rate is not read from the server.
    desc.mode_desc.refresh_numerator = 60;
    desc.mode_desc.refresh_denominator = 1;
    desc.mode_desc.format = dxgi_format::B8G8R8A8_UNORM;
    desc.desktop_image_in_system_memory = true;
    return desc;
  }

  std::expected<AcquiredFrame, HResult> acquire_next_frame(std::uint32_t timeout_ms) override {
    // The texture in a frame is the one later grabs write into. Refusing to acquire while a frame
    // is held keeps its image unchanged until release_frame, so a caller that needs the pixels
    // longer must copy them first.
    if (holding_) return std::unexpected(DXGI_ERROR_INVALID_CALL);
    if (device_->get_device_removed_reason() != S_OK) return std::unexpected(DXGI_ERROR_DEVICE_REMOVED);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The deadline is tested after the work, so a timeout of 0 still makes one full poll before it
    // reports DXGI_ERROR_WAIT_TIMEOUT.
    for (;;) {
      if (xcb_connection_has_error(c_.get())) return std::unexpected(DXGI_ERROR_ACCESS_LOST);
      take_events();
      // The flag starts out true, so the first acquisition also catches a resize that happened
      // between the check in duplicate_output and the request for events. A configure event can
      // come without a new size, so the server is asked before the duplication is given up.
      if (geometry_changed_) {
        geometry_changed_ = false;
        if (auto hr = check_geometry(); hr != S_OK) return std::unexpected(hr);
      }
      auto image = damage_ ? grab_damage() : grab_and_compare();
      if (!image) return std::unexpected(image.error());
      const bool image_new = *image;
      const std::int64_t grabbed_at = steady_now();
      // Read even when the image is already new, so that both changes travel in one frame. The
      // time was taken just before, between the grab and this read, and serves for both.
      const bool pointer_new = read_cursor();
      if (image_new || pointer_new) {
        AcquiredFrame frame;
        if (image_new) {
          frame.info.last_present_time = grabbed_at;
          frame.info.accumulated_frames = 1;
        }
        // Zero means that the pointer did not change, so a real update is never stamped below 1.
        if (pointer_new) frame.info.last_mouse_update_time = std::max<std::int64_t>(grabbed_at, 1);
        frame.info.pointer_position = position_;
        if (shape_pending_) {
          frame.info.pointer_shape_buffer_size = static_cast<std::uint32_t>(shape_.size());
        }
        // Set for pointer-only frames as well, which then carry the earlier image with
        // last_present_time left at 0. The first pass has either created the texture or returned
        // an error, so it is not null here.
        frame.desktop_resource = desktop_;
        holding_ = true;
        return frame;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::unexpected(DXGI_ERROR_WAIT_TIMEOUT);
      // With 12 ms left the waits are about 5, 5 and 2 ms. The cap matters even when the server
      // reports damage, because plain pointer movement sends no event here and is found only by
      // polling.
      const auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, POLL_STEP);
      if (damage_) {
        wait_for_damage(step);
      } else {
        std::this_thread::sleep_for(step);
      }
    }
  }

  std::expected<PointerShapeRead, HResult> get_frame_pointer_shape(std::span<std::uint8_t> buffer) override {
    if (!holding_ || !shape_pending_) return std::unexpected(DXGI_ERROR_INVALID_CALL);
    // The size needed was given in the frame's pointer_shape_buffer_size; a 24 x 24 cursor takes
    // 2304 bytes. The shape stays pending after this error and after a successful copy, so the
    // call can be repeated while the frame is held.
    if (buffer.size() < shape_.size()) return std::unexpected(DXGI_ERROR_MORE_DATA);
    std::copy(shape_.begin(), shape_.end(), buffer.begin());
    PointerShapeRead read;
    read.required_size = static_cast<std::uint32_t>(shape_.size());
    read.info = shape_info_;
    return read;
  }

  HResult release_frame() override {
    if (!holding_) return DXGI_ERROR_INVALID_CALL;
    holding_ = false;
    // The offer of a shape ends with its frame, read or not. It comes back when read_cursor
    // converts another cursor image.
    shape_pending_ = false;
    return S_OK;
  }

  X11GrabCounts counts() const { return counts_; }

 private:
  void init_damage() {
    const auto* damage = xcb_get_extension_data(c_.get(), &xcb_damage_id);
    // An early return from here on leaves damage_ at 0, which is what makes acquire_next_frame
    // compare whole images instead.
    if (!damage || !damage->present) return;
    Reply<xcb_damage_query_version_reply_t> version(
        xcb_damage_query_version_reply(c_.get(), xcb_damage_query_version(c_.get(), 1, 1), nullptr));
    if (!version) return;
    const xcb_xfixes_region_t parts = xcb_generate_id(c_.get());
    if (xcb_generic_error_t* error =
            xcb_request_check(c_.get(), xcb_xfixes_create_region_checked(c_.get(), parts, 0, nullptr))) {
      std::free(error);
      return;
    }
    const xcb_damage_damage_t id = xcb_generate_id(c_.get());
    // At this level the server sends one event when the damage goes from empty to not empty, then
    // stays silent until the damage is subtracted. That keeps a busy screen from flooding the
    // queue, and it makes the subtraction in grab_damage necessary for any further event.
    if (xcb_generic_error_t* error = xcb_request_check(
            c_.get(), xcb_damage_create_checked(c_.get(), id, screen_.root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
      std::free(error);
      xcb_xfixes_destroy_region(c_.get(), parts);
      return;
    }
    damage_ = id;
    parts_ = parts;
    damage_event_ = static_cast<std::uint8_t>(damage->first_event + XCB_DAMAGE_NOTIFY);
  }

  HResult check_geometry() {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c_.get(), xcb_get_geometry(c_.get(), screen_.root), nullptr));
    if (!geometry) return DXGI_ERROR_ACCESS_LOST;
    if (geometry->width != screen_.width || geometry->height != screen_.height) return DXGI_ERROR_ACCESS_LOST;
    return S_OK;
  }

  // Takes the events that arrived, once per poll: the root window drawn on, reconfigured, or a
  // new cursor.
  void take_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_.get())) note(event);
  }

  // Notes what `event` tells and frees it.
  void note(xcb_generic_event_t* event) {
    // The top bit marks events sent by another client and is not part of the type. Errors of
    // unchecked requests also arrive here, with type 0; testing damage_ first keeps them from
    // matching damage_event_ while that is still 0.
    const std::uint8_t type = event->response_type & 0x7F;
    if (damage_ && type == damage_event_) damaged_ = true;
    if (type == XCB_CONFIGURE_NOTIFY) geometry_changed_ = true;
    if (type == cursor_event_) cursor_changed_ = true;
    std::free(event);
  }

  // Sleeps until the server reports damage or `step` has passed. Events that came in with the
  // poll's replies wait in xcb's queue, not on the socket, so they are noted before the sleep.
  void wait_for_damage(std::chrono::steady_clock::duration step) {
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c_.get())) note(event);
    if (damaged_) return;
    pollfd p{xcb_get_file_descriptor(c_.get()), POLLIN, 0};
    // Rounding up turns a remainder of 0.3 ms into 1 ms. Rounding down would give 0, and the loop
    // would spin without sleeping until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(step).count();
    ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 0)));
  }

  // With DAMAGE: the first call grabs the whole region; later ones grab only what was drawn on
  // since, clipped to the region. True when the image changed.
  std::expected<bool, HResult> grab_damage() {
    if (desktop_ && !damaged_) return false;
    // Cleared along with the subtraction below, and both come before the pixels are read.
    // Something drawn in between is then reported again and at worst grabbed twice; subtracting
    // after the grab could lose it.
    damaged_ = false;
    std::vector<Rect> rects;
    if (!desktop_) {
      xcb_damage_subtract(c_.get(), damage_, XCB_NONE, XCB_NONE);  // what came before is in this grab
      rects.push_back(Rect{0, 0, static_cast<std::int32_t>(region_.width()), static_cast<std::int32_t>(region_.height())});
    } else {
      xcb_damage_subtract(c_.get(), damage_, XCB_NONE, parts_);
      Reply<xcb_xfixes_fetch_region_reply_t> fetched(
          xcb_xfixes_fetch_region_reply(c_.get(), xcb_xfixes_fetch_region(c_.get(), parts_), nullptr));
      if (!fetched) return std::unexpected(DXGI_ERROR_ACCESS_LOST);
      const xcb_rectangle_t* parts = xcb_xfixes_fetch_region_rectangles(fetched.get());
      const int count = xcb_xfixes_fetch_region_rectangles_length(fetched.get());
      // Cuts a root rectangle to the area and moves it to region coordinates. For an area from x =
      // 1920 to 3840, a rectangle at 1900 that is 50 wide becomes 0 to 30. One at 100 becomes 0 to
      // -1770, and the left < right test below drops it.
      const auto clip = [this](const xcb_rectangle_t& r) {
        const Rect& a = region_.area;
        return Rect{std::max<std::int32_t>(r.x, a.left) - a.left, std::max<std::int32_t>(r.y, a.top) - a.top,
                    std::min<std::int32_t>(r.x + r.width, a.right) - a.left,
                    std::min<std::int32_t>(r.y + r.height, a.bottom) - a.top};
      };
      for (int i = 0; i < count; ++i) {
        const Rect r = clip(parts[i]);
        if (r.left < r.right && r.top < r.bottom) rects.push_back(r);
      }
      // The damage was outside this region, for example on another monitor. It has been subtracted
      // already, so the next event can still come.
      if (rects.empty()) return false;
      if (rects.size() > MAX_AREA_GRABS) {
        const Rect box = clip(fetched->extents);
        rects.assign(1, box);
      }
    }
    if (auto hr = ensure_texture(); hr != S_OK) return std::unexpected(hr);
    if (auto grabbed = grab_rects(rects); !grabbed) return std::unexpected(grabbed.error());
    return true;
  }

  // Grabs `rects` (region coordinates, inside the region, not overlapping) into the texture.
  // With shared memory all requests go out at once, each into its own part of the segment.
  std::expected<void, HResult> grab_rects(const std::vector<Rect>& rects) {
    const auto w_of = [](const Rect& r) { return static_cast<std::uint16_t>(r.right - r.left); };
    const auto h_of = [](const Rect& r) { return static_cast<std::uint16_t>(r.bottom - r.top); };
    // Requests name positions in the root window, so the area's corner is added back: x = 10 on a
    // monitor that starts at 1920 is read at 1930. The narrow types are those of the X protocol.
    const auto x_of = [this](const Rect& r) { return static_cast<std::int16_t>(region_.area.left + r.left); };
    const auto y_of = [this](const Rect& r) { return static_cast<std::int16_t>(region_.area.top + r.top); };
    auto* context = device_->get_immediate_context().get();
    if (shm_addr_) {
      std::vector<xcb_shm_get_image_cookie_t> cookies;
      std::vector<std::size_t> offsets;
      std::size_t offset = 0;
      for (const Rect& r : rects) {
        offsets.push_back(offset);
        cookies.push_back(xcb_shm_get_image(c_.get(), screen_.root, x_of(r), y_of(r), w_of(r), h_of(r), ~0u,
                                            XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, static_cast<std::uint32_t>(offset)));
        // Rectangles of 10 x 4 and 20 x 5 pixels start at bytes 0 and 160, and a third would start
        // at 560. Because they do not overlap and lie inside the region, their sum cannot exceed
        // the segment, which was sized for the whole region.
        offset += std::size_t{w_of(r)} * h_of(r) * 4;
      }
      bool failed = false;
      for (std::size_t i = 0; i < rects.size(); ++i) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c_.get(), cookies[i], &error));
        std::free(error);
        if (!reply) failed = true;
        // After a failure the loop goes on to collect the remaining replies, which would otherwise
        // stay queued in the connection, but stores no more pixels.
        if (failed) continue;
        auto* pixels = static_cast<std::uint8_t*>(shm_addr_) + offsets[i];
        store(context, rects[i], pixels);
      }
      if (failed) return std::unexpected(DXGI_ERROR_ACCESS_LOST);
      return {};
    }
    for (const Rect& r : rects) {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_get_image_reply_t> plain(xcb_get_image_reply(
          c_.get(), xcb_get_image(c_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen_.root, x_of(r), y_of(r), w_of(r), h_of(r), ~0u),
          &error));
      std::free(error);
      const std::size_t bytes = std::size_t{w_of(r)} * h_of(r) * 4;
      // The reply's length is checked because store reads and writes four bytes for each pixel of
      // the rectangle.
      if (!plain || static_cast<std::size_t>(xcb_get_image_data_length(plain.get())) < bytes) {
        return std::unexpected(DXGI_ERROR_ACCESS_LOST);
      }
      store(context, r, xcb_get_image_data(plain.get()));
    }
    return {};
  }

  // Makes the rectangle's pixels (packed rows, BGRX) opaque and writes them into the texture.
  void store(D3dDeviceContext* context, const Rect& r, std::uint8_t* pixels) {
    const auto w = static_cast<std::uint32_t>(r.right - r.left);
    const auto h = static_cast<std::uint32_t>(r.bottom - r.top);
    const std::size_t bytes = std::size_t{w} * h * 4;
    // The fourth byte is padding on a 24-bit screen and its value is not defined, while the
    // texture's format treats it as alpha.
    for (std::size_t i = 3; i < bytes; i += 4) pixels[i] = 0xFF;
    const Box box{static_cast<std::uint32_t>(r.left), static_cast<std::uint32_t>(r.top), 0,
                  static_cast<std::uint32_t>(r.right), static_cast<std::uint32_t>(r.bottom), 1};
    context->update_subresource(desktop_, 0, &box, pixels, w * 4, 0);
    ++counts_.grabs;
    counts_.pixels += std::uint64_t{w} * h;
  }

  // Without DAMAGE: the whole region into pixels_ (BGRA, alpha 255); true when it differs from the
  // last image.
  std::expected<bool, HResult> grab_and_compare() {
    if (auto grabbed = grab_whole(); !grabbed) return std::unexpected(grabbed.error());
    ++counts_.grabs;
    counts_.pixels += std::uint64_t{region_.width()} * region_.height();
    // The comparison relies on grab_whole having set the fourth bytes to 255; undefined padding
    // could otherwise look like a change. There is no last image on the first call, so that one
    // counts as new.
    if (last_image_ && *last_image_ == pixels_) return false;
    if (auto hr = ensure_texture(); hr != S_OK) return std::unexpected(hr);
    device_->get_immediate_context()->update_subresource(desktop_, 0, nullptr, pixels_.data(), region_.width() * 4, 0);
    // Recorded after the texture has been written. If ensure_texture fails, the same pixels still
    // count as new on the next call.
    last_image_ = pixels_;
    return true;
  }

  std::expected<void, HResult> grab_whole() {
    const std::size_t bytes = std::size_t{region_.width()} * region_.height() * 4;
    const auto x = static_cast<std::int16_t>(region_.area.left);
    const auto y = static_cast<std::int16_t>(region_.area.top);
    const auto w = static_cast<std::uint16_t>(region_.width());
    const auto h = static_cast<std::uint16_t>(region_.height());
    pixels_.resize(bytes);
    const std::uint8_t* src = nullptr;
    Reply<xcb_get_image_reply_t> plain;
    if (shm_addr_) {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
          c_.get(),
          xcb_shm_get_image(c_.get(), screen_.root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, 0),
          &error));
      if (!reply) {
        std::free(error);
        return std::unexpected(DXGI_ERROR_ACCESS_LOST);
      }
      src = static_cast<const std::uint8_t*>(shm_addr_);
    } else {
      xcb_generic_error_t* error = nullptr;
      plain.reset(xcb_get_image_reply(
          c_.get(),
          xcb_get_image(c_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen_.root, x, y, w, h, ~0u),
          &error));
      if (!plain) {
        std::free(error);
        return std::unexpected(DXGI_ERROR_ACCESS_LOST);
      }
      if (static_cast<std::size_t>(xcb_get_image_data_length(plain.get())) < bytes) {
        return std::unexpected(DXGI_ERROR_ACCESS_LOST);
      }
      src = xcb_get_image_data(plain.get());
    }
    // The shared segment is overwritten by the next grab and the plain reply is freed on return,
    // so the pixels are copied out before they are changed and compared.
    std::memcpy(pixels_.data(), src, bytes);
    for (std::size_t i = 3; i < bytes; i += 4) pixels_[i] = 0xFF;
    return {};
  }

  // Reads the cursor; true when its visibility, its image or the position of the shown pointer
  // changed since the last read. The pointer shows on the region while its hot spot is inside it.
  bool read_cursor() {
    // Fetching the image transfers the cursor's pixels, so it is done for the first read and after
    // a cursor event. Other polls ask for the position alone and reuse the hot spot and visibility
    // stored here.
    if (have_cursor_ && !cursor_changed_) return read_pointer();
    cursor_changed_ = false;
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_xfixes_get_cursor_image_reply(c_.get(), xcb_xfixes_get_cursor_image(c_.get()), nullptr));
    if (!cursor) return false;
    const Rect& a = region_.area;
    const bool inside = cursor->x >= a.left && cursor->x < a.right && cursor->y >= a.top && cursor->y < a.bottom;
    // The server gives the hot spot's position, while a frame reports the image's top-left corner.
    // With the hot spot at x = 2000, 4 pixels into the image, on an area starting at 1920, the
    // result is 76. It can be negative near the left or top edge.
    const DuplicationPointerPosition position{cursor->x - cursor->xhot - a.left, cursor->y - cursor->yhot - a.top,
                                              inside && cursor->width > 0 && cursor->height > 0};
    bool changed = !have_cursor_ || position.visible != position_.visible ||
                   (position.visible && (position.x != position_.x || position.y != position_.y));
    // The serial identifies the cursor image, so an event that leads back to the same serial costs
    // no conversion and offers no new shape.
    if (!have_cursor_ || cursor->cursor_serial != serial_) {
      serial_ = cursor->cursor_serial;
      const std::uint32_t w = cursor->width;
      const std::uint32_t h = cursor->height;
      const auto* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
      const auto count = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get()));
      if (w > 0 && h > 0 && count >= std::size_t{w} * h) {
        shape_.resize(std::size_t{w} * h * 4);
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
          // XFixes pixels are premultiplied ARGB; duplication colour shapes carry straight alpha.
          const std::uint32_t p = argb[i];
          const std::uint32_t a = p >> 24;
          // Undoes the premultiplication with rounding: at alpha 128 a stored 64 gives (64 * 255 +
          // 64) / 128 = 128. Alpha 0 would divide by zero and yields 0. A colour larger than its
          // alpha would pass 255 and is capped.
          auto straight = [a](std::uint32_t c) {
            return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
          };
          // Bytes go out as blue, green, red, alpha. The pixel 0x80402010 becomes 32, 64, 128,
          // 128.
          shape_[i * 4 + 0] = straight(p & 0xFF);
          shape_[i * 4 + 1] = straight(p >> 8 & 0xFF);
          shape_[i * 4 + 2] = straight(p >> 16 & 0xFF);
          shape_[i * 4 + 3] = static_cast<std::uint8_t>(a);
        }
        shape_info_ = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, w, h, w * 4, cursor->xhot, cursor->yhot};
        shape_pending_ = true;
        changed = true;
      }
    }
    have_cursor_ = true;
    hot_x_ = cursor->xhot;
    hot_y_ = cursor->yhot;
    // The pointer query says nothing about the image, so read_pointer needs this to keep an empty
    // cursor hidden.
    cursor_shows_ = cursor->width > 0 && cursor->height > 0;
    position_ = position;
    return changed;
  }

  // The pointer's position alone, while the cursor stays the one last read.
  bool read_pointer() {
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c_.get(), xcb_query_pointer(c_.get(), screen_.root), nullptr));
    if (!pointer) return false;
    const Rect& a = region_.area;
    const std::int32_t x = pointer->root_x;
    const std::int32_t y = pointer->root_y;
    // When the pointer is on another screen of the display, its coordinates belong to that
    // screen's root and could fall inside this area by chance.
    const bool inside = pointer->same_screen && x >= a.left && x < a.right && y >= a.top && y < a.bottom;
    const DuplicationPointerPosition position{x - hot_x_ - a.left, y - hot_y_ - a.top, inside && cursor_shows_};
    const bool changed = position.visible != position_.visible ||
                         (position.visible && (position.x != position_.x || position.y != position_.y));
    position_ = position;
    return changed;
  }


  HResult ensure_texture() {
    // One texture serves the whole life of the duplication. Its presence also tells grab_damage
    // that damaged parts are enough, since the rest of the image is already there.
    if (desktop_) return S_OK;
    Texture2DDesc desc;
    desc.width = region_.width();
    desc.height = region_.height();
    desc.format = dxgi_format::B8G8R8A8_UNORM;
    desc.bind_flags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    auto texture = device_->create_texture_2d(desc, nullptr);
    if (!texture) return texture.error();
    if (!*texture) return E_OUTOFMEMORY;
    desktop_ = std::move(*texture);
    return S_OK;
  }

  Connection c_;
  ScreenInfo screen_;
  Region region_;
  ComPtr<D3dDevice> device_;
  void* shm_addr_ = nullptr;
  xcb_shm_seg_t shm_seg_ = 0;
  xcb_damage_damage_t damage_ = 0;      // 0: no DAMAGE; every poll grabs and compares
  xcb_xfixes_region_t parts_ = 0;       // the damaged parts taken from damage_
  std::uint8_t damage_event_ = 0;
  bool damaged_ = false;                // a damage event arrived since the last grab
  std::uint8_t cursor_event_ = 0;
  bool cursor_changed_ = false;         // a cursor event arrived since the last cursor image
  bool geometry_changed_ = true;        // the root window may have changed its size
  std::int32_t hot_x_ = 0;              // of the last cursor image
  std::int32_t hot_y_ = 0;
  bool cursor_shows_ = false;
  X11GrabCounts counts_;
  std::vector<std::uint8_t> pixels_;
  std::optional<std::vector<std::uint8_t>> last_image_;
  ComPtr<D3dTexture2D> desktop_;
  bool holding_ = false;
  bool have_cursor_ = false;
  std::uint32_t serial_ = 0;
  DuplicationPointerPosition position_;
  std::vector<std::uint8_t> shape_;
  DuplicationPointerShapeInfo shape_info_;
  bool shape_pending_ = false;
};

// Keeps no connection of its own, so several duplications can be made from one output, each with a
// separate one. It must be owned by a shared_ptr, because query_output1 calls shared_from_this.
class X11Output final : public DxgiOutput1, public std::enable_shared_from_this<X11Output> {
 public:
  X11Output(std::string display, Region region, std::string device_name, std::uint64_t handle)
      : display_(std::move(display)), region_(region), device_name_(std::move(device_name)), handle_(handle) {}

  std::expected<OutputDesc, HResult> get_desc() override {
    OutputDesc desc;
    // Names longer than the description's array are cut. The cast keeps bytes above 0x7F from
    // becoming negative where char is signed.
    for (std::size_t i = 0; i < device_name_.size() && i < desc.device_name.size(); ++i) {
      desc.device_name[i] = static_cast<unsigned char>(device_name_[i]);
    }
    desc.desktop_coordinates = region_.area;
    desc.attached_to_desktop = true;
    desc.monitor = handle_;
    return desc;
  }

  ComResult<DxgiOutput1> query_output1() override { return std::static_pointer_cast<DxgiOutput1>(shared_from_this()); }
  ComResult<DxgiOutput5> query_output5() override { return std::unexpected(E_NOINTERFACE); }

  ComResult<DxgiOutputDuplication> duplicate_output(const ComPtr<D3dDevice>& device) override {
    if (!device || !region_.inside_root()) return std::unexpected(E_INVALIDARG);
    int number = 0;
    Connection c(xcb_connect(display_.c_str(), &number));
    // xcb_connect returns an object even when connecting fails, so the error state has to be asked
    // for.
    if (!c || xcb_connection_has_error(c.get())) return std::unexpected(DXGI_ERROR_NOT_CURRENTLY_AVAILABLE);
    auto screen = find_screen(c.get(), region_.screen);
    // find_screen goes first because it rejects negative numbers, for which screen_is_bgrx would
    // look at screen 0.
    if (!screen || !screen_is_bgrx(c.get(), region_.screen)) return std::unexpected(DXGI_ERROR_UNSUPPORTED);
    // The region was laid out for a root of this size. After a resize this output keeps failing
    // here until the old size returns, so a new output is needed for the new layout.
    if (screen->width != region_.root_width || screen->height != region_.root_height) {
      return std::unexpected(DXGI_ERROR_ACCESS_LOST);
    }
    auto duplication = std::make_shared<X11Duplication>(std::move(c), *screen, region_, device);
    if (auto hr = duplication->init(); hr != S_OK) return std::unexpected(hr);
    return duplication;
  }

 private:
  std::string display_;
  Region region_;
  std::string device_name_;
  std::uint64_t handle_ = 0;
};

}  // namespace

std::expected<ComPtr<DxgiOutput>, X11Error> open_x11_output(std::string_view display_name, int screen) {
  std::string name(display_name);
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return std::unexpected(X11Error{"no X display given and DISPLAY is not set"});
    name = env;
  }
  int default_screen = 0;
  Connection c(xcb_connect(name.c_str(), &default_screen));
  if (!c || xcb_connection_has_error(c.get())) {
    return std::unexpected(X11Error{fmt::format("cannot connect to the X display {}", name)});
  }
  // The default comes from the display name: ":0.1" selects screen 1, and ":0" selects screen 0.
  // The connection serves to look up the size and closes on return.
  const int number = screen < 0 ? default_screen : screen;
  auto info = find_screen(c.get(), number);
  if (!info) return std::unexpected(X11Error{fmt::format("the X display {} has no screen {}", name, number)});
  const Region region{number, info->width, info->height,
                      Rect{0, 0, static_cast<std::int32_t>(info->width), static_cast<std::int32_t>(info->height)}};
  // Built before the next line moves name away.
  std::string device_name = fmt::format("{}.{}", name, number);
  return std::make_shared<X11Output>(std::move(name), region, std::move(device_name), 0);
}

std::optional<X11GrabCounts> x11_grab_counts(const DxgiOutputDuplication& duplication) {
  // Another implementation's duplication fails this cast and gives nullopt rather than zero
  // counts.
  const auto* x11 = dynamic_cast<const X11Duplication*>(&duplication);
  if (!x11) return std::nullopt;
  return x11->counts();
}

ComPtr<DxgiOutput> make_x11_monitor_output(std::string display_name, const X11Monitor& monitor) {
  const Region region{monitor.screen, monitor.root_width, monitor.root_height, monitor.area};
  return std::make_shared<X11Output>(std::move(display_name), region, monitor.device_name, monitor.handle);
}

}  // namespace lumaro::platform::duplication::linux
