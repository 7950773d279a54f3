// SimComputer: one simulated Windows computer, the model behind every `_sim` platform layer.
//
// It holds graphics adapters that own monitors (outputs) with desktop rectangles, the content
// each monitor shows, the one mouse pointer of the desktop, the secure-desktop state, device
// removal per adapter, the performance counter and clock, the per-thread execution state, and a
// table of injected failures keyed by the name of the call that fails. Each monitor is also a
// display target (target id, EDID ids, friendly name) shown through one of its adapter's display
// sources while attached. The layers query it; the tests (and later other programs) change it:
// a monitor can arrive, be attached or detached, change mode or go away, and each change is seen
// by the layers at their next call.
//
// Thread-safe: every member takes the computer's one mutex. Values handed out are copies or
// immutable shared snapshots. Shared by std::shared_ptr between the layers' objects;
// SimComputer::current() is the computer of this process, which the layers' global entry
// points (the factory, the cursor) use.
//
// A computer made by attach() is shared through a simulated-computer root folder by every
// process attached to it: the topology (adapters, monitors with their modes, positions, sources,
// attachment and driver monitor ids) and the driver monitors' arrival lives in the root's state
// file, re-read at each call when another process changed it and written back by each change.
// Pictures, scripts, the pointer, faults and clocks stay with each process; a monitor's synthetic
// desktop is drawn alike in each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaro/platform/win32.h"

namespace lumaro::platform::sim {

using AdapterId = std::uint32_t;  // position in adapter order
using MonitorId = std::uint32_t;  // unique per computer, never reused

struct DesktopRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const DesktopRect&) const = default;
};

// |right - left| and |bottom - top| without overflow.
std::uint32_t rect_width(const DesktopRect& r);
std::uint32_t rect_height(const DesktopRect& r);

// A BGRA picture in memory (4 bytes a pixel: blue, green, red, alpha; rows from the top).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;

  // A picture of one colour given as 0xAARRGGBB.
  static Picture filled(std::uint32_t width, std::uint32_t height, std::uint32_t argb);
  std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const;  // 0xAARRGGBB
  void set_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t argb);
  void fill_rect(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint32_t argb);
  bool operator==(const Picture&) const = default;
};

// What a monitor shows when nothing was presented by a test.
enum class MonitorContent : std::uint8_t {
  Desktop,   // a still synthetic desktop, presented once at creation
  None,      // nothing ever presented (monitor off, or a static screen since before the session)
  Animated,  // a synthetic desktop that changes at the monitor's refresh rate
};

struct AdapterSpec {
  std::u16string description;  // cut to the 128 units of the adapter description
  win32::Luid luid;
  std::uint32_t vendor_id = 0x1414;
  std::uint32_t device_id = 0x008c;
  std::uint64_t memory_bytes = 512ull << 20;  // graphics memory for textures and buffers
  bool output5 = true;                        // the outputs offer duplication with a format list
  std::uint32_t max_feature_level = 0xb100;   // 11_1
  // Display sources (the desktops it can scan out at once); 0: as many as it has monitors,
  // at least 4.
  std::uint32_t source_count = 0;
};

struct MonitorSpec {
  std::u16string device_name;  // cut to the 32 units of the output's device name
  DesktopRect rect;
  bool attached = true;
  std::uint32_t refresh_mhz = 60000;
  std::uint32_t format = 87;  // the desktop's format (B8G8R8A8_UNORM; 24 for a 10-bit desktop)
  MonitorContent content = MonitorContent::Desktop;
  // The monitor as a display target of the display configuration.
  std::optional<std::uint32_t> target_id{};  // unique on its adapter; add_monitor gives one when empty
  std::optional<std::uint32_t> source_id{};  // the adapter's source it shows while attached
  std::u16string friendly_name{};          // from its EDID (at most 64 units)
  bool edid_ids_valid = true;
  std::uint16_t edid_manufacturer_id = 0x4D2D;  // the packed PNP id ("SIM")
  std::uint16_t edid_product_code_id = 0;
  std::uint32_t output_technology = 5;     // HDMI
  bool accepts_target_mode = true;         // takes a target mode supplied with a new topology
  std::uint32_t driver_monitor = 0;        // the display driver's monitor id it shows; 0: none
};

// How a monitor of the display driver arrives on the desktop.
struct DriverArrival {
  enum class Kind : std::uint8_t {
    Extend,    // the desktop is extended onto it, right of the rightmost display, after `after_ms`
    Inactive,  // listed, but off the desktop until someone extends it
    Clone,     // shows the desktop of the adapter's first attached monitor
  };
  Kind kind = Kind::Extend;
  std::uint32_t after_ms = 0;
  AdapterId adapter = 0;  // the adapter whose targets the driver's monitors become
  bool operator==(const DriverArrival&) const = default;
};

