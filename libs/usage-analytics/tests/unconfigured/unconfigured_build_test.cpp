// The usage events compiled with an empty LUMARO_USAGE_TOKEN: such a build carries no project and
// its programs record and send nothing.
#include <gtest/gtest.h>

#include "lumaro/usage_analytics/usage_event.h"

namespace lumaro::usage_analytics {
namespace {

TEST(UnconfiguredBuild, AnEmptyTokenSettingGivesNoConfiguration) {
  EXPECT_FALSE(embedded_usage_config().has_value());
  EXPECT_NE(embedded_usage_config_text().find("\"token\": null"), std::string_view::npos)
      << embedded_usage_config_text();
  EXPECT_NE(embedded_usage_config_text().find("\"region\": \"eu\""), std::string_view::npos);
}

}  // namespace
}  // namespace lumaro::usage_analytics
