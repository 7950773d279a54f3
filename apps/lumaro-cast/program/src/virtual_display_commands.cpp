/*
 * Carries out the two `virtual-display` commands. Status opens the driver, prints what it says of
 * itself and then the monitors Windows lists for it. Add checks the request, opens the driver,
 * hands it to a pool, acquires one monitor and holds it until the shared StopFlag is set, either
 * from outside this code or by a thread that watches standard input; then it releases the monitor.
 * Failures are returned as HostError, not printed here. The size and rate limits serve both the
 * check of add and the marks in the mode list, so the two agree on what can be requested.
 */
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>

#include "lumaro/base/thread.h"
#include "lumaro/cast_program/display_commands.h"
#include "lumaro/display_topology/display_topology.h"
#include "lumaro/serve/host_log.h"
#include "lumaro/vdd/vdd_monitor.h"
#include "lumaro/virtual_display/idd_connection.h"
#include "lumaro/virtual_monitor/virtual_driver.h"
#include "lumaro/virtual_monitor/virtual_monitor_pool.h"

namespace lumaro::cast_program {

namespace {

using serve::HostError;

// Both ends of these three ranges are accepted. The upper sizes also have to fit the 16-bit width
// and height of the monitor request that add fills in.
constexpr std::uint32_t MIN_WIDTH = 640, MAX_WIDTH = 7680;
constexpr std::uint32_t MIN_HEIGHT = 480, MAX_HEIGHT = 4320;
// Rates are in millihertz: 24000 to 240000 is 24 to 240 Hz.
constexpr std::uint64_t MIN_REFRESH_MHZ = 24000, MAX_REFRESH_MHZ = 240000;
// Both the poll on standard input and the sleep loop of add wait this long per round, so it bounds
// how late either one notices the flag.
constexpr auto STOP_POLL = std::chrono::milliseconds(50);

bool even_within(std::uint64_t v, std::uint32_t lo, std::uint32_t hi) { return v % 2 == 0 && v >= lo && v <= hi; }

// The index of the listed monitor named `gdi_name`.
std::optional<std::size_t> monitor_index(const std::vector<capture::MonitorOutput>& monitors,
                                         std::string_view gdi_name) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    // The position is the number that `--monitor` takes, so the list must be passed in the order
    // enum_adapters_outputs gave it, neither sorted nor filtered.
    if (monitors[i].name == gdi_name) return i;
  }
  return std::nullopt;
}

// The own driver's line.
CommandResult print_own_driver(const virtual_monitor::VirtualDriver& driver, const CommandOutput& output) {
  const auto* own = dynamic_cast<const virtual_monitor::OwnDriver*>(&driver);
  // A driver of another type prints nothing and counts as success, so status still goes on to the
  // monitor list.
  if (!own) return {};
  auto info = virtual_display::idd_query_version(own->connection());
  if (!info) return std::unexpected(HostError::failed(fmt::format("cannot query the driver: {}", info.error().text())));
  const std::uint32_t level = info->driver_level;
  // The level packs three numbers: the top 8 bits, the next 8 and the low 16. 0x01020003 prints as
  // 1.2.3.
  output.out(fmt::format(
      "driver: the Lumaro driver, installed, version {}.{}.{}, {} of {} monitors in use (by every program)",
      level >> 24, (level >> 16) & 0xFF, level & 0xFFFF, info->monitors_in_use, info->max_monitors));
  return {};
}

// The virtual monitors of the driver's kind that the display configuration holds.
CommandResult print_listed_monitors(platform::display_config::DisplayConfigApi& display, bool outside,
                                    const CommandOutput& output) {
  auto topology = display_topology::query_display_config(display);
  if (!topology) return std::unexpected(HostError::failed(topology.error().text()));
  auto listed = display_topology::read_display_names(display, outside, *topology);
  if (!listed) return std::unexpected(HostError::failed(listed.error().text()));
  // An empty list is a normal result, and it returns before DXGI is asked, so a failing
  // enumeration cannot turn it into an error.
  if (listed->empty()) {
    output.out("no virtual monitor of this driver is listed by Windows");
    return {};
  }
  auto monitors = capture::enum_adapters_outputs();
  if (!monitors) return std::unexpected(HostError::failed(monitors.error().text()));
  for (const display_topology::ListedMonitor& m : *listed) {
    // A monitor without a source has no GDI name to look up; this has to come before source_name
    // is dereferenced below.
    if (!m.source_name) {
      output.out(fmt::format("  {}: the desktop is not shown on it (see Settings > System > Display)", m.name));
      continue;
    }
    // The display configuration and DXGI are read one after the other and may disagree for a
    // moment. A name DXGI lacks gives a note in the line, not an error.
    const auto index = monitor_index(*monitors, *m.source_name);
    output.out(fmt::format("  {}: {} ({}{})", m.name, *m.source_name,
                           index ? fmt::format("--monitor {}", *index) : std::string("not listed by DXGI yet"),
                           m.duplicate ? ", a duplicate of another display" : ""));
  }
  return {};
}

