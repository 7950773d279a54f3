// The per-session routine of ServeHost: from the admitted device's prepared display to the
// session report and the codec's failure count.
#include <fmt/format.h>

#include <random>

#include "lumaro/base/heap.h"
#include "lumaro/base/utf16.h"
#include "lumaro/capture/cursor_pointer.h"
#include "lumaro/capture/desktop_capture.h"
#include "lumaro/capture/display_keeper.h"
#include "lumaro/capture/session_source.h"
#include "lumaro/capture/test_pattern_source.h"
#include "lumaro/encode/encoder_discovery.h"
#include "lumaro/encode/session_frame_source.h"
#include "lumaro/host_core/device_load.h"
#include "lumaro/host_core/send_accept.h"
#include "lumaro/host_core/stream_choice.h"
#include "lumaro/input/monitor_locator.h"
#include "lumaro/input/session_input.h"
#include "lumaro/serve/com_apartment.h"
#include "lumaro/serve/host_log.h"
#include "lumaro/serve/pipeline_start.h"
#include "lumaro/serve/serve_host.h"
#include "lumaro/serve/session_report.h"

namespace lumaro::serve {

using host_core::codec_name;
using host_core::SessionOutcome;

// Used in the stream-start line of the log. Any value other than portrait reads as "landscape".
std::string orientation_text(protocol::Orientation orientation, bool follow_rotation) {
  std::string text = orientation == protocol::Orientation::portrait ? "portrait" : "landscape";
  if (follow_rotation) text += ", following the device's rotation";
  return text;
}

// Asks for the monitor's current mode by its GDI name and returns the position of its top-left
// corner on the desktop. A monitor left of or above the primary one has negative coordinates, so
// callers must not read a negative value as a failure; failure is nullopt.
std::optional<host_core::PicturePoint> monitor_origin(platform::display_config::DisplayConfigApi& display,
                                                      std::string_view gdi_name) {
  platform::display_config::DisplaySettings mode;
  if (!display.enum_display_settings_ex(base::utf8_to_utf16(gdi_name), platform::display_config::ENUM_CURRENT_SETTINGS,
                                        mode, 0)) {
    return std::nullopt;
  }
  // A mode without a size counts as no answer, so its position is not taken for a real origin.
  if (mode.pels_width == 0 || mode.pels_height == 0) return std::nullopt;
  return host_core::PicturePoint{mode.position.x, mode.position.y};
}

// Returns a callable that asks again on each call, so a monitor moved on the desktop during the
// session yields its new origin. It owns the name and a share of the display API and can therefore
// outlive the caller. With a null API it yields nullopt.
std::function<std::optional<host_core::PicturePoint>()> origin_lookup(
    std::shared_ptr<platform::display_config::DisplayConfigApi> display, std::string gdi_name) {
  return [display = std::move(display), name = std::move(gdi_name)]() -> std::optional<host_core::PicturePoint> {
    if (!display) return std::nullopt;
    return monitor_origin(*display, name);
  };
}

// Decides whether a session ran long enough to speak for its encoder: 100 frames suffice at any
// duration, otherwise at least 10 s with at least one frame. So 99 frames in 9.9 s are not
// healthy, 1 frame in 10 s is, and a session without frames is not, however long it lasted.
bool session_was_healthy(std::uint64_t frames_encoded, double duration_s) {
  if (frames_encoded >= 100) return true;
  const bool whole_ten = duration_s == duration_s && duration_s >= 10.0;  // NaN is no time span
  return whole_ten && frames_encoded >= 1;
}

// Turns a session's end into news about the codec. A fault on a lost GPU device says nothing about
// the encoder, so it gives NoNews even after a healthy run. A fault on a present device gives
// FailedRetry after a healthy run and Failed after a short one. Without a fault, a healthy run
// gives Worked, and a short one proves nothing.
EncoderVerdict encoder_verdict(bool fault, bool device_lost, bool healthy) {
  if (fault) {
    if (device_lost) return EncoderVerdict::NoNews;
    return healthy ? EncoderVerdict::FailedRetry : EncoderVerdict::Failed;
  }
  return healthy ? EncoderVerdict::Worked : EncoderVerdict::NoNews;
}

namespace {

// Picks the number that marks one session's datagrams. session_body must hand the same value to
// the Accept, the warm-up and the pipeline, or the two ends would disagree about which session a
// datagram belongs to.
std::uint32_t random_epoch() {
  std::random_device rd;
  return static_cast<std::uint32_t>(rd());
}

// Converts frames per second to millihertz, the unit of the Accept: 60 becomes 60000. Results
// above the 32-bit range are clamped instead of wrapping, so 5000000 fps becomes 4294967295 and
// not some small rate.
std::uint32_t saturating_mhz(std::uint64_t fps) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(fps * 1000, 4294967295u));
}

