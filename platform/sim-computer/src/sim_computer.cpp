#include "lumaro/platform/sim_computer.h"

#include "lumaro/base/utf16.h"
#include "sim_root_link.h"

#include <algorithm>
#include <cstring>

namespace lumaro::platform::sim {

namespace {

using win32::DXGI_ERROR_ACCESS_LOST;
using win32::DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
using win32::DXGI_ERROR_UNSUPPORTED;
using win32::E_ACCESSDENIED;
using win32::E_OUTOFMEMORY;
constexpr std::uint32_t MAX_SIDE = 16384;
// Pictures beyond this many pixels are never made in memory (a test of a huge mode must not
// allocate gigabytes); such a monitor cannot be duplicated anyway.
constexpr std::uint64_t MAX_PICTURE_PIXELS = std::uint64_t{1} << 26;

class SteadySimClock final : public SimClock {
 public:
  std::int64_t now_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleep_until_ns(std::int64_t deadline_ns) override {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)));
  }
};

std::uint64_t abs_diff(std::int32_t a, std::int32_t b) {
  const std::int64_t d = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
  return static_cast<std::uint64_t>(d < 0 ? -d : d);
}

bool picture_fits(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height <= MAX_PICTURE_PIXELS;
}

// `picture` cut or padded (black) to width x height.
Picture fit_picture(const Picture& picture, std::uint32_t width, std::uint32_t height) {
  if (picture.width == width && picture.height == height && picture.bgra.size() == std::size_t{width} * height * 4) {
    return picture;
  }
  Picture out = Picture::filled(width, height, 0xFF000000);
  const std::uint32_t w = std::min(width, picture.width);
  const std::uint32_t h = std::min(height, picture.height);
  if (picture.bgra.size() < std::size_t{picture.width} * picture.height * 4) return out;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(&out.bgra[std::size_t{y} * width * 4], &picture.bgra[std::size_t{y} * picture.width * 4],
                std::size_t{w} * 4);
  }
  return out;
}

std::shared_ptr<SimComputer>& current_slot() {
  static std::shared_ptr<SimComputer> computer;
  return computer;
}

std::mutex& current_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::uint32_t rect_width(const DesktopRect& r) { return static_cast<std::uint32_t>(abs_diff(r.right, r.left)); }
std::uint32_t rect_height(const DesktopRect& r) { return static_cast<std::uint32_t>(abs_diff(r.bottom, r.top)); }

Picture Picture::filled(std::uint32_t width, std::uint32_t height, std::uint32_t argb) {
  Picture p;
  p.width = width;
  p.height = height;
  p.bgra.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < p.bgra.size(); i += 4) {
    p.bgra[i] = static_cast<std::uint8_t>(argb);
    p.bgra[i + 1] = static_cast<std::uint8_t>(argb >> 8);
    p.bgra[i + 2] = static_cast<std::uint8_t>(argb >> 16);
    p.bgra[i + 3] = static_cast<std::uint8_t>(argb >> 24);
  }
  return p;
}

std::uint32_t Picture::pixel(std::uint32_t x, std::uint32_t y) const {
  if (x >= width || y >= height) return 0;
  const std::uint8_t* p = &bgra[(std::size_t{y} * width + x) * 4];
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void Picture::set_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t argb) {
  if (x >= width || y >= height) return;
  std::uint8_t* p = &bgra[(std::size_t{y} * width + x) * 4];
  p[0] = static_cast<std::uint8_t>(argb);
  p[1] = static_cast<std::uint8_t>(argb >> 8);
  p[2] = static_cast<std::uint8_t>(argb >> 16);
  p[3] = static_cast<std::uint8_t>(argb >> 24);
}

void Picture::fill_rect(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint32_t argb) {
  x1 = std::min(x1, width);
  y1 = std::min(y1, height);
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) set_pixel(x, y, argb);
  }
}