// A monitor's place in a new display topology (applied by place_monitors).
struct MonitorPlacement {
  MonitorId monitor = 0;
  bool attached = false;
  std::optional<std::uint32_t> source_id;  // kept when empty
  std::optional<DesktopRect> rect;         // kept when empty
  std::optional<std::uint32_t> refresh_mhz;
};

// One adapter and its monitors, read at one instant.
struct AdapterSnapshot {
  AdapterId id = 0;
  AdapterSpec spec;
  std::uint32_t source_count = 0;  // the effective number of sources
  std::vector<std::pair<MonitorId, MonitorSpec>> monitors;  // in enumeration order
};

// A pointer shape as desktop duplication delivers it.
struct PointerShapeData {
  std::uint32_t type = 2;  // 1 monochrome, 2 colour, 4 masked colour
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // for a monochrome shape both masks
  std::uint32_t pitch = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const PointerShapeData&) const = default;
};

// One step of a monitor's duplication script, taken by the next acquisition on that monitor.
struct DuplicationEvent {
  enum class Kind : std::uint8_t {
    Present,      // a new desktop image (`picture`, or the same content presented again)
    MoveCursor,   // the pointer's hot spot to (x, y) on the virtual desktop
    ShowCursor,   // the pointer shown or hidden (`visible`)
    CursorShape,  // a new pointer shape
    Error,        // the acquisition fails with `code`
    Timeout,      // nothing happens within the acquisition's time-out
  };
  Kind kind = Kind::Timeout;
  std::optional<Picture> picture;
  std::optional<std::int64_t> qpc;  // the present or mouse time to report; default: the counter now
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = true;
  PointerShapeData shape;
  std::uint32_t code = 0;

  static DuplicationEvent present(std::optional<Picture> picture = std::nullopt);
  static DuplicationEvent move_cursor(std::int32_t x, std::int32_t y);
  static DuplicationEvent show_cursor(bool visible);
  static DuplicationEvent cursor_shape(PointerShapeData shape);
  static DuplicationEvent error(std::uint32_t code);
  static DuplicationEvent timeout();
};

// The clock of the simulated computer (nanoseconds on a monotonic scale). The performance
// counter runs at 10 MHz on it.
class SimClock {
 public:
  virtual ~SimClock() = default;
  virtual std::int64_t now_ns() = 0;
  virtual void sleep_until_ns(std::int64_t deadline_ns) = 0;
};

// steady_clock; waits wake early when the computer changes.
std::shared_ptr<SimClock> steady_sim_clock();


struct CursorState {
  std::int32_t x = 0;  // hot spot on the virtual desktop
  std::int32_t y = 0;
  bool showing = true;
  std::optional<PointerShapeData> shape;
};

// What a duplication has seen of its monitor; kept by the duplication, advanced by take_update.
struct DuplicationTicket {
  MonitorId monitor = 0;
  AdapterId adapter = 0;
  std::uint64_t mode_generation = 0;
  std::uint64_t desktop_generation = 0;
  std::uint64_t seen_content = 0;
  std::uint64_t seen_pointer = 0;
  std::uint64_t seen_shape = 0;
  std::uint32_t width = 0;   // the mode's size when the duplication was made
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;
  std::uint32_t format = 87;
};

// One update of a monitor as a duplication sees it.
struct MonitorUpdate {
  bool image = false;                       // a new desktop image
  std::int64_t present_qpc = 0;
  std::shared_ptr<const Picture> picture;   // the monitor's content (mode size)
  bool pointer = false;                     // the pointer moved, appeared or went
  std::int64_t mouse_qpc = 0;
  std::int32_t pointer_x = 0;               // top-left of the pointer image on the monitor
  std::int32_t pointer_y = 0;
  bool pointer_visible = false;
  std::optional<PointerShapeData> shape;    // a new shape
};

inline constexpr std::uint32_t FOREVER = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::int64_t QPC_FREQUENCY = 10'000'000;

class SimComputer : public std::enable_shared_from_this<SimComputer> {
 public:
  explicit SimComputer(std::shared_ptr<SimClock> clock = steady_sim_clock());
  ~SimComputer();

  // The computer of this process: on first use the computer of the root folder (sim_root_path),
  // or, when that cannot be attached, one of its own with the root's default topology. `install`
  // replaces it (tests install their own).
  static std::shared_ptr<SimComputer> current();
  static void install(std::shared_ptr<SimComputer> computer);

  // The computer shared through the root folder `root`, made (0700) and set up on first use from
  // its "scenario" file, or from the default: one 1920 x 1080 animated monitor on "Sim GPU".
  // The error is a text naming what failed.
  static std::expected<std::shared_ptr<SimComputer>, std::string> attach(const std::string& root);
  // The root folder this computer is attached to; empty for a computer of its own.
  std::string root() const;

