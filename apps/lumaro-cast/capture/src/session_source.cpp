/*
 * Passes a call on to the source held in source_: the desktop capture if there is one, else the
 * test pattern.
 */
#include "lumaro/capture/session_source.h"

namespace lumaro::capture {

CaptureOutcome SessionSource::acquire_frame(host_core::Duration timeout) {
  if (auto* desktop = std::get_if<DesktopCapture>(&source_)) return desktop->acquire_frame(timeout);
  return std::get<TestPatternSource>(source_).next_frame(timeout);
}

std::expected<CapturedFrame, host_core::PipelineError> SessionSource::current_frame() {
  if (auto* desktop = std::get_if<DesktopCapture>(&source_)) return desktop->first_desktop_frame();
  return std::get<TestPatternSource>(source_).first_frame();
}

// The test pattern has no duplication to lose, so for it this succeeds without doing anything.
std::expected<void, host_core::PipelineError> SessionSource::reopen() {
  if (auto* desktop = std::get_if<DesktopCapture>(&source_)) return desktop->reopen_duplication();
  return {};
}

}  // namespace lumaro::capture