Picture synthetic_desktop(std::uint32_t width, std::uint32_t height, std::uint64_t frame) {
  Picture p;
  p.width = width;
  p.height = height;
  p.bgra.resize(std::size_t{width} * height * 4);
  // A blue-green gradient with a light square that moves one step a frame.
  const std::uint32_t side = std::max<std::uint32_t>(1, std::min(width, height) / 8);
  const std::uint64_t span = width > side ? width - side : 1;
  const std::uint32_t sx = static_cast<std::uint32_t>((frame * 4) % span);
  const std::uint32_t sy = height > side ? (height - side) / 2 : 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = &p.bgra[(std::size_t{y} * width + x) * 4];
      const bool square = x >= sx && x < sx + side && y >= sy && y < sy + side;
      px[0] = square ? 0xF0 : static_cast<std::uint8_t>(0x60 + (y * 0x60) / std::max<std::uint32_t>(height, 1));
      px[1] = square ? 0xF0 : static_cast<std::uint8_t>(0x30 + (x * 0x40) / std::max<std::uint32_t>(width, 1));
      px[2] = square ? 0xF0 : 0x10;
      px[3] = 0xFF;
    }
  }
  return p;
}

DuplicationEvent DuplicationEvent::present(std::optional<Picture> picture) {
  DuplicationEvent e;
  e.kind = Kind::Present;
  e.picture = std::move(picture);
  return e;
}

DuplicationEvent DuplicationEvent::move_cursor(std::int32_t x, std::int32_t y) {
  DuplicationEvent e;
  e.kind = Kind::MoveCursor;
  e.x = x;
  e.y = y;
  return e;
}

DuplicationEvent DuplicationEvent::show_cursor(bool visible) {
  DuplicationEvent e;
  e.kind = Kind::ShowCursor;
  e.visible = visible;
  return e;
}

DuplicationEvent DuplicationEvent::cursor_shape(PointerShapeData shape) {
  DuplicationEvent e;
  e.kind = Kind::CursorShape;
  e.shape = std::move(shape);
  return e;
}

DuplicationEvent DuplicationEvent::error(std::uint32_t code) {
  DuplicationEvent e;
  e.kind = Kind::Error;
  e.code = code;
  return e;
}

DuplicationEvent DuplicationEvent::timeout() { return DuplicationEvent{}; }

std::shared_ptr<SimClock> steady_sim_clock() {
  static const std::shared_ptr<SimClock> clock = std::make_shared<SteadySimClock>();
  return clock;
}

SimComputer::SimComputer(std::shared_ptr<SimClock> clock)
    : clock_(clock ? std::move(clock) : steady_sim_clock()), steady_(clock_ == steady_sim_clock()) {
  pointer_version_ = 1;  // the pointer exists from the start
}

std::shared_ptr<SimComputer> default_local_computer();  // sim_root.cpp

std::shared_ptr<SimComputer> SimComputer::current() {
  std::lock_guard lock(current_mutex());
  auto& slot = current_slot();
  if (!slot) {
    auto attached = attach(sim_root_path());
    slot = attached ? std::move(*attached) : default_local_computer();
  }
  return slot;
}

void SimComputer::install(std::shared_ptr<SimComputer> computer) {
  std::lock_guard lock(current_mutex());
  current_slot() = std::move(computer);
}

SimComputer::Monitor* SimComputer::find(MonitorId id) {
  auto it = monitors_.find(id);
  return it == monitors_.end() ? nullptr : &it->second;
}

const SimComputer::Monitor* SimComputer::find(MonitorId id) const {
  auto it = monitors_.find(id);
  return it == monitors_.end() ? nullptr : &it->second;
}

void SimComputer::changed_locked() { changed_.notify_all(); }

std::int64_t SimComputer::qpc_locked() const { return std::max<std::int64_t>(clock_->now_ns() / 100, 1); }

AdapterId SimComputer::add_adapter(AdapterSpec spec) {
  std::lock_guard lock(mutex_);
  RootWrite write(*this);
  adapters_.push_back(Adapter{std::move(spec), {}, 0, 0, 0});
  changed_locked();
  return static_cast<AdapterId>(adapters_.size() - 1);
}

MonitorId SimComputer::add_monitor(AdapterId adapter, MonitorSpec spec) {
  std::lock_guard lock(mutex_);
  RootWrite write(*this);
  return add_monitor_locked(adapter, std::move(spec));
}

