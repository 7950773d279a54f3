// The seams between the host server and the app engine that starts it: the engine commands the
// server reports with, the engine's stop-and-wake waiter, the orientation and device-settings
// hooks, the event sink and the session observer. The command-line host, which has no engine,
// passes no sink, no event sink and no observer; the server then runs sessions itself.
//
// Threads: every hook may be called from any host thread (host, session, contend); the
// implementations keep their own locks and must return quickly, except observe_session, which
// runs the session on the calling thread. EngineWaiter may be stopped or woken from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumaro/base/mutex.h"
#include "lumaro/host_core/client_connection.h"
#include "lumaro/host_core/host_platform.h"
#include "lumaro/host_core/orientation_request.h"
#include "lumaro/protocol/session_messages.h"

namespace lumaro::host_core {

enum class ProblemKind : std::uint8_t { portInUse, setupFailed };

namespace engine_command {

// Command 20: the listeners opened.
struct HostListening {
  static constexpr std::uint8_t NUMBER = 20;
  std::uint16_t network_on = 0;    // 0 or 1
  std::uint16_t network_port = 0;
  std::uint16_t stream_port = 0;   // non-zero only when the stream listener is on IPv4 0.0.0.0
  bool operator==(const HostListening&) const = default;
};

struct Ready {
  bool mirror_fallback = false;
  std::optional<std::string> reason;  // why virtual displays are unavailable
  bool operator==(const Ready&) const = default;
};

struct Failed {
  ProblemKind problem = ProblemKind::setupFailed;
  std::string text;
  bool operator==(const Failed&) const = default;
};

// Command 21.
struct HostState {
  static constexpr std::uint8_t NUMBER = 21;
  std::variant<Ready, Failed> state;
  bool operator==(const HostState&) const = default;
};

// Command 22: the platform's session limit, after each successful platform start.
struct SessionLimit {
  static constexpr std::uint8_t NUMBER = 22;
  std::uint64_t limit = 0;
  bool operator==(const SessionLimit&) const = default;
};

// Command 17: the codecs the platform offers, best first.
struct OfferedCodecs {
  static constexpr std::uint8_t NUMBER = 17;
  std::vector<protocol::VideoCodec> codecs;
  bool operator==(const OfferedCodecs&) const = default;
};

// Command 36: one log line.
struct LogText {
  static constexpr std::uint8_t NUMBER = 36;
  std::string line;
  bool operator==(const LogText&) const = default;
};

}  // namespace engine_command

using EngineCommand = std::variant<engine_command::HostListening, engine_command::HostState,
                                   engine_command::SessionLimit, engine_command::OfferedCodecs,
                                   engine_command::LogText>;

// The command's number on the engine's channel.
std::uint8_t engine_command_number(const EngineCommand& command);

// The sending end of the engine's command channel; an empty one drops every command.
using EngineCommandSink = std::function<void(EngineCommand)>;

// The engine's stop-and-wake waiter: waits out a retry delay unless woken, and answers Stop as
// soon as the stop flag is set. Shared by the host thread (which waits) and the engine (which
// stops and wakes it).
class EngineWaiter {
 public:
  enum class Wake : std::uint8_t { Retry, Stop };

  explicit EngineWaiter(std::chrono::nanoseconds delay = std::chrono::seconds(10)) : delay_(delay) {}

  // Sleeps in slices of at most 50 ms until the delay passes or the wake flag is set (the flag
  // is cleared when used): Retry. Stop as soon as the stop flag is set.
  Wake wait_until_woken();
  // Clears the wake flag before a new wait.
  void clear_wake();

  void wake();
  void stop();
  bool is_stopped() const { return stopped_.load(std::memory_order_acquire); }
  // The stop flag itself, for threads that only read it.
  const std::atomic<bool>& stop_flag() const { return stopped_; }
  // Sleeps up to `duration`, ending early on stop; true when stopped.
  bool sleep_unless_stopped(std::chrono::nanoseconds duration);

  std::chrono::nanoseconds delay() const { return delay_; }

 private:
  const std::chrono::nanoseconds delay_;
  mutable base::Mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopped_{false};  // written under mutex_
  bool woken_ GUARDED_BY(mutex_) = false;
};

// The orientation hooks, in slot order.
class OrientationHooks {
 public:
  virtual ~OrientationHooks() = default;
  // The orientation for a device (always by display while the host mirrors).
  virtual SessionOrientation orientation_for(const SecuredClient& client) = 0;
  // Kept for the table's layout; the core never calls it.
  virtual void reserved() {}
  // Registers a session's shared orientation state so that the engine can turn it later.
  virtual void register_session(const SecuredClient& client, std::shared_ptr<OrientationRequest> request) = 0;
  // The device of a session that follows its rotation turned to `reported`: the orientation the
  // session restarts in, or none to stream on as it is. Called on the session's thread, while the
  // hooks' owner (the server) lives. By default the reported orientation.
  virtual std::optional<protocol::Orientation> device_rotated(const transport::PublicKey& device,
                                                              protocol::Orientation reported) {
    (void)device;
    return reported;
  }
  // Whether the host mirrors a monitor; a pending orientation question is dropped when it does.
  virtual void set_mirroring(bool mirroring) = 0;
};

// Hooks with one fixed answer; registered sessions are kept (weakly) for inspection.
class FixedOrientationHooks final : public OrientationHooks {
 public:
  explicit FixedOrientationHooks(SessionOrientation orientation = {}) : orientation_(orientation) {}

  SessionOrientation orientation_for(const SecuredClient& client) override;
  void register_session(const SecuredClient& client, std::shared_ptr<OrientationRequest> request) override;
  void set_mirroring(bool mirroring) override;

  bool mirroring() const;
  // The orientation state of the device's last registered session, while it lives.
  std::shared_ptr<OrientationRequest> session_of(const DeviceKey& device) const;

 private:
  const SessionOrientation orientation_;
  mutable base::Mutex mutex_;
  bool mirroring_ GUARDED_BY(mutex_) = false;
  std::vector<std::pair<DeviceKey, std::weak_ptr<OrientationRequest>>> sessions_ GUARDED_BY(mutex_);
};

// The device-settings hooks: a device's stored video settings, or none.
class DeviceSettingsHooks {
 public:
  virtual ~DeviceSettingsHooks() = default;
  virtual std::optional<DeviceVideoSettings> settings_for(const SecuredClient& client) = 0;
};

// Reports each prepare_display outcome to the engine, with the device's panel as its Hello
// described it (the request's sides follow the session's orientation).
class EngineEventSink {
 public:
  virtual ~EngineEventSink() = default;
  virtual void post(const DisplayRequest& request, const protocol::DisplayDescription& panel,
                    const SecuredClient& client, const PrepareOutcome& outcome) = 0;
};

// Runs a session for the engine: calls HostPlatform::run_session and reports its events.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual SessionOutcome observe_session(HostPlatform& platform, ClientSession& session) = 0;
};

}  // namespace lumaro::host_core