// The panel's sides in the session's orientation, each at least 1.
std::pair<std::uint16_t, std::uint16_t> turned_panel(const protocol::DisplayDescription& d,
                                                     protocol::Orientation orientation) {
  // The device may report its sides in either order, so they are sorted first: both 1920x1080 and
  // 1080x1920 give {1080, 1920} for portrait and {1920, 1080} for landscape. A reported 0 is
  // raised to 1.
  const std::uint16_t longer = std::max<std::uint16_t>(std::max(d.width, d.height), 1);
  const std::uint16_t shorter = std::max<std::uint16_t>(std::min(d.width, d.height), 1);
  if (orientation == protocol::Orientation::portrait) return {shorter, longer};
  return {longer, shorter};
}

// Writes the session's lines to the host log, each after "session <id>: ".
struct SessionLine {
  std::uint32_t id;
  void operator()(std::string_view text) const { host_log(fmt::format("session {}: {}", id, text)); }
};

// Must pass before session_body narrows the sides to 16 bits for the Accept. The width is tested
// first, so when both sides are out of range the message names the width.
std::expected<void, std::string> check_source_sides(std::uint32_t width, std::uint32_t height) {
  for (std::uint32_t side : {width, height}) {
    if (side < 2 || side > MAX_SOURCE_SIDE) {
      return std::unexpected(
          fmt::format("the monitor is {} pixels across; the protocol allows 2 to {}", side, MAX_SOURCE_SIDE));
    }
  }
  return {};
}

// What the host offers in its Accept: the codecs (which the offer refers to), the panel in the
// session's orientation, the frame-rate cap and whether pointer updates can be sent.
host_core::AcceptOffer session_offer(const host_core::ClientSession& session, const std::vector<VideoCodec>& codecs,
                                     std::uint32_t cap, bool pointer_source) {
  const auto [panel_width, panel_height] = turned_panel(session.hello.display, session.setting.orientation);
  host_core::AcceptOffer offer;
  offer.codecs = codecs;
  offer.max_width = panel_width;
  offer.max_height = panel_height;
  offer.max_frame_rate_mhz = cap;
  offer.pointer_updates = pointer_source;
  return offer;
}

// Words a failed Accept for the session's outcome. A missing common codec is reported as a refusal
// with the protocol's reason name; for every other kind the text comes from the error's transport
// part.
SessionOutcome accept_failure(const host_core::SecuredClient& client, const host_core::AcceptError& error) {
  if (error.kind == host_core::AcceptError::Kind::NoCommonCodec) {
    return SessionOutcome::session_error(fmt::format("handshake with {}: client refused: {}", client.peer,
                                                     protocol::reject_reason_name(protocol::RejectReason::NoCommonCodec)));
  }
  return SessionOutcome::session_error(
      fmt::format("handshake with {}: control channel failed: {}", client.peer, error.transport.text()));
}

// What the stream starts with: the device and its link, the codec, picture, rate and encoder,
// where the pointer is drawn, and how the codec and frame rate were chosen.
void log_stream_start(const SessionLine& line, const host_core::ClientSession& session, const protocol::Accept& accept,
                      const transport::BitrateLimits& limits, std::string_view encoder_name,
                      const host_core::CodecChoice& wish, const std::vector<VideoCodec>& offered) {
  const host_core::SecuredClient& client = session.client;
  // The rate is held in millihertz, so 59940 is printed as 59.94 fps.
  line(fmt::format("{} over {}, {} {}x{} at {:.2f} fps, {} kbit/s at the start ({} to {}), encoder {}, {}", client.peer,
                   host_core::client_kind_text(client.kind), codec_name(accept.codec), accept.stream_width,
                   accept.stream_height, accept.frame_rate_mhz / 1000.0, limits.start_kbps, limits.min_kbps,
                   limits.max_kbps, encoder_name,
                   orientation_text(session.setting.orientation, session.setting.follow_rotation)));
  line(fmt::format("the mouse pointer is {}", accept.features.pointer_updates
                                                  ? "drawn by the device, sent apart from the video"
                                                  : "in the video"));
  // A session without stored settings is described as having an automatic frame rate, matching the
  // automatic codec wish that session_body falls back to.
  line(host_core::describe_stream_choice(session.settings ? session.settings->frame_rate
                                                          : host_core::FrameRateChoice::automatic(),
                                         wish, session.hello.display.decoders, offered));
}