// Until a line arrives (then the flag is set), input ends or fails (the flag is left alone), or
// the flag is set or the thread is asked to stop; looks at both every 50 ms. Reads a byte at a
// time so that nothing after the line is taken from standard input.
void watch_enter(const StopFlag& stop, const std::stop_token& token) {
  // Tells an unfinished last line from no input at all: "ok" followed by the end of input sets the
  // flag, while closing the input with nothing typed leaves it alone.
  bool partial = false;
  while (!token.stop_requested() && !stop->load()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(STOP_POLL.count()));
    if (ready < 0 && errno == EINTR) continue;
    // POLLNVAL means descriptor 0 is not open. poll would then return at once every time, and
    // going on would spin. A hang-up is not caught here: it falls through to read, which reports
    // the end of input.
    if (ready < 0 || (ready > 0 && (p.revents & POLLNVAL))) return;
    if (ready == 0) continue;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // Being interrupted, or finding nothing to read on a non-blocking input, is not a failure; the
    // loop goes back to poll, after looking at the token and the flag.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return;
    if (n == 0) {
      // A last line without its line break still counts as a line.
      if (partial) stop->store(true);
      return;
    }
    if (c == '\n') {
      stop->store(true);
      return;
    }
    partial = true;
  }
}

}  // namespace

// Builds the text without printing it: the driver line, a warning if the file was malformed, the
// totals, then one line per mode in the order of the settings.
std::vector<std::string> vdd_status_lines(const vdd::VddSettings& settings, std::string_view settings_source) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("driver: the Virtual Display Driver, answering on its pipe; settings from {}",
                              settings_source));
  if (settings.malformed) lines.emplace_back("  the settings file ends in malformed XML; VDD uses what comes before it");
  lines.push_back(fmt::format("  {} monitor(s), GPU \"{}\", {} modes", settings.monitor_count, settings.gpu_name,
                              settings.modes.size()));
  for (std::size_t i = 0; i < settings.modes.size(); ++i) {
    const vdd::VddMode& m = settings.modes[i];
    const std::uint32_t mhz = vdd::vdd_refresh_mhz(m);
    // Applies the same limits as check_display_request, but a mode outside them is still listed,
    // with a mark, because the driver offers it all the same.
    const bool requestable = even_within(m.width, MIN_WIDTH, MAX_WIDTH) && even_within(m.height, MIN_HEIGHT, MAX_HEIGHT) &&
                             mhz >= MIN_REFRESH_MHZ && mhz <= MAX_REFRESH_MHZ;
    // The fraction is padded to three digits: 59940 mHz prints as 59.940 and 60005 as 60.005,
    // where an unpadded 5 would read as 60.5. The first mode is the preferred one.
    lines.push_back(fmt::format("  {}x{} at {}.{:03} Hz{}{}", m.width, m.height, mhz / 1000, mhz % 1000,
                                i == 0 ? " (preferred)" : "", requestable ? "" : " (the host cannot request it)"));
  }
  return lines;
}

// Stops at the first limit broken, in the order width, height, rate, so a request wrong in several
// ways names one of them. The rate is 64 bits wide so that the caller can pass a product that has
// not wrapped.
std::expected<void, HostError> check_display_request(std::uint32_t width, std::uint32_t height,
                                                     std::uint64_t refresh_mhz) {
  constexpr std::string_view NOT_EVEN = "a {} of {} pixels is not an even number from {} to {}";
  if (!even_within(width, MIN_WIDTH, MAX_WIDTH)) {
    return std::unexpected(HostError::failed(fmt::format(NOT_EVEN, "width", width, MIN_WIDTH, MAX_WIDTH)));
  }
  if (!even_within(height, MIN_HEIGHT, MAX_HEIGHT)) {
    return std::unexpected(HostError::failed(fmt::format(NOT_EVEN, "height", height, MIN_HEIGHT, MAX_HEIGHT)));
  }
  if (refresh_mhz < MIN_REFRESH_MHZ || refresh_mhz > MAX_REFRESH_MHZ) {
    return std::unexpected(HostError::failed(fmt::format("a refresh rate of {} mHz is outside {} to {} mHz",
                                                         refresh_mhz, MIN_REFRESH_MHZ, MAX_REFRESH_MHZ)));
  }
  return {};
}

