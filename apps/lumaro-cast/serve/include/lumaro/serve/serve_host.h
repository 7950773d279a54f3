// ServeHost: what serve set-up decides once per host run (the source, the probed encoders, the
// GPU's encoder limit, the devices refused while their encoder keeps failing, how many devices
// may stream at once) and the HostPlatform through which the host-core server runs sessions on
// it. serve_setup builds it from the serve options; serve_entry does the same inside COM and
// Media Foundation start-up, for the host start of an embedding app.
//
// Ownership: the caller owns the ServeHost for the host run and drops it before it shuts Media
// Foundation and COM down; dropping it releases every kept virtual monitor, then the pool and
// its driver handle. Threads: the server calls the platform operations from its threads at once;
// `source`, `encoders`, `gate` and `refused` each have their own mutex and no two are held
// together; the pool and the display lease run only under the source mutex. run_session catches
// every exception of a session and turns it into that session's failure text.
// Lines: "host: ..." and "session {id}: ..." go through host_log.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumaro/capture/graphics_device.h"
#include "lumaro/cli/cli.h"
#include "lumaro/encode/session_encoder.h"
#include "lumaro/host_core/client_session.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/display_lease.h"
#include "lumaro/host_core/host_platform.h"
#include "lumaro/host_core/input_mode.h"
#include "lumaro/host_core/test_pointer.h"
#include "lumaro/input/input_handover.h"
#include "lumaro/platform/cursor.h"
#include "lumaro/platform/device_io.h"
#include "lumaro/platform/display_config.h"
#include "lumaro/platform/pointer_input.h"
#include "lumaro/platform/power.h"
#include "lumaro/protocol/session_messages.h"
#include "lumaro/serve/host_error.h"
#include "lumaro/serve/pipeline_start.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/virtual_monitor/virtual_monitor_pool.h"

namespace lumaro::serve {

using protocol::VideoCodec;

inline constexpr std::uint32_t VIRTUAL_PROBE_WIDTH = 2560;
inline constexpr std::uint32_t VIRTUAL_PROBE_HEIGHT = 1600;
inline constexpr std::uint32_t PATTERN_MAX_WIDTH = 1920;
inline constexpr std::uint32_t PATTERN_MAX_HEIGHT = 1080;
inline constexpr host_core::Duration KEEP_TIME = std::chrono::seconds(10);
inline constexpr std::uint32_t MAX_SOURCE_SIDE = 8192;

// The machine's facilities that set-up and the sessions use. The device interfaces and the
// display configuration are needed for a virtual source; the others may be left empty: no
// outside driver, no cursor (no pointer for the device), no power state (the displays are not
// kept on), no pointer input (touch and pen go to the simulated computer's devices).
struct ServeEnvironment {
  std::shared_ptr<platform::device_io::DeviceIo> device_io;
  virtual_monitor::OutsideDriverOpener open_outside;
  std::shared_ptr<platform::display_config::DisplayConfigApi> display;
  std::shared_ptr<platform::cursor::CursorReader> cursor;
  std::shared_ptr<platform::power::ExecutionState> power;
  std::shared_ptr<platform::pointer_input::PointerInputApi> pointer_input;
  virtual_monitor::PoolSettings pool;  // the waits; the monitor limit comes from the driver
  host_core::MonotonicClock* clock = nullptr;  // none: the system clock
};

// The virtual source: the pool and the lease's kept monitors (dropped before the pool).
struct VirtualSource {
  VirtualSource(std::unique_ptr<virtual_monitor::VirtualMonitorPool> p, host_core::MonotonicClock& clock)
      : pool(std::move(p)), lease(*pool, KEEP_TIME, clock) {}
  std::unique_ptr<virtual_monitor::VirtualMonitorPool> pool;
  host_core::DisplayLease lease;
};

struct HostSource {
  struct Monitor { std::string name; };      // mirror this GDI device
  struct TestPattern { std::string name; };  // encoded on the GPU of this GDI device
  std::variant<Monitor, std::unique_ptr<VirtualSource>, TestPattern> value;
};

// What record_failure decided for a codec.
enum class EncoderDecision : std::uint8_t { Retrying, NoLongerOffered, KeepsFailing };

// How a session's encoder did: 0 failed (no retry), 1 failed (retry allowed), 2 worked, 3 no news.
enum class EncoderVerdict : std::uint8_t { Failed = 0, FailedRetry = 1, Worked = 2, NoNews = 3 };

struct ProbedEncoders {
  std::vector<VideoCodec> offered;     // passed the probe, in preference order
  std::vector<VideoCodec> preference;  // from the codec option
  std::map<VideoCodec, std::uint32_t> failures;