  // The display driver's monitors: how they arrive, and the arrival of driver monitor
  // `driver_monitor` with `spec` (rect size, refresh and EDID ids; placed by the arrival).
  void set_driver_arrival(DriverArrival arrival);
  DriverArrival driver_arrival() const;
  MonitorId driver_monitor_arrives(std::uint32_t driver_monitor, MonitorSpec spec);
  // The desktop extended onto the monitor: attached right of the rightmost attached monitor of
  // its adapter, top-aligned with it, on a free source.
  void extend_onto(MonitorId monitor);
  // Every monitor showing a driver monitor goes (the driver started afresh).
  void remove_driver_monitors();

  // Topology.
  AdapterId add_adapter(AdapterSpec spec);
  MonitorId add_monitor(AdapterId adapter, MonitorSpec spec);  // a monitor arrives
  void set_attached(MonitorId monitor, bool attached);         // attached to or detached from the desktop
  void set_mode(MonitorId monitor, DesktopRect rect);          // a mode change; duplications are lost
  void remove_monitor(MonitorId monitor);                       // unplugged; no longer enumerated
  std::size_t adapter_count() const;
  std::optional<AdapterSpec> adapter(AdapterId adapter) const;
  std::vector<MonitorId> monitors_of(AdapterId adapter) const;  // in enumeration order
  std::optional<MonitorSpec> monitor(MonitorId monitor) const;
  std::optional<AdapterId> adapter_of(MonitorId monitor) const;
  // The monitor whose device name (as UTF-8) is `name`.
  std::optional<MonitorId> find_monitor(std::string_view name) const;
  // The display configuration's view: every adapter with its monitors, under one lock.
  std::vector<AdapterSnapshot> snapshot() const;
  // Several monitors attached, detached, moved or switched to another source at once; each
  // change counts as set_attached and set_mode would. Unknown monitors are skipped.
  void place_monitors(const std::vector<MonitorPlacement>& placements);

  // Content and pointer, taking effect at once.
  void present(MonitorId monitor, Picture picture);  // resized to the mode when it does not match
  void move_cursor(std::int32_t x, std::int32_t y);
  void show_cursor(bool showing);
  void set_cursor_shape(PointerShapeData shape);
  CursorState cursor() const;
  std::shared_ptr<const Picture> content(MonitorId monitor) const;
  // Appends to the monitor's script.
  void script(MonitorId monitor, DuplicationEvent event);
  std::size_t script_length(MonitorId monitor) const;

  // Desktop state: while the secure desktop is shown no output can be duplicated.
  void set_secure_desktop(bool shown);
  bool secure_desktop() const;
  // Every duplication of the monitor loses access (as after a full-screen switch).
  void lose_duplications(MonitorId monitor);

  // Devices on `adapter` made before this call are removed with `reason`.
  void remove_devices(AdapterId adapter, std::uint32_t reason);
  std::uint64_t removal_epoch(AdapterId adapter) const;
  std::uint32_t removal_reason(AdapterId adapter) const;

  // Graphics memory: false (nothing reserved) when `bytes` do not fit in what is left.
  bool reserve_memory(AdapterId adapter, std::uint64_t bytes);
  void release_memory(AdapterId adapter, std::uint64_t bytes);
  std::uint64_t memory_in_use(AdapterId adapter) const;

  // Failure injection. The call named `op` fails with `code` after `skip` calls, `times` times
  // (FOREVER: from then on). Code 0 means "succeeds but hands out nothing" where a call can.
  void inject_fault(std::string op, std::uint32_t code, std::uint32_t times = 1, std::uint32_t skip = 0);
  void clear_faults();
  // Counts a call of `op` and answers the failure to give, if any.
  std::optional<std::uint32_t> take_fault(std::string_view op);
  // How often `op` was called (through take_fault or count_call).
  std::uint64_t calls(std::string_view op) const;
  void count_call(std::string_view op);
  // A free-form record of the last call of `op`'s arguments (for tests).
  void record(std::string_view op, std::string value);
  std::string recorded(std::string_view op) const;

  // Time.
  void set_clock(std::shared_ptr<SimClock> clock);
  std::int64_t now_ns() const;
  std::int64_t qpc_now() const;
  // Sleeps until `deadline_ns` on the computer's clock; with the steady clock it wakes early when
  // the computer changes.
  void wait_until_ns(std::int64_t deadline_ns);

  // The execution state of the calling thread (SetThreadExecutionState): returns the previous
  // state, or 0 when the call fails.
  std::uint32_t set_thread_execution_state(std::uint32_t flags);
  std::uint32_t thread_execution_state(std::thread::id thread) const;

