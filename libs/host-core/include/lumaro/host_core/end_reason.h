// EndReason: why a streaming session ended, as its report names it: one of the fixed end
// values, or a plain text.
//
// EndReasonCell: one per session, shared (std::shared_ptr) by the session thread and its side
// threads (feedback, control or input, pointer). Any of them may end the session; the first
// reason set wins and never changes afterwards. `is_set` is a lock-free read; `set_if_empty`
// and `get` take the cell's mutex.
//
// PipelinePanicGuard: held around the frame loop; when destroyed it sets the text reason "the
// pipeline panicked". After a normal end the cell is set already, so that reason is dropped;
// only an exception leaving the frame loop leaves it as the reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/base/mutex.h"
#include "lumaro/protocol/session_messages.h"

namespace lumaro::host_core {

struct EndReason {
  enum class Kind : std::uint8_t {
    Stopped,             // the host ended the session
    ClientGoodbye,       // the device said goodbye
    ControlLost,         // the control channel failed
    ClientTimeout,       // the device fell silent
    PipelineFailed,      // the frame loop failed; `failure` holds the text
    OrientationChanged,  // the device turned to the other orientation
    Text,                // a plain text in `failure`
  };

  Kind kind = Kind::Stopped;
  std::string failure;  // PipelineFailed and Text only

  static EndReason stopped() { return {Kind::Stopped, {}}; }
  static EndReason client_goodbye() { return {Kind::ClientGoodbye, {}}; }
  static EndReason control_lost() { return {Kind::ControlLost, {}}; }
  static EndReason client_timeout() { return {Kind::ClientTimeout, {}}; }
  static EndReason pipeline_failed(std::string text) { return {Kind::PipelineFailed, std::move(text)}; }
  static EndReason orientation_changed() { return {Kind::OrientationChanged, {}}; }
  static EndReason text_reason(std::string text) { return {Kind::Text, std::move(text)}; }

  // "stopped", "client_goodbye", "control_lost", "client_timeout", "pipeline_failed",
  // "orientation_changed", or the text of a Text reason.
  std::string_view name() const;
  // The name, or the failure's text for PipelineFailed.
  std::string text() const;

  bool operator==(const EndReason&) const = default;
};

// The Goodbye the host sends at an end: none when the device said Goodbye first or the control
// channel was lost; HostFailed for a failed pipeline, DeviceTimedOut for a silent device, Ended
// otherwise.
std::optional<protocol::GoodbyeReason> goodbye_reason(const EndReason& reason);

class EndReasonCell {
 public:
  // Stores `reason` when none is stored yet; true when this call stored it.
  bool set_if_empty(EndReason reason);
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // The first reason, or nothing while the session runs.
  std::optional<EndReason> get() const;

 private:
  mutable base::Mutex mutex_;
  std::optional<EndReason> reason_ GUARDED_BY(mutex_);
  std::atomic<bool> set_{false};
};

inline constexpr std::string_view PIPELINE_PANICKED = "the pipeline panicked";

class PipelinePanicGuard {
 public:
  explicit PipelinePanicGuard(std::shared_ptr<EndReasonCell> cell) : cell_(std::move(cell)) {}
  ~PipelinePanicGuard();
  PipelinePanicGuard(const PipelinePanicGuard&) = delete;
  PipelinePanicGuard& operator=(const PipelinePanicGuard&) = delete;

 private:
  std::shared_ptr<EndReasonCell> cell_;
};

// The guard for one run of the frame loop: `auto guard = pipeline_panic_error(cell);`.
inline PipelinePanicGuard pipeline_panic_error(std::shared_ptr<EndReasonCell> cell) {
  return PipelinePanicGuard(std::move(cell));
}

}  // namespace lumaro::host_core
