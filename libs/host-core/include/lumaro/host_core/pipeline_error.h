// PipelineError: why a session's frame loop ended in failure. A plain value whose text() is the
// one printed form.
#pragma once

#include <cstdint>
#include <string>

#include "lumaro/base/error.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::host_core {

struct PipelineError {
  enum class Kind : std::uint8_t {
    CaptureLost,  // the picture became unavailable and reopening did not bring it back
    Capture,      // `message`
    Encoder,      // `message`
    Send,         // `transport`
  };

  Kind kind = Kind::CaptureLost;
  std::string message;
  transport::TransportError transport{};

  static PipelineError capture_lost() { return {Kind::CaptureLost, {}, {}}; }
  static PipelineError capture(std::string text) { return {Kind::Capture, std::move(text), {}}; }
  static PipelineError encoder(std::string text) { return {Kind::Encoder, std::move(text), {}}; }
  static PipelineError send(transport::TransportError e) { return {Kind::Send, {}, std::move(e)}; }

  std::string text() const;
  bool operator==(const PipelineError&) const = default;
};

// The printed form: "capture was lost", "capture failed: {}", "encoder failed: {}",
// "send failed: {}".
inline std::string pipeline_error_text(const PipelineError& e) { return e.text(); }

}  // namespace lumaro::host_core