MonitorId SimComputer::add_monitor_locked(AdapterId adapter, MonitorSpec spec) {
  if (adapter >= adapters_.size()) return 0;
  const MonitorId id = next_monitor_++;
  Monitor m;
  m.adapter = adapter;
  m.spec = std::move(spec);
  if (m.spec.content != MonitorContent::None) {
    m.content_version = 1;  // the synthetic desktop, made when first needed
    m.present_qpc = qpc_locked();
    m.last_animation_ns = clock_->now_ns();
  }
  if (!m.spec.target_id) m.spec.target_id = 0x1100 + id;
  const bool given_source = m.spec.source_id.has_value();
  auto& placed = monitors_.emplace(id, std::move(m)).first->second;
  adapters_[adapter].monitors.push_back(id);
  if (placed.spec.attached && !given_source) ensure_source_locked(id, placed);
  changed_locked();
  return id;
}

std::uint32_t SimComputer::source_count_locked(AdapterId adapter) const {
  const Adapter& a = adapters_[adapter];
  if (a.spec.source_count != 0) return a.spec.source_count;
  return std::max<std::uint32_t>(4, static_cast<std::uint32_t>(a.monitors.size()));
}

// An attached monitor without a source of its own (none, out of range, or shown by another
// attached monitor) takes the adapter's lowest free source; with none free it has none.
void SimComputer::ensure_source_locked(MonitorId id, Monitor& m) {
  const std::uint32_t count = source_count_locked(m.adapter);
  auto used_by_other = [&](std::uint32_t source) {
    for (MonitorId other : adapters_[m.adapter].monitors) {
      if (other == id) continue;
      const Monitor* o = find(other);
      if (o && !o->removed && o->spec.attached && o->spec.source_id == source) return true;
    }
    return false;
  };
  if (m.spec.source_id && *m.spec.source_id < count && !used_by_other(*m.spec.source_id)) return;
  m.spec.source_id.reset();
  for (std::uint32_t s = 0; s < count; ++s) {
    if (!used_by_other(s)) {
      m.spec.source_id = s;
      return;
    }
  }
}

std::vector<AdapterSnapshot> SimComputer::snapshot() const {
  std::lock_guard lock(mutex_);
  const_cast<SimComputer*>(this)->pull_locked();
  std::vector<AdapterSnapshot> out;
  for (std::size_t i = 0; i < adapters_.size(); ++i) {
    AdapterSnapshot a;
    a.id = static_cast<AdapterId>(i);
    a.spec = adapters_[i].spec;
    a.source_count = source_count_locked(a.id);
    for (MonitorId id : adapters_[i].monitors) {
      const Monitor* m = find(id);
      if (m && !m->removed) a.monitors.emplace_back(id, m->spec);
    }
    out.push_back(std::move(a));
  }
  return out;
}

void SimComputer::place_monitors(const std::vector<MonitorPlacement>& placements) {
  std::lock_guard lock(mutex_);
  RootWrite write(*this);
  for (const MonitorPlacement& p : placements) {
    Monitor* m = find(p.monitor);
    if (!m || m->removed) continue;
    if (m->spec.attached != p.attached) ++m->mode_generation;
    m->spec.attached = p.attached;
    if (p.source_id) m->spec.source_id = p.source_id;
    if (p.refresh_mhz) m->spec.refresh_mhz = *p.refresh_mhz;
    if (p.rect && *p.rect != m->spec.rect) set_mode_locked(*m, *p.rect);
  }
  changed_locked();
}

void SimComputer::set_attached(MonitorId monitor, bool attached) {
  std::lock_guard lock(mutex_);
  RootWrite write(*this);
  if (Monitor* m = find(monitor)) {
    if (m->spec.attached != attached) ++m->mode_generation;
    m->spec.attached = attached;
    if (attached) ensure_source_locked(monitor, *m);
    changed_locked();
  }
}

void SimComputer::set_mode(MonitorId monitor, DesktopRect rect) {
  std::lock_guard lock(mutex_);
  RootWrite write(*this);
  if (Monitor* m = find(monitor)) {
    set_mode_locked(*m, rect);
    changed_locked();
  }
}

