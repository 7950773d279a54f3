/*
 * Gets a serving host ready: it settles what is streamed, finds out which hardware encoders work
 * for it, and builds a ServeHost from both. serve_entry starts COM and Media Foundation and then
 * calls serve_setup, which starts neither itself. serve_setup opens a virtual display driver or
 * looks up an existing monitor, and both ways lead through probe_encoder before a source is made.
 * Errors come back as HostError values, which serve_entry sorts into a missing driver and
 * everything else.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "lumaro/capture/graphics_device.h"
#include "lumaro/encode/encoder_discovery.h"
#include "lumaro/host_core/stream_choice.h"
#include "lumaro/platform/com.h"
#include "lumaro/platform/graphics.h"
#include "lumaro/serve/com_apartment.h"
#include "lumaro/serve/host_log.h"
#include "lumaro/serve/serve_host.h"

namespace lumaro::serve {

namespace com = platform::com;
using host_core::codec_name;

namespace {

// Has no full stop at the end, because serve_entry continues it with ". Windows said: " and the
// text of the error.
constexpr std::string_view DRIVER_MISSING_LEAD =
    "the Lumaro display driver is not installed. To extend the desktop, run installer\\windows\\setup-dev-machine.bat "
    "as administrator (development builds)";

// The first graphics adapter, as a monitor record without an output: where a virtual monitor's
// pictures are encoded. Enumeration failures give Failed with the call's text.
std::expected<capture::MonitorOutput, HostError> first_adapter() {
  using platform::win32::failed_text;
  auto factory = platform::graphics::create_dxgi_factory1();
  // A call can succeed and still hand back a null pointer. There is no error code to show then, so
  // E_POINTER takes its place.
  if (!factory || !*factory) {
    return std::unexpected(HostError::failed(
        failed_text("CreateDXGIFactory1", factory ? platform::win32::E_POINTER : factory.error())));
  }
  // Only adapter 0 is asked for, so on a computer with several GPUs the probe says nothing about
  // the others.
  auto adapter = (*factory)->enum_adapters1(0);
  if (!adapter || !*adapter) {
    return std::unexpected(
        HostError::failed(failed_text("EnumAdapters1", adapter ? platform::win32::E_POINTER : adapter.error())));
  }
  auto desc = (*adapter)->get_desc1();
  if (!desc) return std::unexpected(HostError::failed(failed_text("IDXGIAdapter1::GetDesc1", desc.error())));
  // Only the three adapter fields are filled in. Name, width and height keep their defaults, so
  // the caller has to bring its own size for the probe.
  capture::MonitorOutput m;
  m.adapter_description = capture::utf16_field_to_utf8(desc->description);
  m.adapter = *adapter;
  m.adapter_luid = desc->adapter_luid;
  return m;
}

// Keeps the order it is given, so a list sorted best first also reads that way in the log.
std::string codec_names(std::span<const VideoCodec> codecs) {
  std::vector<std::string_view> names;
  for (VideoCodec c : codecs) names.push_back(codec_name(c));
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

std::string_view input_mode_text(host_core::InputMode mode) {
  switch (mode) {
    case host_core::InputMode::on: return "on, injected into the streamed monitor (synthetic pointer devices)";
    case host_core::InputMode::log: return "logged, not injected (--input log)";
    case host_core::InputMode::off: break;
  }
  // Reached by off, and by a value outside the enumeration. Without a default case the compiler
  // can warn when a new mode is added and not handled.
  return "off";
}

host_core::InputMode input_mode_of(cli::InputMode mode) {
  switch (mode) {
    case cli::InputMode::On: return host_core::InputMode::on;
    case cli::InputMode::Off: return host_core::InputMode::off;
    case cli::InputMode::Log: return host_core::InputMode::log;
  }
  // A value outside the enumeration counts as off, so an unknown mode never turns injection on.
  return host_core::InputMode::off;
}

// Enumerates afresh on each call and counts from zero: with two monitors, index 2 fails and the
// error carries both numbers. An index therefore holds only for the arrangement of displays at
// that moment.
std::expected<capture::MonitorOutput, HostError> find_monitor(std::size_t index) {
  auto monitors = capture::enum_adapters_outputs();
  if (!monitors) return std::unexpected(HostError::failed(monitors.error().text()));
  if (index >= monitors->size()) return std::unexpected(HostError::no_such_monitor(index, monitors->size()));
  return std::move((*monitors)[index]);
}

// Tries the codecs allowed by the command line on the monitor's own adapter, at the given size and
// bitrate. Success means that at least one codec is offered. The device made here serves the probe
// only and is not handed on.
std::expected<ProbedEncoders, HostError> probe_encoder(const capture::MonitorOutput& monitor, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t bitrate_kbps,
                                                       cli::CodecChoice codec) {
  auto device = capture::create_d3d_device(monitor.adapter);
  if (!device) return std::unexpected(HostError::failed(device.error().text()));
  ProbedEncoders probed;
  probed.preference = cli::codecs(codec);
  const auto results = encode::probe_codecs(*device, encode::luid_value(monitor.adapter_luid), width, height,
                                            bitrate_kbps, probed.preference, base::Logger(host_log_sink()));
  std::vector<std::string> refusals;
  for (const encode::ProbeResult& r : results) {
    if (r.available) {
      host_log(fmt::format("host: {} available ({})", codec_name(r.codec), r.text));
      probed.offered.push_back(r.codec);
    } else {
      host_log(fmt::format("host: {} not available ({})", codec_name(r.codec), r.text));
      // The reasons reach the caller only if every codec is refused. When some work, the refused
      // ones show up in the log alone.
      refusals.push_back(fmt::format("{}: {}", codec_name(r.codec), r.text));
    }
  }
  if (probed.offered.empty()) {
    return std::unexpected(HostError::no_hardware_encoder(fmt::format("{}", fmt::join(refusals, "; "))));
  }
  host_log(fmt::format("host: offering {} (best first)", codec_names(probed.offered_now())));
  return probed;
}

// Opens the chosen driver and keeps "not installed" apart from "installed but failed to open",
// because serve_entry reports a missing driver as a kind of its own.
std::expected<std::unique_ptr<virtual_monitor::VirtualDriver>, HostError> open_driver_for_serve(
    cli::VirtualDriverChoice choice, const ServeEnvironment& env) {
  auto opened = virtual_monitor::open_virtual_driver(choice, env.device_io, env.open_outside);
  // Checked only once a driver has answered, so a missing driver is reported as such even on a
  // computer without a display configuration.
  if (opened && !env.display) {
    // The pool places and finds its monitors through the display configuration.
    return std::unexpected(HostError::failed(fmt::format(
        "{} answers, but this computer has no display configuration to show a virtual monitor in; mirror a "
        "monitor instead (--monitor <index>)",
        (*opened)->is_outside() ? "the Virtual Display Driver" : "the Lumaro display driver")));
  }
  if (opened) return std::move(*opened);
  using virtual_monitor::DriverNotInstalled;
  if (const auto* missing = std::get_if<DriverNotInstalled>(&opened.error())) {
    switch (missing->which) {
      case DriverNotInstalled::Which::Own: return std::unexpected(HostError::own_driver_missing(missing->text));
      case DriverNotInstalled::Which::Outside:
        return std::unexpected(HostError::outside_driver_missing(missing->text));
      case DriverNotInstalled::Which::Both: return std::unexpected(HostError::no_driver_installed(missing->text));
    }
  }
  // Every listed kind of DriverNotInstalled has returned by now, so the error must hold
  // DriverOpenFailed; std::get would throw otherwise.
  return std::unexpected(HostError::failed(std::get<virtual_monitor::DriverOpenFailed>(opened.error()).text));
}

std::expected<std::uint32_t, HostError> virtual_driver_limit(const virtual_monitor::VirtualDriver& driver) {
  auto limit = driver.limit();
  if (!limit) return std::unexpected(HostError::failed(limit.error().text()));
  return *limit;
}

// serve_setup asks for this before anything else, so a driver that opens but cannot answer stops
// the setup before the encoder probe.
std::expected<std::string, HostError> virtual_driver_status(const virtual_monitor::VirtualDriver& driver) {
  auto status = driver.status_text();
  if (!status) return std::unexpected(HostError::failed(status.error().text()));
  return *status;
}

// Returns either a complete host or the first error met. The encoders are probed before the source
// is built, so a computer that cannot encode fails here and not when the first device connects.
std::expected<std::unique_ptr<ServeHost>, HostError> serve_setup(
    const cli::ServeArgs& args, host_core::Instant origin, std::shared_ptr<host_core::InputModeSetting> input_mode,
    ServeEnvironment env) {
  // Zero would leave no room for any device, so it counts as one.
  const std::size_t n = args.max_devices == 0 ? 1 : args.max_devices;
  // The monitor pool and the VirtualSource get this same clock, so both measure time alike.
  host_core::MonotonicClock& clock = env.clock ? *env.clock : host_core::system_clock();
  HostSource source;
  // Empty only until a branch below fills it. Each branch that does not return does so, and the
  // dereference at the end relies on that.
  std::optional<ProbedEncoders> probed;
  std::size_t limit = n;

  if (args.monitor.kind == cli::MonitorChoice::Kind::Virtual) {
    auto driver = open_driver_for_serve(args.virtual_driver, env);
    if (!driver) return std::unexpected(driver.error());
    auto status = virtual_driver_status(**driver);
    if (!status) return std::unexpected(status.error());
    host_log(fmt::format("host: virtual monitor mode: {}", *status));
    auto kept = virtual_driver_limit(**driver);
    if (!kept) return std::unexpected(kept.error());
    // A driver that reports 0 is treated as keeping one monitor. With --max-devices 4 and a driver
    // that keeps 2, u is 2, the line below is logged and the limit becomes 2.
    const std::uint32_t u = std::max<std::uint32_t>(*kept, 1);
    if (u < n) {
      host_log(fmt::format("host: up to {} device(s) at the same time: the driver keeps {} monitor(s) (--max-devices {})",
                           u, u, n));
    }
    // Virtual monitors do not exist yet: probe on the GPU that renders them.
    auto gpu = first_adapter();
    if (!gpu) return std::unexpected(gpu.error());
    host_log(fmt::format("host: encoders are probed on {} at {}x{}", gpu->adapter_description, VIRTUAL_PROBE_WIDTH,
                         VIRTUAL_PROBE_HEIGHT));
    auto encoders = probe_encoder(*gpu, VIRTUAL_PROBE_WIDTH, VIRTUAL_PROBE_HEIGHT, args.bitrate_kbps, args.codec);
    if (!encoders) return std::unexpected(encoders.error());
    probed = std::move(*encoders);
    virtual_monitor::PoolSettings settings = env.pool;
    // The pool gets the driver's number, not the smaller of the two: if the driver keeps 4 and n
    // is 2, the pool may hold 4 monitors while the host is limited to 2 devices.
    settings.monitor_limit = u;
    // The pool takes over the driver here, so status and limit had to be read before this point.
    auto pool = std::make_unique<virtual_monitor::VirtualMonitorPool>(
        std::move(*driver), settings, [](std::string_view line) { host_log(line); }, env.display, clock);
    // Comes after the probe, so a run without a usable encoder ends before the pool touches
    // anything.
    pool->clean_up_earlier_run();
    source.value = std::make_unique<VirtualSource>(std::move(pool), clock);
    limit = std::min<std::size_t>(n, u);
  } else {
    auto monitor = find_monitor(args.monitor.index);
    if (!monitor) return std::unexpected(monitor.error());
    if (args.source == cli::SourceKind::TestPattern) {
      host_log(fmt::format("host: streaming the test pattern (at the client's panel size, at most {}x{}), encoded on {}",
                           PATTERN_MAX_WIDTH, PATTERN_MAX_HEIGHT, monitor->adapter_description));
      // The client's panel size is not known yet, so the encoders have to prove themselves at the
      // largest size the pattern can take.
      auto encoders = probe_encoder(*monitor, PATTERN_MAX_WIDTH, PATTERN_MAX_HEIGHT, args.bitrate_kbps, args.codec);
      if (!encoders) return std::unexpected(encoders.error());
      probed = std::move(*encoders);
      source.value = HostSource::TestPattern{monitor->name};
    } else {
      host_log(fmt::format("host: monitor {} is {} ({}x{}) on {}", args.monitor.index, monitor->name, monitor->width,
                           monitor->height, monitor->adapter_description));
      auto encoders = probe_encoder(*monitor, monitor->width, monitor->height, args.bitrate_kbps, args.codec);
      if (!encoders) return std::unexpected(encoders.error());
      probed = std::move(*encoders);
      if (n > 1) host_log("host: mirroring serves one device at a time (several devices need --monitor virtual)");
      // Mirroring overrides --max-devices. The test pattern above keeps the full n.
      limit = 1;
      source.value = HostSource::Monitor{monitor->name};
    }
  }

  // A caller that passes its own setting shares it with the host; without one, input starts
  // switched on.
  if (!input_mode) input_mode = std::make_shared<host_core::InputModeSetting>(host_core::InputMode::on);
  host_log(fmt::format("host: touch and pen input: {}", input_mode_text(input_mode->get())));
  // env is moved only here, after its driver hooks, pool settings and display have been used
  // above.
  return std::make_unique<ServeHost>(args, origin, std::move(input_mode), std::move(env), std::move(source),
                                     std::move(*probed), limit);
}

// Runs serve_setup with COM and Media Foundation up, in that order. On success both stay up for
// the host, and the caller has to end them; on failure both are undone here.
std::expected<std::unique_ptr<ServeHost>, EntryError> serve_entry(
    const cli::ServeArgs& args, bool mirror_fallback, host_core::Instant origin,
    std::shared_ptr<host_core::InputModeSetting> input_mode, ServeEnvironment env) {
  auto apartment = ensure_com();
  if (!apartment) return std::unexpected(EntryError{EntryError::Kind::Fatal, apartment.error()});
  const com::HResult started = com::mf_startup(com::MF_VERSION, com::MFSTARTUP_FULL);
  if (platform::win32::failed(started)) {
    return std::unexpected(EntryError{EntryError::Kind::Fatal, com::mf_startup_failure_text(started)});
  }
  cli::ServeArgs copy = args;
  // Replaces whatever monitor the arguments named: the first monitor with mirror_fallback, a
  // virtual one without it. The other arguments stay as given.
  copy.monitor = mirror_fallback ? cli::MonitorChoice::of_index(0) : cli::MonitorChoice::virtual_monitor();
  auto host = serve_setup(copy, origin, std::move(input_mode), std::move(env));
  if (host) {
    // COM stays up for the host's life on this thread; the caller uninitialises it.
    apartment->keep();
    return std::move(*host);
  }
  // Balances the mf_startup above. The apartment has not been kept, so it goes out of scope after
  // this, when the function returns.
  shutdown_media_foundation();
  // Its own kind lets the caller tell this case from a fatal one; a call with mirror_fallback set
  // opens no driver at all.
  if (host.error().is_driver_missing()) {
    return std::unexpected(EntryError{EntryError::Kind::NoVirtualDisplay,
                                      fmt::format("{}. Windows said: {}", DRIVER_MISSING_LEAD, host.error().text())});
  }
  return std::unexpected(EntryError{EntryError::Kind::Fatal, host.error().text()});
}

// Each successful mf_startup needs one such call. The result is dropped, since a caller that is
// shutting down could do nothing with it.
void shutdown_media_foundation() { (void)com::mf_shutdown(); }

std::vector<VideoCodec> offered_codecs(const ServeHost& host) { return host.offered_codecs(); }

}  // namespace lumaro::serve