  // `preference` filtered by `offered`.
  std::vector<VideoCodec> offered_now() const;
  std::optional<EncoderDecision> record_outcome(VideoCodec codec, EncoderVerdict verdict);
  EncoderDecision record_failure(VideoCodec codec, bool retry_allowed);
};

// The display prepare_display gives a session: a monitor's GDI name and the picture size, and for
// a virtual monitor the lease hold that keeps it reserved while the session runs.
class ServeDisplay final : public host_core::PreparedDisplay {
 public:
  ServeDisplay(std::string gdi_name, std::uint16_t width, std::uint16_t height,
               std::optional<host_core::LeaseHold> hold = std::nullopt)
      : gdi_name_(std::move(gdi_name)), width_(width), height_(height), hold_(std::move(hold)) {}
  std::uint16_t width() const override { return width_; }
  std::uint16_t height() const override { return height_; }
  const std::string& gdi_name() const { return gdi_name_; }
  bool is_virtual() const { return hold_.has_value(); }

 private:
  std::string gdi_name_;
  std::uint16_t width_;
  std::uint16_t height_;
  std::optional<host_core::LeaseHold> hold_;
};

class ServeHost final : public host_core::HostPlatform {
 public:
  ServeHost(cli::ServeArgs args, host_core::Instant origin, std::shared_ptr<host_core::InputModeSetting> input_mode,
            ServeEnvironment env, HostSource source, ProbedEncoders encoders, std::size_t session_limit);
  ~ServeHost() override;

  // --- HostPlatform
  std::size_t max_sessions() const override { return session_limit_; }
  host_core::PrepareOutcome prepare_display(const host_core::DisplayRequest& request,
                                            const host_core::SecuredClient& client,
                                            const host_core::StopFlag& stop) override;
  host_core::SessionOutcome run_session(host_core::ClientSession& session) override;
  void release_kept_monitors() override;

  // Whether the GPU may take one more session encoder now: the busy gate admits at this instant.
  // prepare_display refuses a device with Busy when it does not.
  bool deadline_passed() const;

  const cli::ServeArgs& args() const { return args_; }
  host_core::Instant origin() const { return origin_; }
  bool test_pattern() const { return test_pattern_; }
  host_core::MonotonicClock& clock() const { return *clock_; }
  const ServeEnvironment& environment() const { return env_; }

  // Under their own mutexes.
  std::vector<VideoCodec> offered_codecs() const;
  ProbedEncoders encoders() const;
  std::vector<host_core::DeviceKey> refused() const;
  const std::shared_ptr<encode::EncoderCapacity>& gate() const { return gate_; }
  // Runs `f` with the source under its mutex.
  template <class F>
  auto with_source(F&& f) {
    std::lock_guard lock(source_mutex_);
    return f(source_);
  }

  // The text (and kind) a session ends with after `decision` about its codec's encoder.
  host_core::SessionOutcome encoder_failure_text(const host_core::SecuredClient& device, VideoCodec codec,
                                                 std::string_view fault, EncoderDecision decision);
  // Records a session's encoder verdict under the encoders' mutex.
  std::optional<EncoderDecision> record_outcome(VideoCodec codec, EncoderVerdict verdict);
  std::optional<EncoderDecision> record_failure(VideoCodec codec, bool retry_allowed);

 private:
  // The steps of a session, in order: its picture, the pointer the device may draw, the pipeline's
  // settings, the encoder and, once the stream ended, the session report.
  struct SessionPicture;
  host_core::SessionOutcome session_body(host_core::ClientSession& session);
  std::expected<void, std::string> open_picture(SessionPicture& picture, const ServeDisplay& display, bool may_draw);
  std::unique_ptr<host_core::PointerSource> session_pointer(const SessionPicture& picture, bool device_draws);
  host_core::PipelineSettings pipeline_settings(const protocol::Accept& accept, bool device_governor) const;
  std::expected<encode::OpenedSessionEncoder, host_core::SessionOutcome> open_encoder(
      host_core::SecuredClient& client, const SessionPicture& picture, const protocol::Accept& accept,
      const transport::BitrateLimits& limits, std::uint32_t id);
  void write_report(std::uint32_t id, const host_core::SecuredClient& client, const SessionPicture& picture,
                    const protocol::Accept& accept, const encode::SessionEncoder& encoder, PipelineOutcome outcome,
                    const transport::CryptoStats::Handle& crypto);

