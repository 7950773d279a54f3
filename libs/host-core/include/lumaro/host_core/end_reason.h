// EndReason: why a streaming session ended, as its report names it. EndReasonCell: one per
// session, shared (std::shared_ptr) by the session thread and its side threads; the first
// reason set wins and never changes afterwards. `is_set` is a lock-free read; `set_if_empty`
// and `get` take the cell's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::host_core {

struct EndReason {
  enum class Kind : std::uint8_t {
    Stopped,             // the host ended the session
    ClientGoodbye,       // the device said goodbye
    ControlLost,         // the control channel failed
    ClientTimeout,       // the device fell silent
    PipelineFailed,      // the frame loop failed; `failure` holds the text
    OrientationChanged,  // the device turned to the other orientation
  };

  Kind kind = Kind::Stopped;
  std::string failure;  // PipelineFailed only

  static EndReason stopped() { return {Kind::Stopped, {}}; }
  static EndReason client_goodbye() { return {Kind::ClientGoodbye, {}}; }
  static EndReason control_lost() { return {Kind::ControlLost, {}}; }
  static EndReason client_timeout() { return {Kind::ClientTimeout, {}}; }
  static EndReason pipeline_failed(std::string text) { return {Kind::PipelineFailed, std::move(text)}; }
  static EndReason orientation_changed() { return {Kind::OrientationChanged, {}}; }

  // "stopped", "client_goodbye", "control_lost", "client_timeout", "pipeline_failed",
  // "orientation_changed".
  std::string_view name() const;
  // The name, or the failure's text for PipelineFailed.
  std::string text() const;

  bool operator==(const EndReason&) const = default;
};

class EndReasonCell {
 public:
  // Stores `reason` when none is stored yet; true when this call stored it.
  bool set_if_empty(EndReason reason);
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  std::optional<EndReason> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<EndReason> reason_;  // guarded by mutex_
  std::atomic<bool> set_{false};
};

}  // namespace lumaro::host_core