void SimComputer::set_mode_locked(Monitor& m, DesktopRect rect) {
  const bool resized = rect_width(rect) != rect_width(m.spec.rect) || rect_height(rect) != rect_height(m.spec.rect);
  m.spec.rect = rect;
  ++m.mode_generation;
  if (m.content_version > 0) {
    ++m.content_version;  // the desktop is drawn again in the new mode
    m.present_qpc = qpc_locked();
  }
  if (resized && m.picture) {
    const std::uint32_t w = rect_width(rect);
    const std::uint32_t h = rect_height(rect);
    m.picture = picture_fits(w, h) ? std::make_shared<const Picture>(fit_picture(*m.picture, w, h)) : nullptr;
  }
}

void SimComputer::remove_monitor(MonitorId monitor) {
  std::lock_guard lock(mutex_);
  RootWrite write(*this);
  remove_monitor_locked(monitor);
}

void SimComputer::remove_monitor_locked(MonitorId monitor) {
  if (Monitor* m = find(monitor)) {
    m->removed = true;
    ++m->mode_generation;
    auto& list = adapters_[m->adapter].monitors;
    list.erase(std::remove(list.begin(), list.end(), monitor), list.end());
    changed_locked();
  }
}

void SimComputer::set_driver_arrival(DriverArrival arrival) {
  std::lock_guard lock(mutex_);
  RootWrite write(*this);
  arrival_ = arrival;
}

DriverArrival SimComputer::driver_arrival() const {
  std::lock_guard lock(mutex_);
  const_cast<SimComputer*>(this)->pull_locked();
  return arrival_;
}

MonitorId SimComputer::driver_monitor_arrives(std::uint32_t driver_monitor, MonitorSpec spec) {
  std::lock_guard lock(mutex_);
  RootWrite write(*this);
  if (adapters_.empty()) return 0;
  const AdapterId adapter = arrival_.adapter < adapters_.size() ? arrival_.adapter : 0;
  spec.driver_monitor = driver_monitor;
  spec.attached = false;
  spec.source_id.reset();
  // The lowest GDI name that no present monitor has.
  for (std::uint32_t n = 1;; ++n) {
    const std::u16string name = utf16_from_utf8("\\\\.\\DISPLAY" + std::to_string(n));
    const bool used = std::any_of(monitors_.begin(), monitors_.end(), [&](const auto& entry) {
      return !entry.second.removed && entry.second.spec.device_name == name;
    });
    if (!used) {
      spec.device_name = name;
      break;
    }
  }
  const std::int32_t w = static_cast<std::int32_t>(rect_width(spec.rect));
  const std::int32_t h = static_cast<std::int32_t>(rect_height(spec.rect));
  spec.rect = {0, 0, w, h};
  const Monitor* shown = nullptr;
  if (arrival_.kind == DriverArrival::Kind::Clone) {
    for (MonitorId other : adapters_[adapter].monitors) {
      const Monitor* o = find(other);
      if (o && !o->removed && o->spec.attached && o->spec.source_id) {
        shown = o;
        break;
      }
    }
  }
  if (shown) {
    spec.attached = true;
    spec.source_id = shown->spec.source_id;
    spec.rect = {shown->spec.rect.left, shown->spec.rect.top, shown->spec.rect.left + w, shown->spec.rect.top + h};
  }
  const MonitorId id = add_monitor_locked(adapter, std::move(spec));
  const bool extend_now = (arrival_.kind == DriverArrival::Kind::Extend && arrival_.after_ms == 0) ||
                          (arrival_.kind == DriverArrival::Kind::Clone && !shown);
  if (Monitor* m = find(id); m && extend_now) extend_onto_locked(id, *m);
  return id;
}

void SimComputer::extend_onto(MonitorId monitor) {
  std::lock_guard lock(mutex_);
  RootWrite write(*this);
  if (Monitor* m = find(monitor); m && !m->removed) extend_onto_locked(monitor, *m);
}

void SimComputer::extend_onto_locked(MonitorId id, Monitor& m) {
  std::optional<std::pair<std::int32_t, std::int32_t>> right_top;
  for (const auto& [other_id, o] : monitors_) {
    if (other_id == id || o.removed || !o.spec.attached) continue;
    const std::int32_t right = std::max(o.spec.rect.left, o.spec.rect.right);
    const std::int32_t top = std::min(o.spec.rect.top, o.spec.rect.bottom);
    if (!right_top || right > right_top->first || (right == right_top->first && top < right_top->second)) {
      right_top = {right, top};
    }
  }
  const auto [x, y] = right_top.value_or(std::pair<std::int32_t, std::int32_t>{0, 0});
  const DesktopRect rect{x, y, x + static_cast<std::int32_t>(rect_width(m.spec.rect)),
                         y + static_cast<std::int32_t>(rect_height(m.spec.rect))};
  if (rect != m.spec.rect) set_mode_locked(m, rect);
  if (!m.spec.attached) ++m.mode_generation;
  m.spec.attached = true;
  ensure_source_locked(id, m);
  changed_locked();
}