// What the stream ran like: the channel's sealing, keeping the displays on, the bitrate, the
// encoder's load, the device's display reports, the pointer and the input.
void log_pipeline_outcome(const SessionLine& line, const PipelineOutcome& outcome,
                          const transport::CryptoStats::Handle& crypto, bool device_draws) {
  line(transport::CryptoStats::describe(crypto));
  if (outcome.keep_awake_error) line(fmt::format("the displays could not be kept on: {}", *outcome.keep_awake_error));
  const transport::RateSummary& rate = outcome.sender.rate;
  line(fmt::format("ended after {:.1f} s ({}); bitrate {} to {} kbit/s, mean {}, {} decreases, {} increases, {} "
                   "frame-rate reductions",
                   outcome.duration_s, outcome.end_reason.name(), rate.lowest_kbps, rate.highest_kbps, rate.mean_kbps,
                   rate.decreases, rate.increases, rate.frame_rate_reductions));
  // Written only when the encoder's load forced at least one reduction. These are counted apart
  // from the frame-rate reductions of the bitrate summary above.
  const host_core::FrameRateStepsSummary& steps = outcome.pipeline.encoder_load;
  if (steps.frame_rate_reductions != 0) {
    line(fmt::format("the encoder could not keep up: {} frame-rate reductions ({} undone), {} restores ({} failed), "
                     "down to 1 frame in {}",
                     steps.frame_rate_reductions, steps.reductions_undone, steps.frame_rate_restores,
                     steps.failed_restores, steps.highest_divisor));
  }
  if (auto text = host_core::describe_display_reports(outcome.pipeline.device_load)) line(*text);
  // With the pointer in the video there are no pointer messages to count, so the line is left out.
  if (device_draws) {
    const host_core::PointerReport& p = outcome.pointer;
    line(fmt::format("pointer on the device: {} readings, {} positions sent ({} repeats), {} shapes in {} messages ({} "
                     "named again), {} sends failed",
                     p.samples, p.positions_sent, p.repeats, p.shapes_sent, p.shape_messages, p.shapes_reused,
                     p.send_errors));
  }
  const host_core::InputReport& input = outcome.control.input;
  // Messages dropped while input was off count as well, so a device whose touches had no effect
  // still leaves a trace in the log.
  if (input.stats.touch_messages != 0 || input.stats.pen_messages != 0 || input.ignored_while_off != 0) {
    const host_core::InputStats& s = input.stats;
    line(fmt::format("input: {} touch and {} pen messages; {} touch frames and {} pen samples applied; {} over the rate "
                     "limit, {} ignored, {} while input was off, {} failed",
                     s.touch_messages, s.pen_messages, s.touch_frames_applied, s.pen_samples_applied, s.rate_limited,
                     s.ignored, input.ignored_while_off, s.sink_errors));
  }
}

}  // namespace

// Runs session_body and turns whatever it throws into a session error, so an exception in one
// session does not travel on into the caller.
SessionOutcome ServeHost::run_session(host_core::ClientSession& session) {
  // What the session freed goes back to the system, however it ended.
  struct HeapRelease {
    // `release` is declared outside the try block, so this runs after session_body's locals, among
    // them the encoder, the source and the GPU device, have been destroyed. Inside the block's
    // callee it would run too early to return their memory.
    ~HeapRelease() { base::release_free_heap(); }
  } release;
  try {
    return session_body(session);
  } catch (const std::exception& e) {
    return SessionOutcome::session_error(fmt::format("the session failed unexpectedly: {}", e.what()));
  } catch (...) {
    return SessionOutcome::session_error("the session failed unexpectedly");
  }
}

