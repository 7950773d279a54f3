/*
 * Pins the exact message of each pipeline error, whether read through the free function, the
 * member or fmt.
 */
#include "lumaro/host_core/pipeline_error.h"

#include <gtest/gtest.h>

namespace lumaro::host_core {
namespace {

TEST(PipelineError, Texts) {
  EXPECT_EQ(pipeline_error_text(PipelineError::capture_lost()), "capture was lost");
  EXPECT_EQ(PipelineError::capture("the test pattern is too wide").text(),
            "capture failed: the test pattern is too wide");
  EXPECT_EQ(PipelineError::encoder("ProcessInput failed").text(), "encoder failed: ProcessInput failed");
  const auto closed = transport::TransportError::closed();
  // The expected text is built from the transport error itself, so rewording that error does not
  // break this test.
  EXPECT_EQ(PipelineError::send(closed).text(), "send failed: " + closed.text());
  EXPECT_EQ(fmt::format("{}", PipelineError::capture_lost()), "capture was lost");
}

}  // namespace
}  // namespace lumaro::host_core