  const cli::ServeArgs args_;
  const host_core::Instant origin_;
  const std::shared_ptr<host_core::InputModeSetting> input_mode_;
  const ServeEnvironment env_;
  host_core::MonotonicClock* const clock_;
  const std::shared_ptr<input::InputHandover> input_devices_;

  mutable std::mutex source_mutex_;
  HostSource source_;
  mutable std::mutex encoders_mutex_;
  ProbedEncoders encoders_;
  const std::shared_ptr<encode::EncoderCapacity> gate_;  // its own mutex
  mutable std::mutex refused_mutex_;
  std::vector<host_core::DeviceKey> refused_;
  const std::size_t session_limit_;
  const bool test_pattern_;
};

// ---- Set-up ----------------------------------------------------------------------------------

struct EntryError {
  enum class Kind : std::uint8_t { NoVirtualDisplay, Fatal };
  Kind kind = Kind::Fatal;
  std::string message;
  std::string text() const { return message; }
};

// Inside COM and Media Foundation for the calling thread (left started on success; the caller
// shuts them down after dropping the host): serve_setup on a virtual monitor, or with
// `mirror_fallback` on monitor 0.
std::expected<std::unique_ptr<ServeHost>, EntryError> serve_entry(
    const cli::ServeArgs& args, bool mirror_fallback, host_core::Instant origin,
    std::shared_ptr<host_core::InputModeSetting> input_mode, ServeEnvironment env);

std::expected<std::unique_ptr<ServeHost>, HostError> serve_setup(
    const cli::ServeArgs& args, host_core::Instant origin, std::shared_ptr<host_core::InputModeSetting> input_mode,
    ServeEnvironment env);

std::expected<ProbedEncoders, HostError> probe_encoder(const capture::MonitorOutput& monitor, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t bitrate_kbps,
                                                       cli::CodecChoice codec);

std::expected<capture::MonitorOutput, HostError> find_monitor(std::size_t index);

std::vector<VideoCodec> offered_codecs(const ServeHost& host);

// MFShutdown; its failure is ignored.
void shutdown_media_foundation();

// The chosen backend; a driver that answers where `env` has no display configuration is refused
// (Failed), so that nothing builds a pool without one.
std::expected<std::unique_ptr<virtual_monitor::VirtualDriver>, HostError> open_driver_for_serve(
    cli::VirtualDriverChoice choice, const ServeEnvironment& env);
std::expected<std::uint32_t, HostError> virtual_driver_limit(const virtual_monitor::VirtualDriver& driver);
std::expected<std::string, HostError> virtual_driver_status(const virtual_monitor::VirtualDriver& driver);

// "on, injected into the streamed monitor (synthetic pointer devices)", "logged, not injected
// (--input log)", "off".
std::string_view input_mode_text(host_core::InputMode mode);
// The host's input mode for the serve options' "--input".
host_core::InputMode input_mode_of(cli::InputMode mode);

// ---- Per-session helpers ---------------------------------------------------------------------

// "landscape" or "portrait", then ", following the device's rotation" with follow-rotation.
std::string orientation_text(protocol::Orientation orientation, bool follow_rotation);

// The desktop position of the GDI device's current mode, when it has a non-zero size.
std::optional<host_core::PicturePoint> monitor_origin(platform::display_config::DisplayConfigApi& display,
                                                      std::string_view gdi_name);
// monitor_origin as a callable that owns the name (none without a display configuration).
std::function<std::optional<host_core::PicturePoint>()> origin_lookup(
    std::shared_ptr<platform::display_config::DisplayConfigApi> display, std::string gdi_name);

// At least 100 encoded frames, or at least 10 whole seconds and one encoded frame.
bool session_was_healthy(std::uint64_t frames_encoded, double duration_s);
EncoderVerdict encoder_verdict(bool fault, bool device_lost, bool healthy);

}  // namespace lumaro::serve
