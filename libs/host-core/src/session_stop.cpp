/*
 * Records why a session ended and raises the flag that tells its threads to stop.
 */
#include "lumaro/host_core/session_stop.h"

namespace lumaro::host_core {

// For Kind::Text the view points into detail, so it must not outlive this StopReason.
std::string_view StopReason::name() const {
  switch (kind) {
    case Kind::Stopped: return "stopped";
    case Kind::ClientGoodbye: return "client_goodbye";
    case Kind::ControlLost: return "control_lost";
    case Kind::ClientTimeout: return "client_timeout";
    case Kind::PipelineFailed: return "pipeline_failed";
    case Kind::OrientationChanged: return "orientation_changed";
    case Kind::Text: return detail;
  }
  return "stopped";
}

std::string StopReason::text() const {
  if (kind == Kind::PipelineFailed) return detail;
  return std::string(name());
}

// The first reason wins; later calls only set the flag again. The reason is stored before the
// release store, so a thread that sees the flag with acquire also finds the reason.
void SessionStop::stop(StopReason reason) {
  {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = std::move(reason);
  }
  stopped_.store(true, std::memory_order_release);
}

std::optional<StopReason> SessionStop::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

// A null stop_ makes the destructor do nothing.
PipelinePanicGuard::~PipelinePanicGuard() {
  if (stop_) stop_->stop(StopReason::text_reason(std::string(PIPELINE_PANICKED)));
}

}  // namespace lumaro::host_core