// The monitor a session captures (or the test pattern drawn for it), the device on its adapter
// and the picture source; filled in place, as the source refers to the device.
struct ServeHost::SessionPicture {
  std::vector<capture::MonitorOutput> monitors;
  // An index into `monitors`, not a pointer. output() may be called only after open_picture has
  // found the monitor; before that the list is empty.
  std::size_t output_index = 0;
  std::optional<capture::GraphicsDevice> device;
  std::shared_ptr<host_core::PointerShapeSlot> shape_slot;
  // Declared after `device` so that it is destroyed first, since it refers to the device.
  std::optional<capture::SessionSource> source;
  // Size of the source picture, which is not necessarily the stream's size. The test pattern takes
  // it from the prepared display, a capture from the monitor as enumerated.
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  const capture::MonitorOutput& output() const { return monitors[output_index]; }
};

// Fills `picture` step by step: monitors, device, pointer slot, source, size. On an error it is
// left partly filled, and the caller must drop it instead of using it.
std::expected<void, std::string> ServeHost::open_picture(SessionPicture& picture, const ServeDisplay& display,
                                                         bool may_draw) {
  auto monitors = capture::enum_adapters_outputs();
  if (!monitors) return std::unexpected(monitors.error().text());
  picture.monitors = std::move(*monitors);
  // The list is enumerated anew for each session and searched by name, because the monitor may
  // have gone or changed its place in the list since the display was prepared.
  auto output = std::find_if(picture.monitors.begin(), picture.monitors.end(),
                             [&](const capture::MonitorOutput& m) { return m.name == display.gdi_name(); });
  if (output == picture.monitors.end()) {
    return std::unexpected(fmt::format("monitor {} is no longer attached", display.gdi_name()));
  }
  picture.output_index = static_cast<std::size_t>(output - picture.monitors.begin());
  auto device = capture::create_d3d_device(output->adapter);
  if (!device) return std::unexpected(device.error().text());
  // The device has to be in its final place before a source is created below, as the source keeps
  // referring to it there.
  picture.device.emplace(std::move(*device));
  picture.shape_slot = std::make_shared<host_core::PointerShapeSlot>();

  if (test_pattern_) {
    // Whether the pattern includes the pointer is the inverse of `may_draw`. The flag is settled
    // before the Accept because the source must exist to tell the picture's size.
    auto pattern = capture::create_test_pattern_texture(*picture.device, display.width(), display.height(), origin_,
                                                        !may_draw, args_.pattern_hz.has_value(),
                                                        args_.pattern_hz.value_or(0), *clock_);
    if (!pattern) return std::unexpected(pattern.error().text());
    picture.source.emplace(std::move(*pattern));
    picture.width = display.width();
    picture.height = display.height();
  } else {
    capture::CaptureEnvironment environment;
    environment.clock = clock_;
    environment.log = base::Logger(host_log_sink());
    // The slot is passed only if the device may draw the pointer. session_pointer hands the same
    // slot to the CursorPointer, which links the capture with the pointer source.
    auto capture = capture::open_capture(*picture.device, *output, origin_, may_draw ? picture.shape_slot : nullptr,
                                         environment);
    if (!capture) return std::unexpected(capture.error().text());
    picture.source.emplace(std::move(*capture));
    picture.width = output->width;
    picture.height = output->height;
  }
  return {};
}

// Builds the source of pointer updates once the Accept has settled who draws the pointer. The test
// pattern comes first and needs no system cursor; a captured monitor needs `env_.cursor`. Null
// means that no updates are sent, as when the pointer is in the video.
std::unique_ptr<host_core::PointerSource> ServeHost::session_pointer(const SessionPicture& picture,
                                                                     bool device_draws) {
  if (device_draws && test_pattern_) {
    return std::make_unique<host_core::TestPointer>(picture.width, picture.height, origin_, *clock_);
  }
  if (device_draws && env_.cursor) {
    const capture::MonitorOutput& output = picture.output();
    auto lookup = origin_lookup(env_.display, output.name);
    // Must be asked before `lookup` is moved into the pointer below. If the current mode cannot be
    // read, the corner found at enumeration serves as the starting origin.
    const host_core::PicturePoint start = lookup().value_or(host_core::PicturePoint{output.left, output.top});
    return std::make_unique<capture::CursorPointer>(start, picture.width, picture.height, std::move(lookup),
                                                    picture.shape_slot, origin_, env_.cursor, *clock_);
  }
  return nullptr;
}

