// SessionFrameSource: the session's capture source (desktop duplication or test pattern) as the
// frame loop's FrameSource. Each picture travels as its CapturedFrame inside the SourceFrame,
// which the SessionEncoder reads back. Borrows the source; used by the session thread alone.
#pragma once

#include "lumaro/capture/session_source.h"
#include "lumaro/host_core/frame_loop.h"

namespace lumaro::encode {

class SessionFrameSource final : public host_core::FrameSource {
 public:
  explicit SessionFrameSource(capture::SessionSource& source) : source_(&source) {}

  std::expected<std::optional<host_core::SourceFrame>, host_core::PipelineError> acquire_frame(
      host_core::Duration max_wait) override;
  std::expected<host_core::SourceFrame, host_core::PipelineError> current_frame() override;
  std::expected<void, host_core::PipelineError> reopen() override { return source_->reopen(); }
  bool is_test_pattern() const override { return source_->is_test_pattern(); }

  // The frame-loop form of a captured frame.
  static host_core::SourceFrame wrap(capture::CapturedFrame frame);

 private:
  capture::SessionSource* source_;
};

}  // namespace lumaro::encode
