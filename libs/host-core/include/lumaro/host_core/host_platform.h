// HostPlatform: the table through which the platform-neutral host runs sessions on a machine:
// how many devices may stream at once, preparing a display for an admitted device, running a
// session on it, and removing kept virtual monitors whose device did not come back.
//
// Ownership: the server owns the platform for one serving cycle and shares it by reference with
// every session thread of that cycle; the destructor releases everything the platform holds.
// Threads: max_sessions, prepare_display and run_session are called from session threads (the
// host thread in the single-session mode), several at once; release_kept_monitors from the host
// thread, and it must return at once when another thread holds the platform's lock. The core
// holds none of its own locks while it calls the platform.
// Contract: max_sessions is constant; a Refused outcome leaves nothing prepared; a prepared
// display is released when the session that carries it ends or is dropped; prepare_display
// gives up with a failure soon after the stop flag it was given is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumaro/host_core/client_connection.h"
#include "lumaro/host_core/orientation_request.h"
#include "lumaro/host_core/stream_choice.h"
#include "lumaro/protocol/control_message.h"

namespace lumaro::host_core {

// A shared stop request. Copies share one flag; setting and reading never block.
class StopFlag {
 public:
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void set() const { flag_->store(true, std::memory_order_release); }
  void store(bool value) const { flag_->store(value, std::memory_order_release); }
  bool is_set() const { return flag_->load(std::memory_order_acquire); }
  // The flag itself, for loops that poll an atomic; valid while this copy lives.
  const std::atomic<bool>& flag() const { return *flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// What a session asks of the platform, built from the device's Hello and its orientation.
struct DisplayRequest {
  std::uint32_t refresh_mhz = 0;
  std::uint16_t physical_size_present = 0;  // 0 or 1
  std::uint16_t physical_width_mm = 0;      // swapped with the height when the sides are swapped
  std::uint16_t physical_height_mm = 0;
  std::uint16_t stream_width = 0;   // landscape: the panel's longer side
  std::uint16_t stream_height = 0;
  bool operator==(const DisplayRequest&) const = default;
};

// The platform's record of a prepared display; the core reads only its size.
class PreparedDisplay {
 public:
  virtual ~PreparedDisplay() = default;
  virtual std::uint16_t width() const = 0;
  virtual std::uint16_t height() const = 0;
};

// The result of prepare_display: prepared, refused with a reason, or failed with a text.
struct PrepareOutcome {
  enum class Kind : std::uint8_t { Prepared, Refused, Failed };

  Kind kind = Kind::Failed;
  std::unique_ptr<PreparedDisplay> display;                         // Prepared
  protocol::RejectReason reason = protocol::RejectReason::Busy;     // Refused
  std::string failure;                                              // Failed

  static PrepareOutcome prepared(std::unique_ptr<PreparedDisplay> display);
  static PrepareOutcome refused(protocol::RejectReason reason);
  static PrepareOutcome failed(std::string text);
};

// What a session thread gets back.
struct SessionOutcome {
  enum class Kind : std::uint8_t {
    Ended,         // the session ran to its end
    SessionError,  // logged as "session: {}"
    HostError,     // fatal to the host: ends the serving cycle
  };

  Kind kind = Kind::Ended;
  std::string text;

  static SessionOutcome ended() { return {Kind::Ended, {}}; }
  static SessionOutcome session_error(std::string text) { return {Kind::SessionError, std::move(text)}; }
  static SessionOutcome host_error(std::string text) { return {Kind::HostError, std::move(text)}; }
  bool operator==(const SessionOutcome&) const = default;
};

// The orientation the orientation hooks chose for a device.
struct SessionOrientation {
  enum class Choice : std::uint8_t { Landscape, Portrait, ByDisplay };

  Choice choice = Choice::Landscape;
  bool follow_rotation = false;
  bool operator==(const SessionOrientation&) const = default;
};

// A device's stored video settings.
struct DeviceVideoSettings {
  CodecChoice codec;
  FrameRateChoice frame_rate;
  std::optional<protocol::DecoderSet> decoders;  // overrides what the Hello announces
  bool operator==(const DeviceVideoSettings&) const = default;
};

struct ClientSession;  // client_session.h

class HostPlatform {
 public:
  virtual ~HostPlatform() = default;

  // How many devices may stream at the same time; 0 counts as 1.
  virtual std::size_t max_sessions() const = 0;
  // May block until the monitor appears; gives up with a failure once `stop` is set.
  virtual PrepareOutcome prepare_display(const DisplayRequest& request, const SecuredClient& client,
                                         const StopFlag& stop) = 0;
  // Runs the session to its end on the calling thread.
  virtual SessionOutcome run_session(ClientSession& session) = 0;
  // Removes kept monitors whose device did not come back in time; never waits for a lock.
  virtual void release_kept_monitors() = 0;
};

// max_sessions with 0 counted as 1.
inline std::size_t session_limit(const HostPlatform& platform) {
  const std::size_t n = platform.max_sessions();
  return n == 0 ? 1 : n;
}

}  // namespace lumaro::host_core