// The result is used twice, for the start limits of the encoder and for the pipeline itself, so
// both work from the same bitrate range.
host_core::PipelineSettings ServeHost::pipeline_settings(const protocol::Accept& accept, bool device_governor) const {
  host_core::PipelineSettings settings;
  settings.frame_rate_mhz = accept.frame_rate_mhz;
  settings.device_governor = device_governor;
  settings.sender.parity = args_.fec;
  settings.min_kbps = args_.min_bitrate_kbps;
  settings.max_kbps = args_.bitrate_kbps;
  return settings;
}

// Opens the encoder after the device has been accepted, so each failure is also told to the device
// with a Goodbye. A full GPU and a broken codec are kept apart: only the latter is recorded
// against the codec.
std::expected<encode::OpenedSessionEncoder, SessionOutcome> ServeHost::open_encoder(
    host_core::SecuredClient& client, const SessionPicture& picture, const protocol::Accept& accept,
    const transport::BitrateLimits& limits, std::uint32_t id) {
  const VideoCodec codec = accept.codec;
  // The config carries the size and rate agreed in the Accept, the format the size of the source
  // picture.
  const encode::EncoderConfig config{accept.stream_width, accept.stream_height, accept.frame_rate_mhz,
                                     limits.start_kbps, codec};
  const encode::SourceFormat format{picture.width, picture.height, platform::graphics::dxgi_format::B8G8R8A8_UNORM};
  // The device and the adapter LUID come from the same monitor, so the encoder is sought on the
  // GPU that holds the captured frames.
  auto opened = encode::create_session_encoder(gate_, client.key_bytes(), codec, clock_->now(), *picture.device,
                                               encode::luid_value(picture.output().adapter_luid), config, format,
                                               base::Logger(host_log_sink()), *clock_);
  if (opened) return std::move(*opened);
  (void)client.control->send(protocol::Goodbye{protocol::GoodbyeReason::HostFailed});
  // At the limit the codec itself is not at fault. Recording a failure here would count against a
  // codec that works as soon as another device stops streaming.
  if (opened.error().at_limit) {
    return std::unexpected(SessionOutcome::session_error(fmt::format(
        "session {}: the GPU opened no further {} encoder while {} other device(s) stream ({}); further devices are "
        "told the PC is busy for up to {} s or until one stops (NVIDIA GeForce cards run at most 8 encoders at once "
        "for the whole PC, other programs' included)",
        id, codec_name(codec), opened.error().open_encoders, opened.error().text,
        encode::EncoderCapacity::WINDOW.count())));
  }
  const auto decision = record_failure(codec, false);
  return std::unexpected(encoder_failure_text(client, codec, opened.error().text, *decision));
}

// Takes the outcome by value and gives it away to the report, so the caller must copy out whatever
// it needs later. It also reads from the encoder and therefore has to run before the encoder is
// destroyed.
void ServeHost::write_report(std::uint32_t id, const host_core::SecuredClient& client, const SessionPicture& picture,
                             const protocol::Accept& accept, const encode::SessionEncoder& encoder,
                             PipelineOutcome outcome, const transport::CryptoStats::Handle& crypto) {
  SessionReport report;
  report.transport = client.kind;
  report.source = args_.source == cli::SourceKind::TestPattern ? "test-pattern" : "monitor";
  report.monitor = picture.output().index;
  report.encoder = encoder.encoder.name;
  report.codec = accept.codec;
  report.width = accept.stream_width;
  report.height = accept.stream_height;
  report.frame_rate_millihertz = accept.frame_rate_mhz;
  // These are the configured bounds from the arguments, not the measured rates, which come with
  // the outcome.
  report.bitrate_kbps = args_.bitrate_kbps;
  report.min_bitrate_kbps = args_.min_bitrate_kbps;
  report.forced_keyframes_missed = encoder.missed_keyframes;
  report.session_id = id;
  report.fill_from(std::move(outcome));
  report.security = SecuritySection::from(crypto);
  const SessionLine line{id};
  // Without a configured directory the reports go to "metrics" under the current working
  // directory.
  const std::filesystem::path metrics = args_.metrics_dir.empty() ? std::filesystem::path("metrics") : args_.metrics_dir;
  if (auto written = write_session_report(metrics, report)) {
    line(fmt::format("report written to {}", written->string()));
  } else {
    // A report that cannot be written is only logged; the session's outcome does not change.
    line(fmt::format("cannot write the report: {}", written.error().text()));
  }
}

