// FakeHostPlatform: a HostPlatform without graphics, for tests.
// It leases each device a monitor from a FakeMonitorPool through a DisplayLease (so reuse and
// expiry behave as with real virtual monitors), answers the Hello with send_accept, and streams
// generated frames of a few kilobytes at the session's frame rate through a FrameSender (the first
// and the requested ones keyframes) until the session ends: the device's Goodbye, a lost control
// channel, no feedback within the feedback time-out, an orientation change, or the session's stop
// flag.
//
// Threads: every method may be called from any thread. The platform lock guards the lease and
// is never held while a session waits or streams; release_kept_monitors only tries it. Each
// running session has a feedback and a control thread of its own, joined before run_session
// returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/base/mutex.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/display_lease.h"
#include "lumaro/host_core/end_reason.h"
#include "lumaro/host_core/fake_monitor_pool.h"
#include "lumaro/host_core/host_platform.h"
#include "lumaro/host_core/send_accept.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/frame_sender.h"

namespace lumaro::host_core {

struct FakeHostPlatformConfig {
  std::size_t max_sessions = 1;
  std::vector<protocol::VideoCodec> codecs{protocol::VideoCodec::h264, protocol::VideoCodec::hevc};
  std::uint16_t max_width = 3840;
  std::uint16_t max_height = 2160;
  std::uint32_t max_frame_rate_mhz = 60000;
  bool pointer_updates = false;
  std::size_t frame_bytes = 3000;  // each generated frame
  std::chrono::nanoseconds feedback_timeout = std::chrono::seconds(3);
  transport::SenderConfig sender{};
  std::optional<Duration> keep_time = std::chrono::seconds(10);  // kept monitors
  MonitorBackend backend = MonitorBackend::OwnDriver;
  std::optional<std::uint64_t> monitor_limit;
  std::optional<protocol::RejectReason> refuse;  // refuse every display with this reason
  std::optional<std::string> host_error;         // every session ends at once with this host error
};

// What one finished session did.
struct FakeSessionRecord {
  std::string device_name;
  DeviceKey device{};
  EndReason reason;
  protocol::Accept accept;
  std::uint64_t frames_sent = 0;
  std::uint64_t keyframes_sent = 0;
  bool monitor_reused = false;
  std::uint32_t monitor_id = 0;
};

class FakeHostPlatform final : public HostPlatform {
 public:
  explicit FakeHostPlatform(FakeHostPlatformConfig config, base::LineSink log = {}, MonotonicClock& clock = system_clock());
  ~FakeHostPlatform() override;

  std::size_t max_sessions() const override { return config_.max_sessions; }
  PrepareOutcome prepare_display(const DisplayRequest& request, const SecuredClient& client,
                                 const StopFlag& stop) override;
  SessionOutcome run_session(ClientSession& session) override;
  void release_kept_monitors() override;

  // While held, prepare_display waits for its monitor (watching its stop flag).
  void hold_monitors(bool hold);
  // How many prepare_display calls wait for their monitor now.
  std::size_t waiting_for_monitor() const;

  std::size_t running_sessions() const;
  std::vector<FakeSessionRecord> finished_sessions() const;
  // Waits up to `timeout` until `n` sessions run / have finished.
  bool wait_for_running(std::size_t n, std::chrono::nanoseconds timeout) const;
  bool wait_for_finished(std::size_t n, std::chrono::nanoseconds timeout) const;

  const FakeMonitorPool& pool() const { return pool_; }
  // Monitors the lease keeps (in use or released).
  std::size_t kept_monitors() const;
  const FakeHostPlatformConfig& config() const { return config_; }

 private:
  const FakeHostPlatformConfig config_;
  const base::Logger log_;
  MonotonicClock& clock_;

  FakeMonitorPool pool_;
  mutable base::Mutex platform_mutex_;  // the platform lock
  DisplayLease lease_ GUARDED_BY(platform_mutex_);

  mutable base::Mutex state_mutex_;
  mutable std::condition_variable state_changed_;
  bool hold_monitors_ GUARDED_BY(state_mutex_) = false;
  std::size_t waiting_ GUARDED_BY(state_mutex_) = 0;
  std::size_t running_ GUARDED_BY(state_mutex_) = 0;
  std::vector<FakeSessionRecord> finished_ GUARDED_BY(state_mutex_);
};

}  // namespace lumaro::host_core
