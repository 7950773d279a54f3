/*
 * Lends virtual monitors to streaming sessions and takes them back, over either the host's own
 * driver or the outside driver, whose single monitor is attached to the desktop and taken off
 * again. acquire() asks the backend for a mode, adds the monitor, then polls the display
 * configuration until Windows shows it, extending the desktop onto it when needed. Only a shown
 * monitor enters the pool's lists, and release_monitor() undoes both the entries and the monitor.
 * For the outside driver, a stored record tells a monitor this host attached from one set up by
 * somebody else, so it must be written before attaching and cleared after detaching.
 * open_session_monitor() sits above the pool and reuses or recreates a device's leased monitor;
 * open_virtual_driver() picks the backend.
 */
#include "lumaro/virtual_monitor/virtual_monitor_pool.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "lumaro/virtual_monitor/monitor_name.h"

namespace lumaro::virtual_monitor {

namespace dc = display_topology;
using Kind = dc::MonitorState::Kind;
using host_core::Instant;

namespace {

// Fractions are cut off, so 1999 microseconds give 1.
std::int64_t whole_millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Sleeps until the earlier of `deadline` and `from + step`.
void sleep_towards(host_core::MonotonicClock& clock, Instant from, Instant deadline, Duration step) {
  // With 30 ms left and a step of 100 ms this wakes after 30 ms, so the last look falls on the
  // deadline and not 70 ms past it.
  clock.sleep_until(std::min(deadline, host_core::saturating_add(from, step)));
}

}  // namespace

// Returns a clause without a closing full stop, because callers put it inside longer messages,
// such as "... did not appear: <clause> (after 5000 ms)".
std::string explain_monitor_state(const std::expected<dc::MonitorState, base::TextError>& state) {
  if (!state) return fmt::format("cannot read the display configuration: {}", state.error().text());
  switch (state->kind) {
    case Kind::Shown:
      return fmt::format("Windows shows it as {}", state->source_name);
    case Kind::NotExtended:
      return "Windows lists it but does not show the desktop on it; choose \"Extend these displays\" for it in "
             "Settings > System > Display";
    case Kind::Duplicate:
      return "Windows shows a copy of another display on it (\"Duplicate these displays\"); choose \"Extend these "
             "displays\" for it in Settings > System > Display";
    case Kind::NotInDxgi:
      return "Windows shows the desktop on it, but DXGI does not list it (yet)";
    // Leaves the switch so that the return below also serves as the result for a value without a
    // case.
    case Kind::NotListed:
      break;
  }
  return "Windows does not list it among the displays";
}

// The parameter `driver` is moved from in the first initializer, so the flag has to be read
// through the member driver_. Members are initialized in the order of their declaration, which
// means driver_ must stay declared before on_outside_driver_.
VirtualMonitorPool::VirtualMonitorPool(std::unique_ptr<VirtualDriver> driver, PoolSettings settings, base::LineSink log,
                                       std::shared_ptr<platform::display_config::DisplayConfigApi> display,
                                       host_core::MonotonicClock& clock)
    : driver_(std::move(driver)),
      settings_(settings),
      log_(std::move(log)),
      on_outside_driver_(driver_->is_outside()),
      display_(std::move(display)),
      clock_(clock) {
  // A limit of 0 counts as 1, so settings() never reports a pool without room for a monitor.
  if (settings_.monitor_limit == 0) settings_.monitor_limit = 1;
}

host_core::MonitorBackend VirtualMonitorPool::backend() const {
  return on_outside_driver_ ? host_core::MonitorBackend::OutsideDriver : host_core::MonitorBackend::OwnDriver;
}

std::expected<dc::MonitorState, base::TextError> VirtualMonitorPool::look(std::string_view name) const {
  return dc::find_monitor_output(*display_, on_outside_driver_, name);
}

// Does nothing and succeeds for the own driver, which needs no record. A failed write is logged
// here, so callers that drop the result still leave a trace of it.
std::expected<void, base::TextError> VirtualMonitorPool::record_attached(bool attached) {
  if (!on_outside_driver_) return {};
  auto written = driver_->write_record(attached);
  if (!written) log("host: cannot record whether the virtual monitor is on the desktop: {}", written.error().text());
  return written;
}

// Finds the lowest number not used by a monitor of the same size; other sizes don't count. With
// 1080x2400 numbers 1 and 3 in use, the next 1080x2400 monitor gets 2, while a 1920x1080 one gets
// 1.
std::uint32_t VirtualMonitorPool::free_number(std::uint32_t width, std::uint32_t height) const {
  std::uint32_t n = 1;
  while (std::find(in_use_.begin(), in_use_.end(), InUse{width, height, n}) != in_use_.end()) ++n;
  return n;
}

// Tries index 1, 2, 3 and so on until the name is not held by a monitor of this pool. A second
// "Pixel 7" finds "KIVO Pixel 7" taken and becomes "Pixel 7 2".
std::string VirtualMonitorPool::free_name(std::string_view device_name) const {
  for (std::uint32_t index = 1;; ++index) {
    std::string name = monitor_display_name(device_name, index);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) return name;
  }
}

