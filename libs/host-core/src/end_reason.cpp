/*
 * Holds why a session ended and translates it into a name, a text and a goodbye for the device.
 * EndReasonCell keeps the first reason set, so later ones cannot hide it, and PipelinePanicGuard
 * fills the cell on destruction if it still has one.
 */
#include "lumaro/host_core/end_reason.h"

#include "lumaro/base/mutex.h"

namespace lumaro::host_core {

std::string_view EndReason::name() const {
  switch (kind) {
    case Kind::Stopped: return "stopped";
    case Kind::ClientGoodbye: return "client_goodbye";
    case Kind::ControlLost: return "control_lost";
    case Kind::ClientTimeout: return "client_timeout";
    case Kind::PipelineFailed: return "pipeline_failed";
    case Kind::OrientationChanged: return "orientation_changed";
    // A view into this object's own string, so it must not outlive the reason.
    case Kind::Text: return failure;
  }
  return "stopped";
}

std::string EndReason::text() const {
  if (kind == Kind::PipelineFailed) return failure;
  return std::string(name());
}

std::optional<protocol::GoodbyeReason> goodbye_reason(const EndReason& reason) {
  switch (reason.kind) {
    case EndReason::Kind::ClientGoodbye:
    // No goodbye is given for these two kinds.
    case EndReason::Kind::ControlLost: return std::nullopt;
    case EndReason::Kind::PipelineFailed: return protocol::GoodbyeReason::HostFailed;
    case EndReason::Kind::ClientTimeout: return protocol::GoodbyeReason::DeviceTimedOut;
    default: return protocol::GoodbyeReason::Ended;
  }
}

bool EndReasonCell::set_if_empty(EndReason reason) {
  base::MutexLock lock(mutex_);
  if (reason_) return false;
  reason_ = std::move(reason);
  // Stored after the reason is written, so an acquiring reader that sees the flag also finds the
  // reason set.
  set_.store(true, std::memory_order_release);
  return true;
}

std::optional<EndReason> EndReasonCell::get() const {
  base::MutexLock lock(mutex_);
  return reason_;
}

PipelinePanicGuard::~PipelinePanicGuard() {
  if (cell_) cell_->set_if_empty(EndReason::text_reason(std::string(PIPELINE_PANICKED)));
}

}  // namespace lumaro::host_core
