/*
 * Turns frames from the capture source into the host pipeline's frame type. Both entry points
 * fetch a captured frame, return the source's error unchanged if there is one, and otherwise
 * rewrap the frame with its timestamps copied beside the image.
 */
#include "lumaro/encode/session_frame_source.h"

namespace lumaro::encode {

host_core::SourceFrame SessionFrameSource::wrap(capture::CapturedFrame frame) {
  host_core::SourceFrame f;
  f.has_present_time = frame.has_present_time;
  f.present_us = frame.present_us;
  f.captured_us = frame.captured_us;
  // Moved last: the timestamps above must be read while the captured frame is still whole.
  f.image = std::move(frame);
  return f;
}

std::expected<std::optional<host_core::SourceFrame>, host_core::PipelineError> SessionFrameSource::acquire_frame(
    host_core::Duration max_wait) {
  auto outcome = source_->acquire_frame(max_wait);
  if (!outcome) return std::unexpected(outcome.error());
  // An empty optional is not an error: the source had no frame to give.
  if (!*outcome) return std::nullopt;
  return wrap(std::move(**outcome));
}

std::expected<host_core::SourceFrame, host_core::PipelineError> SessionFrameSource::current_frame() {
  auto frame = source_->current_frame();
  if (!frame) return std::unexpected(frame.error());
  return wrap(std::move(*frame));
}

}  // namespace lumaro::encode