void SimComputer::remove_driver_monitors() {
  std::lock_guard lock(mutex_);
  RootWrite write(*this);
  std::vector<MonitorId> gone;
  for (const auto& [id, m] : monitors_) {
    if (!m.removed && m.spec.driver_monitor != 0) gone.push_back(id);
  }
  for (MonitorId id : gone) remove_monitor_locked(id);
}

std::size_t SimComputer::adapter_count() const {
  std::lock_guard lock(mutex_);
  const_cast<SimComputer*>(this)->pull_locked();
  return adapters_.size();
}

std::optional<AdapterSpec> SimComputer::adapter(AdapterId adapter) const {
  std::lock_guard lock(mutex_);
  const_cast<SimComputer*>(this)->pull_locked();
  if (adapter >= adapters_.size()) return std::nullopt;
  return adapters_[adapter].spec;
}

std::vector<MonitorId> SimComputer::monitors_of(AdapterId adapter) const {
  std::lock_guard lock(mutex_);
  const_cast<SimComputer*>(this)->pull_locked();
  if (adapter >= adapters_.size()) return {};
  return adapters_[adapter].monitors;
}

std::optional<MonitorSpec> SimComputer::monitor(MonitorId monitor) const {
  std::lock_guard lock(mutex_);
  const_cast<SimComputer*>(this)->pull_locked();
  const Monitor* m = find(monitor);
  if (!m || m->removed) return std::nullopt;
  return m->spec;
}

std::optional<AdapterId> SimComputer::adapter_of(MonitorId monitor) const {
  std::lock_guard lock(mutex_);
  const_cast<SimComputer*>(this)->pull_locked();
  const Monitor* m = find(monitor);
  if (!m) return std::nullopt;
  return m->adapter;
}

std::optional<MonitorId> SimComputer::find_monitor(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const_cast<SimComputer*>(this)->pull_locked();
  for (const auto& [id, m] : monitors_) {
    if (!m.removed && utf8_from_utf16(m.spec.device_name) == name) return id;
  }
  return std::nullopt;
}

void SimComputer::present_locked(Monitor& m, std::optional<Picture> picture, std::optional<std::int64_t> qpc) {
  const std::uint32_t w = rect_width(m.spec.rect);
  const std::uint32_t h = rect_height(m.spec.rect);
  if (picture && picture_fits(w, h)) {
    m.picture = std::make_shared<const Picture>(fit_picture(*picture, w, h));
  }
  ++m.content_version;
  m.present_qpc = qpc ? *qpc : qpc_locked();
}

void SimComputer::present(MonitorId monitor, Picture picture) {
  std::lock_guard lock(mutex_);
  if (Monitor* m = find(monitor)) {
    present_locked(*m, std::move(picture), std::nullopt);
    changed_locked();
  }
}

void SimComputer::move_cursor(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  cursor_.x = x;
  cursor_.y = y;
  ++pointer_version_;
  mouse_qpc_ = qpc_locked();
  changed_locked();
}

void SimComputer::show_cursor(bool showing) {
  std::lock_guard lock(mutex_);
  cursor_.showing = showing;
  ++pointer_version_;
  mouse_qpc_ = qpc_locked();
  changed_locked();
}

void SimComputer::set_cursor_shape(PointerShapeData shape) {
  std::lock_guard lock(mutex_);
  cursor_.shape = std::move(shape);
  ++shape_version_;
  ++pointer_version_;
  mouse_qpc_ = qpc_locked();
  changed_locked();
}

CursorState SimComputer::cursor() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

