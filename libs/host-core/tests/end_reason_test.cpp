/*
 * Checks that a session keeps exactly one end reason, whoever reports first, and that each reason
 * has the right name and text. The guard tests use the same cell: a guard that is destroyed during
 * an exception fills it, while a reason already stored stays.
 */
#include "lumaro/host_core/end_reason.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumaro::host_core {
namespace {

TEST(EndReasonCell, TheFirstReasonWins) {
  EndReasonCell cell;
  EXPECT_FALSE(cell.is_set());
  EXPECT_EQ(cell.get(), std::nullopt);
  // The result tells whether this call stored its reason, so a caller can learn that it lost.
  EXPECT_TRUE(cell.set_if_empty(EndReason::client_goodbye()));
  EXPECT_FALSE(cell.set_if_empty(EndReason::pipeline_failed("later")));
  EXPECT_FALSE(cell.set_if_empty(EndReason::text_reason("later")));
  EXPECT_TRUE(cell.is_set());
  EXPECT_EQ(cell.get(), EndReason::client_goodbye());
}

TEST(EndReason, NamesAndTexts) {
  struct Case {
    EndReason reason;
    std::string_view name;
    std::string_view text;
  };
  // A pipeline failure keeps a fixed name and puts the detail in its text; a text reason uses its
  // own words for both.
  const Case cases[] = {
      {EndReason::stopped(), "stopped", "stopped"},
      {EndReason::client_goodbye(), "client_goodbye", "client_goodbye"},
      {EndReason::control_lost(), "control_lost", "control_lost"},
      {EndReason::client_timeout(), "client_timeout", "client_timeout"},
      {EndReason::pipeline_failed("capture was lost"), "pipeline_failed", "capture was lost"},
      {EndReason::pipeline_failed("encoder failed: x"), "pipeline_failed", "encoder failed: x"},
      {EndReason::orientation_changed(), "orientation_changed", "orientation_changed"},
      {EndReason::text_reason("socket error: x"), "socket error: x", "socket error: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.name(), c.name);
    EXPECT_EQ(c.reason.text(), c.text);
  }
}

TEST(EndReasonCell, OneReasonAmongRacingThreads) {
  auto cell = std::make_shared<EndReasonCell>();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([cell, i] { cell->set_if_empty(EndReason::text_reason(std::to_string(i))); });
  }
  // Destroying a std::jthread joins it, so every thread has tried to set the cell before it is
  // read. Which number won is left open, and only the kind is checked.
  threads.clear();
  ASSERT_TRUE(cell->get());
  EXPECT_EQ(cell->get()->kind, EndReason::Kind::Text);
}

TEST(PipelinePanicGuard, KeepsTheNormalReason) {
  auto cell = std::make_shared<EndReasonCell>();
  {
    PipelinePanicGuard guard(cell);
    cell->set_if_empty(EndReason::stopped());
  }
  EXPECT_EQ(cell->get(), EndReason::stopped());
}

TEST(PipelinePanicGuard, NamesAnAbnormalEnd) {
  auto cell = std::make_shared<EndReasonCell>();
  try {
    // The guard must be a named local: unwinding destroys it before the handler is entered, so the
    // cell is already set after the try block.
    auto guard = pipeline_panic_error(cell);
    throw std::runtime_error("frame loop broke");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(cell->is_set());
  EXPECT_EQ(cell->get()->text(), "the pipeline panicked");
}

}  // namespace
}  // namespace lumaro::host_core