// Acts on the record alone: a monitor on the desktop without a record belongs to somebody else and
// stays. acquire() writes the same record, so this has to run before the first session; later it
// would take the monitor away from a live one.
void VirtualMonitorPool::clean_up_earlier_run() {
  if (!on_outside_driver_ || !driver_->record_exists()) return;
  log("host: an earlier run left the virtual monitor \"{}\" on the desktop; taking it off",
      dc::OUTSIDE_DRIVER_MONITOR_NAME);
  detach(dc::OUTSIDE_DRIVER_MONITOR_NAME);
}

// The record is cleared only after the monitor has come off. When that fails the record stays, so
// a later acquire() or clean_up_earlier_run() still knows the monitor is the host's and tries
// again.
bool VirtualMonitorPool::detach(std::string_view name) {
  auto report = dc::take_off_desktop(*display_, on_outside_driver_, name);
  if (!report) {
    log("host: cannot take the virtual monitor \"{}\" off the desktop: {}", name, report.error().text());
    return false;
  }
  log("host: the virtual monitor \"{}\" is {}", name, *report);
  (void)record_attached(false);
  return true;
}

// Compares the kept monitor with the mode the driver would choose for the request, not with the
// request itself. If the driver rounds 1081x2401 to 1080x2400, a kept 1080x2400 monitor fits. The
// refresh rate is looked up in refresh_ at the index the name has in names_; the panel's physical
// size is not compared.
bool VirtualMonitorPool::fits(const host_core::KeptMonitor& kept, const MonitorRequest& request) const {
  auto setup = driver_->setup_for(request);
  if (!setup) return false;
  const auto held = std::find(names_.begin(), names_.end(), kept.monitor.name);
  if (held == names_.end()) return false;  // not a monitor of this pool
  const std::uint32_t refresh = refresh_[static_cast<std::size_t>(held - names_.begin())];
  return kept.monitor.width == setup->mode.width && kept.monitor.height == setup->mode.height &&
         refresh == setup->mode.refresh_mhz;
}