std::shared_ptr<const Picture> SimComputer::content(MonitorId monitor) const {
  std::lock_guard lock(mutex_);
  const_cast<SimComputer*>(this)->pull_locked();
  const Monitor* m = find(monitor);
  if (!m) return nullptr;
  if (!m->picture && m->content_version > 0) {
    const std::uint32_t w = rect_width(m->spec.rect);
    const std::uint32_t h = rect_height(m->spec.rect);
    if (!picture_fits(w, h)) return nullptr;
    return std::make_shared<const Picture>(synthetic_desktop(w, h, m->animation_frame));
  }
  return m->picture;
}

void SimComputer::script(MonitorId monitor, DuplicationEvent event) {
  std::lock_guard lock(mutex_);
  if (Monitor* m = find(monitor)) {
    m->script.push_back(std::move(event));
    changed_locked();
  }
}

std::size_t SimComputer::script_length(MonitorId monitor) const {
  std::lock_guard lock(mutex_);
  const Monitor* m = find(monitor);
  return m ? m->script.size() : 0;
}

void SimComputer::set_secure_desktop(bool shown) {
  std::lock_guard lock(mutex_);
  if (shown && !secure_desktop_) ++desktop_generation_;
  secure_desktop_ = shown;
  changed_locked();
}

bool SimComputer::secure_desktop() const {
  std::lock_guard lock(mutex_);
  return secure_desktop_;
}

void SimComputer::lose_duplications(MonitorId monitor) {
  std::lock_guard lock(mutex_);
  if (Monitor* m = find(monitor)) {
    ++m->mode_generation;
    changed_locked();
  }
}

void SimComputer::remove_devices(AdapterId adapter, std::uint32_t reason) {
  std::lock_guard lock(mutex_);
  if (adapter >= adapters_.size()) return;
  ++adapters_[adapter].removal_epoch;
  adapters_[adapter].removal_reason = reason;
  changed_locked();
}

std::uint64_t SimComputer::removal_epoch(AdapterId adapter) const {
  std::lock_guard lock(mutex_);
  return adapter < adapters_.size() ? adapters_[adapter].removal_epoch : 0;
}

std::uint32_t SimComputer::removal_reason(AdapterId adapter) const {
  std::lock_guard lock(mutex_);
  return adapter < adapters_.size() ? adapters_[adapter].removal_reason : 0;
}

bool SimComputer::reserve_memory(AdapterId adapter, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (adapter >= adapters_.size()) return false;
  Adapter& a = adapters_[adapter];
  if (bytes > a.spec.memory_bytes || a.memory_used > a.spec.memory_bytes - bytes) return false;
  a.memory_used += bytes;
  return true;
}

void SimComputer::release_memory(AdapterId adapter, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (adapter >= adapters_.size()) return;
  Adapter& a = adapters_[adapter];
  a.memory_used -= std::min(a.memory_used, bytes);
}

std::uint64_t SimComputer::memory_in_use(AdapterId adapter) const {
  std::lock_guard lock(mutex_);
  return adapter < adapters_.size() ? adapters_[adapter].memory_used : 0;
}

void SimComputer::inject_fault(std::string op, std::uint32_t code, std::uint32_t times, std::uint32_t skip) {
  std::lock_guard lock(mutex_);
  if (times == 0) return;
  faults_[std::move(op)].push_back(Fault{code, skip, times});
}

void SimComputer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<std::uint32_t> SimComputer::take_fault(std::string_view op) {
  std::lock_guard lock(mutex_);
  auto call = calls_.find(op);
  if (call == calls_.end()) call = calls_.emplace(std::string(op), 0).first;
  ++call->second;
  auto it = faults_.find(op);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault& f = it->second.front();
  if (f.skip > 0) {
    --f.skip;
    return std::nullopt;
  }
  const std::uint32_t code = f.code;
  if (f.times != FOREVER && --f.times == 0) it->second.pop_front();
  return code;
}

std::uint64_t SimComputer::calls(std::string_view op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void SimComputer::count_call(std::string_view op) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  if (it == calls_.end()) it = calls_.emplace(std::string(op), 0).first;
  ++it->second;
}

void SimComputer::record(std::string_view op, std::string value) {
  std::lock_guard lock(mutex_);
  records_[std::string(op)] = std::move(value);
}

std::string SimComputer::recorded(std::string_view op) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(op);
  return it == records_.end() ? std::string() : it->second;
}

