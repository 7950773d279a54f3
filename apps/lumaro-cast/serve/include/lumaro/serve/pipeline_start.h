// start_pipeline: runs one accepted session to its end. It keeps the displays awake, builds the
// video sender, starts the feedback, control and (when the device draws the pointer) pointer
// threads, runs the frame loop on the calling thread, decides the end reason, says Goodbye
// (unless the device said it first or the control channel was lost) and gathers what every
// thread measured into a PipelineOutcome.
//
// spawn_warmup / finish_warmup: the "session-warmup" thread that answers the device's probes on
// the video channel from Accept until the frame loop starts.
//
// Threads: the side threads (feedback, control, pointer; unnamed) share the session's EndReasonCell;
// each checks it at least every 50 ms and all are joined before start_pipeline returns or throws.
// The control channel is read by the control thread only; the sender, the control channel's send
// and the clock are used from several threads, so `clock` must be safe to call from any thread.
// Faults: an exception out of the frame loop, or a side thread that cannot start, sets
// PipelineFailed "the pipeline panicked" (if nothing was set), joins the side threads and then
// leaves start_pipeline (a thread that cannot start as PipelineStartFault "failed to spawn
// thread"). A side thread's own exception leaves its part of the outcome empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/capture/display_keeper.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/end_reason.h"
#include "lumaro/host_core/frame_loop.h"
#include "lumaro/host_core/input_relay.h"
#include "lumaro/host_core/input_report.h"
#include "lumaro/host_core/orientation_request.h"
#include "lumaro/host_core/pipeline_report.h"
#include "lumaro/host_core/pipeline_settings.h"
#include "lumaro/host_core/pointer_report.h"
#include "lumaro/host_core/pointer_source.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/datagram_transport.h"
#include "lumaro/transport/frame_sender.h"

namespace lumaro::serve {

inline constexpr host_core::Duration SIDE_THREAD_SLICE = std::chrono::milliseconds(50);
inline constexpr std::string_view PIPELINE_PANICKED_TEXT = host_core::PIPELINE_PANICKED;
inline constexpr std::string_view SPAWN_FAILED_TEXT = "failed to spawn thread";

// Leaves start_pipeline when a side thread cannot be started.
class PipelineStartFault : public std::runtime_error {
 public:
  PipelineStartFault() : std::runtime_error(std::string(SPAWN_FAILED_TEXT)) {}
};

// ---- Warm-up ---------------------------------------------------------------------------------

struct WarmupResult {
  std::shared_ptr<transport::FrameSender> sender;  // none while still shared
  std::uint64_t probes_answered = 0;
};

class WarmupHandle {
 public:
  WarmupHandle() = default;
  WarmupHandle(WarmupHandle&&) = default;
  WarmupHandle& operator=(WarmupHandle&&) = delete;
  ~WarmupHandle();

 private:
  friend WarmupHandle spawn_warmup(std::shared_ptr<transport::DatagramTransport>, std::uint32_t, host_core::Instant);
  friend WarmupResult finish_warmup(WarmupHandle handle);

  std::shared_ptr<transport::FrameSender> sender_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> probes_;
  std::jthread thread_;
};

// Builds a sender with the default configuration on `video` and starts "session-warmup".
// `epoch` is the session's epoch from Accept, `origin` the host's time origin.
WarmupHandle spawn_warmup(std::shared_ptr<transport::DatagramTransport> video, std::uint32_t epoch,
                          host_core::Instant origin);
// Stops and joins the thread; the sender and the number of probes it answered.
WarmupResult finish_warmup(WarmupHandle handle);

// ---- Session ---------------------------------------------------------------------------------

// What the control thread found.
struct ControlFindings {
  host_core::InputReport input;
  protocol::Orientation orientation = protocol::Orientation::landscape;  // at the start
  bool follow_rotation = false;
  std::uint64_t device_reports = 0;
  std::optional<protocol::Orientation> last_reported;
  std::optional<protocol::Orientation> changed_to;
  bool operator==(const ControlFindings&) const = default;
};

struct PipelineOutcome {
  host_core::PipelineReport pipeline;
  host_core::EndReason end_reason;
  double duration_s = 0.0;
  transport::SenderReport sender;
  std::vector<transport::BitrateTimelineEntry> bitrate_timeline;
  ControlFindings control;
  host_core::PointerReport pointer;
  std::optional<std::string> keep_awake_error;
};

struct PipelineStart {
  transport::ControlTransport* control = nullptr;             // the session's control channel
  std::shared_ptr<transport::DatagramTransport> video;        // the session's video channel
  std::uint32_t epoch = 0;                                    // as sent in Accept
  std::uint16_t width = 0;                                    // the stream's size
  std::uint16_t height = 0;
  host_core::FrameSource* source = nullptr;
  host_core::FrameEncoder* encoder = nullptr;
  host_core::PointerSource* pointer = nullptr;                // none: no pointer thread
  bool device_draws_pointer = false;
  std::optional<host_core::InputRelay> input;                 // none: input messages are dropped
  std::shared_ptr<host_core::OrientationRequest> orientation; // none: the session never turns
  capture::DisplayKeeper* keeper = nullptr;                   // none: the displays are not kept on
  host_core::PipelineSettings settings;
  host_core::Instant origin{};                                // the media clock's origin
  const std::atomic<bool>* host_stop = nullptr;               // the host's stop flag
  host_core::MonotonicClock* clock = nullptr;                 // none: the system clock
  base::Logger log;
};

PipelineOutcome start_pipeline(PipelineStart start);

}  // namespace lumaro::serve