// Blocks the caller until the monitor is shown or appear_timeout has passed. in_use_, names_ and
// refresh_ change only at the very end, so a failed call leaves the lists as they were.
std::expected<AcquiredMonitor, MonitorError> VirtualMonitorPool::acquire(const MonitorRequest& request,
                                                                         std::string_view device_name) {
  // 1-3: the mode, the number and the name.
  auto made = driver_->setup_for(request);
  if (!made) return std::unexpected(MonitorError::backend(made.error()));
  MonitorSetup setup = std::move(*made);
  setup.number = free_number(setup.mode.width, setup.mode.height);
  // A number above 1 means the single monitor is already entered in in_use_ with this mode.
  // Returning before add() leaves the driver and its record untouched for the session that holds
  // it.
  if (on_outside_driver_ && setup.number > 1) {
    return std::unexpected(
        MonitorError::backend_message("the Virtual Display Driver has one monitor, which another device uses now"));
  }
  // The outside driver's monitor exists already and keeps the name that setup_for() gave it.
  if (!on_outside_driver_) setup.name = free_name(device_name);
  const std::string name = setup.name;
  if (setup.physical_size) {
    log("host: the virtual monitor \"{}\" is {} x {} mm, the panel's size (Windows recommends its scale from it)", name,
        setup.physical_size->width_mm, setup.physical_size->height_mm);
  }

  // 5: the backend adds it.
  auto added = driver_->add(setup);
  if (!added) return std::unexpected(MonitorError::backend(added.error()));
  const std::uint32_t monitor_id = *added;

  // 6: the outside driver's one monitor may be on the desktop already.
  Duration extend_delay = settings_.extend_delay;
  if (on_outside_driver_) {
    // A single look without waiting: this monitor should be listed before any session starts, so
    // an unreadable configuration or a missing entry is refused at once.
    auto state = look(name);
    if (!state || state->kind == Kind::NotListed) {
      return std::unexpected(MonitorError(MonitorError::DidNotAppear{name, explain_monitor_state(state)}));
    }
    // Shown, Duplicate and NotInDxgi all mean that the desktop already uses the monitor. The
    // record then decides whose doing that is: without one the monitor is refused and left as it
    // is, with one it is taken off first.
    if (state->kind != Kind::NotExtended) {
      if (!driver_->record_exists()) return std::unexpected(MonitorError(MonitorError::SetUpOutside{name}));
      log("host: an earlier run left the virtual monitor \"{}\" on the desktop; taking it off to attach it in the "
          "session's mode",
          name);
      if (!detach(name)) {
        return std::unexpected(MonitorError(MonitorError::DidNotAppear{
            name,
            "an earlier run of the host left it on the desktop and it cannot be taken off now; the host tries again "
            "when it next starts"}));
      }
    }
    // Written before the monitor is extended, so that a crash between the two steps still leaves a
    // record for clean_up_earlier_run(). It must also follow detach() above, which clears the
    // record. Here a failed write ends the call, unlike in record_attached(), whose callers carry
    // on.
    auto recorded = driver_->write_record(true);
    if (!recorded) {
      return std::unexpected(MonitorError::backend_message(
          fmt::format("cannot record that the host attaches the Virtual Display Driver's monitor, which it needs to "
                      "take the monitor off again after a crash: {}",
                      recorded.error().text())));
    }
    log("host: using the Virtual Display Driver's monitor at {}x{}, {} mHz (from its mode list) for a {}x{} panel",
        setup.mode.width, setup.mode.height, setup.mode.refresh_mhz, request.width, request.height);
    // The monitor is known to be listed and off the desktop by now, so there is no point in giving
    // Windows time to extend it by itself.
    extend_delay = Duration::zero();
  }

  // 7: wait for Windows, extending the desktop onto the monitor when it does not.
  const Instant deadline = host_core::saturating_add(clock_.now(), settings_.appear_timeout);
  std::uint32_t attempts = 0;
  // Stays empty until Windows first lists the monitor as not extended or duplicated. The delay
  // counts from that sighting, not from add(): first seen at 200 ms with a delay of 1000 ms, the
  // monitor is extended at 1200 ms at the earliest.
  std::optional<Instant> next_attempt;
  // Holds the latest failure only; a later successful attempt clears it, so the timeout message
  // does not blame an error that was overcome.
  std::optional<std::string> extend_error;
  // Stays true once one attempt has succeeded, even if a later one fails. It decides whether a
  // timeout must detach the monitor, and whether a shown monitor is the pool's own work.
  bool extended_by_pool = false;
  // Declared outside the loop because source_name is needed after the break; the starting error is
  // overwritten before it is read.
  std::expected<dc::MonitorState, base::TextError> state = std::unexpected(base::TextError{});
  for (;;) {
    // The look comes before the deadline check, so a monitor that shows up in the last look is
    // still accepted.
    state = look(name);
    const Instant noted = clock_.now();
    if (state && state->kind == Kind::Shown) break;
    // In the other states, and when the configuration can't be read, there is nothing to extend
    // yet, so the loop just waits.
    if (state && (state->kind == Kind::NotExtended || state->kind == Kind::Duplicate)) {
      const char* how = state->kind == Kind::NotExtended ? "in its list but does not show the desktop on it"
                                                         : "as a duplicate of another display";
      if (!next_attempt) next_attempt = host_core::saturating_add(noted, extend_delay);
      if (attempts < settings_.max_extend_attempts && noted >= *next_attempt) {
        ++attempts;
        log("host: Windows shows the virtual monitor \"{}\" {}; extending it (attempt {} of {})", name, how, attempts,
            settings_.max_extend_attempts);
        auto report = dc::extend_monitor(*display_, on_outside_driver_, name, setup.mode);
        if (!report) {
          log("host: cannot extend the virtual monitor \"{}\": {}", name, report.error().text());
          extend_error = report.error().text();
        } else {
          log("host: the virtual monitor \"{}\" is {}", name, *report);
          extended_by_pool = true;
          extend_error.reset();
        }
        // Reads the clock again because extending can take a while; the pause runs from its end.
        // It applies after a success too, so Windows has time to show the monitor before another
        // attempt.
        next_attempt = host_core::saturating_add(clock_.now(), settings_.extend_retry_delay);
      }
    }
    if (noted >= deadline) {
      // 9: time is up.
      std::string reason =
          fmt::format("{} (after {} ms)", explain_monitor_state(state), whole_millis(settings_.appear_timeout));
      if (extend_error) reason += fmt::format("; extending it failed: {}", *extend_error);
      // Undoes what this call did. An own monitor is removed; an outside monitor is detached if
      // the pool extended it, which also clears the record. If no attempt succeeded, only the
      // record has to go.
      if (!on_outside_driver_) {
        auto removed = driver_->remove(monitor_id);
        if (!removed) log("host: cannot remove the virtual monitor \"{}\": {}", name, removed.error().text());
      } else if (extended_by_pool) {
        detach(name);
      } else {
        (void)record_attached(false);
      }
      return std::unexpected(MonitorError(MonitorError::DidNotAppear{name, std::move(reason)}));
    }
    sleep_towards(clock_, noted, deadline, settings_.poll_interval);
  }

  // 8: shown.
  if (on_outside_driver_ && !extended_by_pool) {
    (void)record_attached(false);
    return std::unexpected(MonitorError(MonitorError::SetUpOutside{name}));
  }
  // names_ and refresh_ run in parallel: index i in both describes the same monitor, so they must
  // grow and shrink together.
  in_use_.push_back(InUse{setup.mode.width, setup.mode.height, setup.number});
  names_.push_back(name);
  refresh_.push_back(setup.mode.refresh_mhz);
  return AcquiredMonitor{
      name,         state->source_name, monitor_id, setup.mode.width, setup.mode.height, setup.mode.refresh_mhz,
      setup.number, on_outside_driver_};
}