// Takes one session from its prepared display to its outcome. The picture is opened first because
// its size goes into the Accept, the encoder afterwards because it needs the agreed codec, size
// and rate. A warm-up answers the device's probes until the encoder is ready, then start_pipeline
// runs the stream to its end. The report and the codec's verdict are made from what it returns.
SessionOutcome ServeHost::session_body(host_core::ClientSession& session) {
  auto com = ensure_com();
  if (!com) return SessionOutcome::session_error(com.error());
  host_core::SecuredClient& client = session.client;
  // Yields null both for a session without a display and for a display of another type; both end
  // in the same error.
  const auto* display = dynamic_cast<const ServeDisplay*>(session.display.get());
  if (!display) return SessionOutcome::session_error("the session has no prepared display");

  // The device may draw the pointer when it asks to and this session has a pointer source to
  // send it from; otherwise the pointer is drawn into the picture.
  const bool pointer_source = test_pattern_ || env_.cursor != nullptr;
  const bool may_draw = session.hello.display.draws_pointer && pointer_source;
  SessionPicture picture;
  if (auto opened = open_picture(picture, *display, may_draw); !opened) {
    return SessionOutcome::session_error(opened.error());
  }
  const capture::MonitorOutput& output = picture.output();

  const std::vector<VideoCodec> offered = offered_codecs();
  // The log lines and the report carry this id, so they can be matched.
  const auto id = static_cast<std::uint32_t>(session_report_id());
  const SessionLine line{id};

  if (auto sides = check_source_sides(picture.width, picture.height); !sides) {
    return SessionOutcome::session_error(sides.error());
  }
  const std::optional<std::uint32_t> fixed_fps =
      session.settings ? session.settings->frame_rate.fixed_fps : std::optional<std::uint32_t>();
  std::uint32_t cap = saturating_mhz(args_.max_fps);
  // A fixed rate can lower the host's cap but not raise it: with a maximum of 60, a fixed 30 gives
  // 30000 and a fixed 144 stays at 60000.
  if (fixed_fps) cap = std::min(cap, saturating_mhz(*fixed_fps));

  // Accept.
  std::vector<VideoCodec> codecs = offered;
  const host_core::CodecChoice wish = session.settings ? session.settings->codec : host_core::CodecChoice::automatic();
  // An automatic wish offers everything the host has. `offered` itself stays unchanged, as the log
  // later explains the choice against the full list.
  if (!wish.is_automatic()) codecs = host_core::codec_offer(wish, session.hello.display.decoders, offered, offered);
  const host_core::AcceptOffer offer = session_offer(session, codecs, cap, pointer_source);
  const std::uint32_t epoch = random_epoch();
  // The casts to 16 bits rely on check_source_sides above.
  auto accept = host_core::send_accept(*client.control, session.hello, static_cast<std::uint16_t>(picture.width),
                                       static_cast<std::uint16_t>(picture.height), session.setting, client.video_port,
                                       epoch, offer);
  if (!accept) return accept_failure(client, accept.error());
  const VideoCodec codec = accept->codec;
  const std::uint16_t width = accept->stream_width;
  const std::uint16_t height = accept->stream_height;
  // From here on the agreed feature decides who draws the pointer, no longer `may_draw`.
  const bool device_draws = accept->features.pointer_updates;

  // Shared because the warm-up and later the pipeline both use the channel; `client.datagrams` is
  // empty afterwards.
  std::shared_ptr<transport::DatagramTransport> video(std::move(client.datagrams));
  WarmupHandle warmup = spawn_warmup(video, epoch, origin_);
  std::unique_ptr<host_core::PointerSource> pointer = session_pointer(picture, device_draws);
  // The device governor is on only without a fixed frame rate.
  const host_core::PipelineSettings settings = pipeline_settings(*accept, !fixed_fps.has_value());
  const transport::BitrateLimits limits = host_core::bitrate_limits(settings, width, height);

  auto opened = open_encoder(client, picture, *accept, limits, id);
  if (!opened) return std::move(opened.error());
  // Gives the encoder's place in the gate back once, however the session ends.
  struct SlotRelease {
    encode::EncoderCapacity* gate;
    void operator()() {
      // The exchange leaves null behind, so the explicit call near the end and the destructor
      // together release the place once.
      if (gate) encode::release_encoder_slot(*std::exchange(gate, nullptr));
    }
    ~SlotRelease() { (*this)(); }
  } slot{gate_.get()};
  // Declared after `slot`, so on an early return the encoder is destroyed before its place is
  // given back. An optional, so that the normal path can end it early in the same order.
  std::optional<encode::SessionEncoder> encoder(std::move(opened->encoder));

  log_stream_start(line, session, *accept, limits, encoder->encoder.name, wish, offered);

  host_core::InputRelay relay =
      input::session_input_relay(input_devices_, input_mode_,
                                 input::monitor_locator(env_.display, base::utf8_to_utf16(output.name)), host_log_sink(),
                                 env_.pointer_input);

  // Ends the warm-up before the pipeline starts to read the same channel. A result without a
  // sender means that the channel did not survive the preparation.
  WarmupResult warm = finish_warmup(std::move(warmup));
  if (!warm.sender) return SessionOutcome::session_error(fmt::format("session {}: the video channel was lost", id));
  if (warm.probes_answered > 0) line(fmt::format("answered {} pings while the session was being prepared", warm.probes_answered));
  warm.sender.reset();

  std::optional<capture::ExecutionStateKeeper> keeper;
  if (env_.power) keeper.emplace(env_.power);
  encode::SessionFrameSource frames(*picture.source);
  // Most of these fields are plain pointers to locals of this function. That holds because
  // start_pipeline returns only after its side threads have ended.
  PipelineStart start;
  start.control = client.control.get();
  start.video = video;
  start.epoch = epoch;
  start.width = width;
  start.height = height;
  start.source = &frames;
  start.encoder = &*encoder;
  start.pointer = pointer.get();
  start.device_draws_pointer = device_draws;
  start.input.emplace(std::move(relay));
  start.orientation = session.orientation_request;
  // Null when the host has no power interface; the session then runs without keeping the displays
  // on.
  start.keeper = keeper ? &*keeper : nullptr;
  start.settings = settings;
  start.origin = origin_;
  start.host_stop = &session.stop.flag();
  start.clock = clock_;
  start.log = base::Logger(host_log_sink());
  PipelineOutcome outcome = start_pipeline(std::move(start));

  const transport::CryptoStats::Handle crypto = client.crypto_handle();
  log_pipeline_outcome(line, outcome, crypto, device_draws);
  if (test_pattern_ && picture.source->test_pattern()) {
    line(fmt::format("the test pattern reached frame {}", picture.source->test_pattern()->image().frame()));
  }
  // Copied now, because the outcome is moved into the report below and the verdict still needs
  // both numbers.
  const std::uint64_t frames_encoded = outcome.pipeline.frames_encoded;
  const double duration_s = outcome.duration_s;
  write_report(id, client, picture, *accept, *encoder, std::move(outcome), crypto);

  // The codec's failure count.
  const bool healthy = session_was_healthy(frames_encoded, duration_s);
  // Go by the value, not the name: the result holds a value while the device is present and an
  // error once it was lost. Hence `!lost` below means a lost device, and `lost.has_value()` is
  // negated for the verdict.
  const auto lost = encode::device_removed_reason(picture.device->device);
  if (!lost) line(fmt::format("the GPU device was lost ({}); not counted against {}", lost.error().text(), codec_name(codec)));
  // Copied out of the encoder, which is destroyed two steps further on, while the text is still
  // needed for the outcome.
  const std::optional<encode::EncoderFailure> fault = encoder->first_failure;
  const EncoderVerdict verdict = encoder_verdict(fault.has_value(), !lost.has_value(), healthy);
  // First the encoder goes, then its place in the gate. The other way round, another session could
  // be let in while this encoder still occupies the GPU.
  encoder.reset();
  slot();
  const auto decision = record_outcome(codec, verdict);
  // No decision means that nothing has to be reported about the codec, and the session counts as
  // normally ended.
  if (!decision) return SessionOutcome::ended();
  const std::string fault_text =
      fault ? fmt::format("{}: {}", encode::encoder_failure_kind_text(fault->kind), fault->text) : std::string();
  return encoder_failure_text(client, codec, fault_text, *decision);
}

}  // namespace lumaro::serve
