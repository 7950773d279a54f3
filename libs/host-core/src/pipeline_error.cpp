/*
 * Renders a pipeline failure as one readable line, taking the detail from message or, for send
 * failures, from the transport error.
 */
#include "lumaro/host_core/pipeline_error.h"

#include <fmt/format.h>

namespace lumaro::host_core {

std::string PipelineError::text() const {
  switch (kind) {
    case Kind::CaptureLost: return "capture was lost";
    case Kind::Capture: return fmt::format("capture failed: {}", message);
    case Kind::Encoder: return fmt::format("encoder failed: {}", message);
    case Kind::Send: return fmt::format("send failed: {}", transport.text());
  }
  // Reached when kind matches no case above.
  return "capture was lost";
}

}  // namespace lumaro::host_core