// The entries go first, so the number and name become free even when the driver fails to remove
// the monitor; such a failure is only logged.
void VirtualMonitorPool::release_monitor(const AcquiredMonitor& monitor) {
  const InUse entry{monitor.width, monitor.height, monitor.number};
  std::erase(in_use_, entry);
  // Walks backwards so that erasing index i does not move entries still to be visited.
  for (std::size_t i = names_.size(); i-- > 0;) {
    if (names_[i] == monitor.name) {
      names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
      refresh_.erase(refresh_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  auto removed = driver_->remove(monitor.monitor_id);
  if (!removed) log("host: cannot remove the virtual monitor \"{}\": {}", monitor.name, removed.error().text());
  // An outside monitor is not gone after remove(); it has to be taken off the desktop as well,
  // which also clears the record.
  if (monitor.outside) detach(monitor.name);
}

// Wraps acquire() for the lease code and reduces its error to text. The refresh rate is not passed
// on; fits() later finds it by the monitor's name.
std::expected<host_core::VirtualMonitor, base::TextError> VirtualMonitorPool::acquire_virtual_monitor(
    const MonitorRequest& request, std::string_view name) {
  auto acquired = acquire(request, name);
  if (!acquired) return std::unexpected(base::TextError{acquired.error().text()});
  host_core::VirtualMonitor m;
  m.name = acquired->name;
  m.device_name = acquired->gdi_name;
  m.monitor_id = acquired->monitor_id;
  // Modes stay within 7680 x 4320.
  m.width = static_cast<std::uint16_t>(acquired->width);
  m.height = static_cast<std::uint16_t>(acquired->height);
  m.number = acquired->number;
  // Holds because acquire() succeeds only after Windows has shown the monitor.
  m.on_desktop = true;
  return m;
}

// Rebuilds the fields release_monitor() reads. refresh_mhz is left out as it is not needed there,
// and the pool's own flag stands in for the `outside` field.
void VirtualMonitorPool::release(const host_core::VirtualMonitor& monitor) {
  AcquiredMonitor m;
  m.name = monitor.name;
  m.gdi_name = monitor.device_name;
  m.monitor_id = monitor.monitor_id;
  m.width = monitor.width;
  m.height = monitor.height;
  m.number = monitor.number;
  m.outside = on_outside_driver_;
  release_monitor(m);
}

// A newly made monitor has already been waited for in acquire(), while a kept one must first prove
// that Windows still shows it. On success the lease's hold moves into the result, so the monitor
// stays held as long as the caller keeps that.
std::expected<SessionMonitor, base::TextError> open_session_monitor(
    host_core::DisplayLease& lease, VirtualMonitorPool& pool, const host_core::DeviceKey& device,
    const MonitorRequest& request, std::string_view device_name, const base::LineSink& log) {
  auto say = [&log](std::string line) {
    if (log) log(line);
  };
  host_core::MonotonicClock& clock = pool.clock();
  auto leased = host_core::lease_virtual_monitor(lease, device, request, device_name, clock.now());
  if (!leased) return std::unexpected(leased.error());
  auto line = [&](const char* how, const host_core::VirtualMonitor& m, std::string_view gdi) {
    return fmt::format("host: {} virtual monitor \"{}\" ({}) for a {}x{} panel", how, m.name, gdi, request.width,
                       request.height);
  };

  std::string gdi_name;
  if (leased->newly_made) {
    say(line("created", leased->monitor.monitor, leased->monitor.monitor.device_name));
    gdi_name = leased->monitor.monitor.device_name;
  } else {
    const Instant deadline = host_core::saturating_add(clock.now(), pool.settings().reuse_timeout);
    for (;;) {
      auto state = dc::find_monitor_output(pool.display(), pool.on_outside_driver(), leased->monitor.monitor.name);
      if (state && state->kind == Kind::Shown) {
        say(line("reusing", leased->monitor.monitor, leased->monitor.monitor.device_name));
        // Uses the display name found now, which may differ from the one stored when the monitor
        // was made.
        gdi_name = state->source_name;
        break;
      }
      const Instant now = clock.now();
      if (now >= deadline) {
        say(fmt::format(
            "host: the kept virtual monitor \"{}\" is not shown any more ({} (after {} ms)); creating it "
            "again",
            leased->monitor.monitor.name, explain_monitor_state(state), whole_millis(pool.settings().reuse_timeout)));
        // The old hold and the device's lease are given up before leasing again, so that the
        // request is not answered with the monitor that is no longer shown.
        leased->hold.release();
        lease.release(device);
        leased = host_core::lease_virtual_monitor(lease, device, request, device_name, clock.now());
        if (!leased) return std::unexpected(leased.error());
        say(line("created", leased->monitor.monitor, leased->monitor.monitor.device_name));
        gdi_name = leased->monitor.monitor.device_name;
        break;
      }
      sleep_towards(clock, now, deadline, pool.settings().poll_interval);
    }
  }

  // The session gets the size reported by this check, not the panel size from the request; with
  // the outside driver the two can differ, for example 1920x1080 for a 1080x2400 panel.
  auto size = dc::check_streamed_monitor(gdi_name);
  if (!size) return std::unexpected(size.error());  // the hold goes with `leased`
  return SessionMonitor{std::move(gdi_name), size->width, size->height, std::move(leased->hold)};
}

// With the automatic choice the own driver is tried first, and the outside one only when the own
// driver is not installed. An error tells "not installed" apart from "found but failed to open".
std::expected<std::unique_ptr<VirtualDriver>, OpenDriverFailure> open_virtual_driver(
    cli::VirtualDriverChoice choice, std::shared_ptr<platform::device_io::DeviceIo> io,
    const OutsideDriverOpener& open_outside) {
  using Which = DriverNotInstalled::Which;
  auto outside = [&]() -> OutsideOpenOutcome {
    if (!open_outside) return OutsideNotAnswering{"the Virtual Display Driver is not supported by this host"};
    return open_outside();
  };
  // Returns on every path, so choosing the outside driver never touches `io`.
  if (choice == cli::VirtualDriverChoice::Vdd) {
    OutsideOpenOutcome got = outside();
    if (auto* driver = std::get_if<std::unique_ptr<VirtualDriver>>(&got)) return std::move(*driver);
    if (auto* missing = std::get_if<OutsideNotAnswering>(&got)) {
      return std::unexpected(OpenDriverFailure(DriverNotInstalled{Which::Outside, missing->text}));
    }
    return std::unexpected(OpenDriverFailure(std::get<DriverOpenFailed>(got)));
  }
  virtual_display::OpenOutcome own = virtual_display::open_idd(std::move(io));
  if (auto* opened = std::get_if<virtual_display::Opened>(&own)) {
    return std::make_unique<OwnDriver>(std::move(opened->connection));
  }
  // Ends the search even for the automatic choice: an installed driver that fails is reported, not
  // hidden by falling back to the other one.
  if (auto* failed = std::get_if<virtual_display::Failed>(&own)) {
    return std::unexpected(OpenDriverFailure(DriverOpenFailed{failed->text}));
  }
  // Kept because the automatic choice joins both reasons, as "<own>; <outside>", when neither
  // driver is there.
  const std::string own_text = std::get<virtual_display::NotInstalled>(own).text;
  if (choice == cli::VirtualDriverChoice::Ours) {
    return std::unexpected(OpenDriverFailure(DriverNotInstalled{Which::Own, own_text}));
  }
  OutsideOpenOutcome got = outside();
  if (auto* driver = std::get_if<std::unique_ptr<VirtualDriver>>(&got)) return std::move(*driver);
  if (auto* missing = std::get_if<OutsideNotAnswering>(&got)) {
    return std::unexpected(
        OpenDriverFailure(DriverNotInstalled{Which::Both, fmt::format("{}; {}", own_text, missing->text)}));
  }
  return std::unexpected(OpenDriverFailure(std::get<DriverOpenFailed>(got)));
}

}  // namespace lumaro::virtual_monitor
