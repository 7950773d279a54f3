// SessionSource: where a session's pictures come from, the desktop duplication of a monitor or
// the test pattern. The frame loop uses it through three operations that dispatch on the kind.
// Owned and used by the frame-loop thread.
#pragma once

#include <expected>
#include <variant>

#include "lumaro/capture/captured_frame.h"
#include "lumaro/capture/desktop_capture.h"
#include "lumaro/capture/test_pattern_source.h"

namespace lumaro::capture {

class SessionSource {
 public:
  explicit SessionSource(DesktopCapture desktop) : source_(std::move(desktop)) {}
  explicit SessionSource(TestPatternSource pattern) : source_(std::move(pattern)) {}

  // A new picture within `timeout`, none, or a failure (CaptureLost: call reopen).
  CaptureOutcome acquire_frame(host_core::Duration timeout);
  // A picture at once: the last one, or a black one before the first capture.
  std::expected<CapturedFrame, host_core::PipelineError> current_frame();
  // Opens the duplication again; the test pattern has nothing to reopen.
  std::expected<void, host_core::PipelineError> reopen();
  bool is_test_pattern() const { return std::holds_alternative<TestPatternSource>(source_); }

  DesktopCapture* desktop() { return std::get_if<DesktopCapture>(&source_); }
  TestPatternSource* test_pattern() { return std::get_if<TestPatternSource>(&source_); }

 private:
  std::variant<DesktopCapture, TestPatternSource> source_;
};

}  // namespace lumaro::capture
