/*
 * Builds the three results of preparing a display, each setting the kind and only the field that
 * goes with it: the display, the reject reason or the failure text.
 */
#include "lumaro/host_core/host_platform.h"

namespace lumaro::host_core {

PrepareOutcome PrepareOutcome::prepared(std::unique_ptr<PreparedDisplay> display) {
  PrepareOutcome o;
  o.kind = Kind::Prepared;
  o.display = std::move(display);
  return o;
}

PrepareOutcome PrepareOutcome::refused(protocol::RejectReason reason) {
  PrepareOutcome o;
  o.kind = Kind::Refused;
  o.reason = reason;
  return o;
}

PrepareOutcome PrepareOutcome::failed(std::string text) {
  PrepareOutcome o;
  o.kind = Kind::Failed;
  o.failure = std::move(text);
  return o;
}

}  // namespace lumaro::host_core