void SimComputer::set_clock(std::shared_ptr<SimClock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : steady_sim_clock();
  steady_ = clock_ == steady_sim_clock();
}

std::int64_t SimComputer::now_ns() const {
  std::lock_guard lock(mutex_);
  return clock_->now_ns();
}

std::int64_t SimComputer::qpc_now() const {
  std::lock_guard lock(mutex_);
  return qpc_locked();
}

void SimComputer::wait_until_ns(std::int64_t deadline_ns) {
  std::unique_lock lock(mutex_);
  if (steady_) {
    changed_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)));
    return;
  }
  std::shared_ptr<SimClock> clock = clock_;
  lock.unlock();
  clock->sleep_until_ns(deadline_ns);
}

std::uint32_t SimComputer::set_thread_execution_state(std::uint32_t flags) {
  if (take_fault("SetThreadExecutionState")) return 0;
  std::lock_guard lock(mutex_);
  constexpr std::uint32_t ES_CONTINUOUS = 0x80000000;
  std::uint32_t& state = execution_state_[std::this_thread::get_id()];
  const std::uint32_t previous = state | ES_CONTINUOUS;
  // Without ES_CONTINUOUS the request is a one-off reset and the lasting state stays.
  if (flags & ES_CONTINUOUS) state = flags & ~ES_CONTINUOUS;
  return previous;
}

std::uint32_t SimComputer::thread_execution_state(std::thread::id thread) const {
  std::lock_guard lock(mutex_);
  auto it = execution_state_.find(thread);
  return it == execution_state_.end() ? 0 : it->second;
}

SimComputer::BeginResult SimComputer::begin_duplication(MonitorId monitor) {
  std::lock_guard lock(mutex_);
  pull_locked();
  const Monitor* m = find(monitor);
  if (secure_desktop_) return {E_ACCESSDENIED, {}};
  if (!m || m->removed || !m->spec.attached) return {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, {}};
  const std::uint32_t w = rect_width(m->spec.rect);
  const std::uint32_t h = rect_height(m->spec.rect);
  if (w == 0 || h == 0 || w > MAX_SIDE || h > MAX_SIDE) return {DXGI_ERROR_UNSUPPORTED, {}};
  const Adapter& a = adapters_[m->adapter];
  const std::uint64_t image_bytes = std::uint64_t{w} * h * 4;
  if (!picture_fits(w, h) || image_bytes > a.spec.memory_bytes - std::min(a.memory_used, a.spec.memory_bytes)) {
    return {E_OUTOFMEMORY, {}};
  }
  DuplicationTicket t;
  t.monitor = monitor;
  t.adapter = m->adapter;
  t.mode_generation = m->mode_generation;
  t.desktop_generation = desktop_generation_;
  t.width = w;
  t.height = h;
  t.refresh_mhz = m->spec.refresh_mhz;
  t.format = m->spec.format;
  return {0, t};
}

bool SimComputer::duplication_valid(const DuplicationTicket& ticket) const {
  std::lock_guard lock(mutex_);
  const_cast<SimComputer*>(this)->pull_locked();
  const Monitor* m = find(ticket.monitor);
  return m && !m->removed && m->spec.attached && !secure_desktop_ && m->mode_generation == ticket.mode_generation &&
         desktop_generation_ == ticket.desktop_generation;
}

void SimComputer::apply_locked(Monitor& m, DuplicationEvent& event) {
  switch (event.kind) {
    case DuplicationEvent::Kind::Present:
      present_locked(m, std::move(event.picture), event.qpc);
      break;
    case DuplicationEvent::Kind::MoveCursor:
      cursor_.x = event.x;
      cursor_.y = event.y;
      ++pointer_version_;
      mouse_qpc_ = event.qpc ? *event.qpc : qpc_locked();
      break;
    case DuplicationEvent::Kind::ShowCursor:
      cursor_.showing = event.visible;
      ++pointer_version_;
      mouse_qpc_ = event.qpc ? *event.qpc : qpc_locked();
      break;
    case DuplicationEvent::Kind::CursorShape:
      cursor_.shape = std::move(event.shape);
      ++shape_version_;
      ++pointer_version_;
      mouse_qpc_ = event.qpc ? *event.qpc : qpc_locked();
      break;
    case DuplicationEvent::Kind::Error:
    case DuplicationEvent::Kind::Timeout:
      break;
  }
}