CommandResult virtual_display_status_command(const cli::StatusArgs& args, const serve::ServeEnvironment& env,
                                             const CommandOutput& output) {
  auto driver = serve::open_driver_for_serve(args.virtual_driver, env);
  if (!driver) return std::unexpected(driver.error());
  const bool outside = (*driver)->is_outside();
  if (outside) {
    // An outside driver that offers no settings report is not an error; the monitor list below is
    // then the whole output.
    if (const auto* report = dynamic_cast<const vdd::VddSettingsReport*>(driver->get())) {
      for (const std::string& line : vdd_status_lines(report->settings(), report->settings_source())) output.out(line);
    }
  } else if (auto printed = print_own_driver(**driver, output); !printed) {
    return printed;
  }
  return print_listed_monitors(*env.display, outside, output);
  // The driver handle closes (or the outside driver is released) as `driver` goes.
}

CommandResult virtual_display_add_command(const cli::AddDisplayArgs& args, const StopFlag& stop,
                                          const serve::ServeEnvironment& env, const CommandOutput& output) {
  // Widened before multiplying. In 32 bits, 4295027 Hz times 1000 would wrap to 59704 mHz and pass
  // the range check.
  const std::uint64_t refresh_mhz = std::uint64_t{args.refresh_hz} * 1000;
  // Comes before the driver is opened, so a refused request touches no driver. It also makes the
  // narrowing casts below lossless.
  if (auto checked = check_display_request(args.width, args.height, refresh_mhz); !checked) return checked;
  auto driver = serve::open_driver_for_serve(args.virtual_driver, env);
  if (!driver) return std::unexpected(driver.error());

  host_core::MonotonicClock& clock = env.clock ? *env.clock : host_core::system_clock();
  // The pool takes over the driver here; `driver` is moved from and must not be used after this.
  virtual_monitor::VirtualMonitorPool pool(
      std::move(*driver), env.pool, [](std::string_view line) { serve::host_log(line); }, env.display, clock);
  pool.clean_up_earlier_run();

  host_core::MonitorRequest request;
  request.refresh_mhz = static_cast<std::uint32_t>(refresh_mhz);
  request.physical_size = args.size_mm;
  request.width = static_cast<std::uint16_t>(args.width);
  request.height = static_cast<std::uint16_t>(args.height);
  auto monitor = pool.acquire(request, "");
  if (!monitor) return std::unexpected(HostError::failed(monitor.error().text()));

  // The hint is optional: if the enumeration fails or does not hold the new monitor yet, the
  // suffix stays empty and the command carries on.
  std::string suffix;
  if (auto monitors = capture::enum_adapters_outputs()) {
    if (auto index = monitor_index(*monitors, monitor->gdi_name)) {
      suffix = fmt::format(", `serve --monitor {}` mirrors it", *index);
    }
  }
  // The name, size and rate are those of the acquired monitor, not a repeat of the arguments.
  output.out(fmt::format("added \"{}\" ({}x{} at {} mHz) as {}{}", monitor->name, monitor->width, monitor->height,
                         monitor->refresh_mhz, monitor->gdi_name, suffix));
  output.out("press Enter or Ctrl+C to remove it");
  {
    // Joined at the end of this block: it notices the flag within 50 ms, also while no input comes.
    auto watcher = base::start_thread("stdin", [stop](std::stop_token token) { watch_enter(stop, token); });
    // Not fatal: without the watcher the flag can still be set through Ctrl+C, so the monitor is
    // kept and the wait below works as usual.
    if (!watcher) {
      output.err(fmt::format("cannot watch for Enter ({}); press Ctrl+C to remove the monitor", watcher.error().text()));
    }
    while (!stop->load()) std::this_thread::sleep_for(STOP_POLL);
  }
  // Runs after the block above has ended, so the watcher no longer reads standard input, and
  // before "removed" is printed, so that line follows the release.
  pool.release_monitor(*monitor);
  output.out("removed");
  return {};
}

}  // namespace lumaro::cast_program