  // Duplication of a monitor, for the duplication layer. begin_duplication fails with the
  // HRESULT that DuplicateOutput gives: the secure desktop (E_ACCESSDENIED), a detached or
  // removed monitor (DXGI_ERROR_NOT_CURRENTLY_AVAILABLE), a mode of 0 or more than 16384 pixels
  // on a side (DXGI_ERROR_UNSUPPORTED).
  struct BeginResult {
    std::uint32_t code = 0;
    DuplicationTicket ticket;
  };
  BeginResult begin_duplication(MonitorId monitor);
  // The next update for `ticket`: takes one script event, advances an animated monitor, and
  // reports what the ticket has not seen. `code` is 0 (then `update` may be empty: nothing new),
  // DXGI_ERROR_ACCESS_LOST when the duplication is gone, or a scripted failure.
  struct UpdateResult {
    std::uint32_t code = 0;
    bool timed_out = false;  // a scripted time-out
    std::optional<MonitorUpdate> update;
  };
  UpdateResult take_update(DuplicationTicket& ticket);
  // Whether the ticket's duplication is still valid (not lost).
  bool duplication_valid(const DuplicationTicket& ticket) const;
  // When an animated monitor has its next frame (ns), if it is animated.
  std::optional<std::int64_t> next_animation_ns(const DuplicationTicket& ticket) const;

 private:
  struct Adapter {
    AdapterSpec spec;
    std::vector<MonitorId> monitors;
    std::uint64_t removal_epoch = 0;
    std::uint32_t removal_reason = 0;
    std::uint64_t memory_used = 0;
  };
  struct Monitor {
    MonitorSpec spec;
    AdapterId adapter = 0;
    bool removed = false;
    std::uint64_t mode_generation = 1;
    std::uint64_t content_version = 0;
    std::int64_t present_qpc = 0;
    std::shared_ptr<const Picture> picture;
    std::deque<DuplicationEvent> script;
    std::uint64_t animation_frame = 0;
    std::int64_t last_animation_ns = 0;
  };
  struct Fault {
    std::uint32_t code;
    std::uint32_t skip;
    std::uint32_t times;
  };

  struct RootLink;
  // A change of a shared computer: the root's lock held, its latest state read before and the
  // result written after; nothing for a computer of its own. Made under mutex_.
  class RootWrite {
   public:
    explicit RootWrite(SimComputer& computer);
    ~RootWrite();
    RootWrite(const RootWrite&) = delete;
    RootWrite& operator=(const RootWrite&) = delete;

   private:
    SimComputer& computer_;
  };

  Monitor* find(MonitorId id);
  const Monitor* find(MonitorId id) const;
  MonitorId add_monitor_locked(AdapterId adapter, MonitorSpec spec);
  void remove_monitor_locked(MonitorId monitor);
  void extend_onto_locked(MonitorId id, Monitor& m);
  // Shared topology: pull re-reads the root's state when another process changed it.
  void pull_locked(bool force = false);
  void push_locked();
  void present_locked(Monitor& m, std::optional<Picture> picture, std::optional<std::int64_t> qpc);
  void apply_locked(Monitor& m, DuplicationEvent& event);
  void changed_locked();
  void set_mode_locked(Monitor& m, DesktopRect rect);
  void ensure_source_locked(MonitorId id, Monitor& m);
  std::uint32_t source_count_locked(AdapterId adapter) const;
  std::int64_t qpc_locked() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<SimClock> clock_;
  bool steady_;
  std::vector<Adapter> adapters_;
  std::map<MonitorId, Monitor> monitors_;
  MonitorId next_monitor_ = 1;
  CursorState cursor_;
  std::uint64_t pointer_version_ = 0;
  std::int64_t mouse_qpc_ = 0;
  std::uint64_t shape_version_ = 0;
  bool secure_desktop_ = false;
  std::uint64_t desktop_generation_ = 1;
  std::map<std::string, std::deque<Fault>, std::less<>> faults_;
  std::map<std::string, std::uint64_t, std::less<>> calls_;
  std::map<std::string, std::string, std::less<>> records_;
  std::map<std::thread::id, std::uint32_t> execution_state_;
  DriverArrival arrival_;
  std::unique_ptr<RootLink> root_;
};

// The simulated computer's root folder: LM_SIM_ROOT, else $XDG_RUNTIME_DIR/lumaro-sim, else
// /tmp/lumaro-sim-<uid>.
std::string sim_root_path();

// Where a Windows path of the simulated computer lives under `root`: "C:\A\b.txt" is
// {root}/drives/c/A/b.txt (the drive letter in lower case, each backslash a folder).
std::string sim_windows_path(const std::string& root, std::string_view windows_path);

// UTF-8 to UTF-16 (invalid bytes become U+FFFD).
std::u16string utf16_from_utf8(std::string_view text);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf8_from_utf16(std::u16string_view text);

// The synthetic desktop of a monitor: frame `frame` of width x height.
Picture synthetic_desktop(std::uint32_t width, std::uint32_t height, std::uint64_t frame);

}  // namespace lumaro::platform::sim