std::optional<std::int64_t> SimComputer::next_animation_ns(const DuplicationTicket& ticket) const {
  std::lock_guard lock(mutex_);
  const_cast<SimComputer*>(this)->pull_locked();
  const Monitor* m = find(ticket.monitor);
  if (!m || m->spec.content != MonitorContent::Animated) return std::nullopt;
  const std::int64_t period = 1'000'000'000'000 / std::max<std::uint32_t>(m->spec.refresh_mhz, 1);
  return m->last_animation_ns + period;
}

SimComputer::UpdateResult SimComputer::take_update(DuplicationTicket& ticket) {
  std::lock_guard lock(mutex_);
  pull_locked();
  Monitor* m = find(ticket.monitor);
  if (!m || m->removed || !m->spec.attached || secure_desktop_ || m->mode_generation != ticket.mode_generation ||
      desktop_generation_ != ticket.desktop_generation) {
    return {DXGI_ERROR_ACCESS_LOST, false, std::nullopt};
  }
  if (!m->script.empty()) {
    DuplicationEvent event = std::move(m->script.front());
    m->script.pop_front();
    if (event.kind == DuplicationEvent::Kind::Error) return {event.code, false, std::nullopt};
    if (event.kind == DuplicationEvent::Kind::Timeout) return {0, true, std::nullopt};
    apply_locked(*m, event);
  } else if (m->spec.content == MonitorContent::Animated) {
    const std::int64_t period = 1'000'000'000'000 / std::max<std::uint32_t>(m->spec.refresh_mhz, 1);
    const std::int64_t now = clock_->now_ns();
    if (now - m->last_animation_ns >= period) {
      ++m->animation_frame;
      m->last_animation_ns = now;
      m->picture = nullptr;  // the synthetic desktop of the new frame
      ++m->content_version;
      m->present_qpc = qpc_locked();
    }
  }

  const bool image = m->content_version > ticket.seen_content;
  const bool pointer = pointer_version_ > ticket.seen_pointer;
  const bool shape = shape_version_ > ticket.seen_shape && cursor_.shape.has_value();
  if (!image && !pointer && !shape) return {0, false, std::nullopt};

  MonitorUpdate u;
  if (image) {
    if (!m->picture) {
      const std::uint32_t w = rect_width(m->spec.rect);
      const std::uint32_t h = rect_height(m->spec.rect);
      if (picture_fits(w, h)) m->picture = std::make_shared<const Picture>(synthetic_desktop(w, h, m->animation_frame));
    }
    u.image = true;
    u.present_qpc = m->present_qpc;
    u.picture = m->picture;
  }
  if (pointer || shape) {
    u.pointer = true;
    u.mouse_qpc = std::max<std::int64_t>(mouse_qpc_, 1);
    const std::int32_t hot_x = cursor_.shape ? cursor_.shape->hot_x : 0;
    const std::int32_t hot_y = cursor_.shape ? cursor_.shape->hot_y : 0;
    const DesktopRect& r = m->spec.rect;
    const bool inside = cursor_.x >= std::min(r.left, r.right) && cursor_.x < std::max(r.left, r.right) &&
                        cursor_.y >= std::min(r.top, r.bottom) && cursor_.y < std::max(r.top, r.bottom);
    u.pointer_visible = cursor_.showing && inside;
    const auto clamp32 = [](std::int64_t v) {
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    u.pointer_x = clamp32(std::int64_t{cursor_.x} - hot_x - std::min(r.left, r.right));
    u.pointer_y = clamp32(std::int64_t{cursor_.y} - hot_y - std::min(r.top, r.bottom));
  }
  if (shape) u.shape = cursor_.shape;
  ticket.seen_content = m->content_version;
  ticket.seen_pointer = pointer_version_;
  ticket.seen_shape = shape_version_;
  return {0, false, std::move(u)};
}

std::u16string utf16_from_utf8(std::string_view text) { return base::utf8_to_utf16(text); }

std::string utf8_from_utf16(std::u16string_view text) { return base::utf16_to_utf8_lossy(text); }

}  // namespace lumaro::platform::sim
