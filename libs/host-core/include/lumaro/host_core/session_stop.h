// SessionStop: the stop signal of one session, shared (std::shared_ptr) by the session thread,
// the feedback, input and pointer threads. Any of them may stop the session; the first reason
// wins and later ones are dropped. `is_stopped` is a lock-free read; `stop` takes the lock.
//
// PipelinePanicGuard: held around the frame loop; when destroyed it stops the session with
// "the pipeline panicked". After a normal end the session is already stopped, so that reason
// is dropped; only an exception leaving the frame loop leaves it as the reason.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::host_core {

// Why a session ended: one of the fixed end values of the session report, or a text.
struct StopReason {
  enum class Kind : std::uint8_t {
    Stopped,             // "stopped"
    ClientGoodbye,       // "client_goodbye"
    ControlLost,         // "control_lost"
    ClientTimeout,       // "client_timeout"
    PipelineFailed,      // "pipeline_failed", carrying the failure's text in `detail`
    OrientationChanged,  // "orientation_changed"
    Text,                // a plain text in `detail`
  };

  Kind kind = Kind::Stopped;
  std::string detail;

  static StopReason stopped() { return {Kind::Stopped, {}}; }
  static StopReason client_goodbye() { return {Kind::ClientGoodbye, {}}; }
  static StopReason control_lost() { return {Kind::ControlLost, {}}; }
  static StopReason client_timeout() { return {Kind::ClientTimeout, {}}; }
  static StopReason pipeline_failed(std::string failure) { return {Kind::PipelineFailed, std::move(failure)}; }
  static StopReason orientation_changed() { return {Kind::OrientationChanged, {}}; }
  static StopReason text_reason(std::string text) { return {Kind::Text, std::move(text)}; }

  // The fixed end value ("stopped", ..., "pipeline_failed"), or the text of a Text reason.
  std::string_view name() const;
  // The fixed end value, the failure's text for PipelineFailed, or the text of a Text reason.
  std::string text() const;

  bool operator==(const StopReason&) const = default;
};

class SessionStop {
 public:
  // Keeps `reason` unless a reason is kept already, and sets the stopped flag.
  void stop(StopReason reason);
  bool is_stopped() const { return stopped_.load(std::memory_order_acquire); }
  // The first reason, or nothing while the session runs.
  std::optional<StopReason> reason() const;

 private:
  mutable std::mutex mutex_;
  std::optional<StopReason> reason_;
  std::atomic<bool> stopped_{false};
};

class PipelinePanicGuard {
 public:
  explicit PipelinePanicGuard(std::shared_ptr<SessionStop> stop) : stop_(std::move(stop)) {}
  ~PipelinePanicGuard();
  PipelinePanicGuard(const PipelinePanicGuard&) = delete;
  PipelinePanicGuard& operator=(const PipelinePanicGuard&) = delete;

 private:
  std::shared_ptr<SessionStop> stop_;
};

inline constexpr std::string_view PIPELINE_PANICKED = "the pipeline panicked";

// The guard for one run of the frame loop: `auto guard = pipeline_panic_error(stop);`.
inline PipelinePanicGuard pipeline_panic_error(std::shared_ptr<SessionStop> stop) {
  return PipelinePanicGuard(std::move(stop));
}

}  // namespace lumaro::host_core
