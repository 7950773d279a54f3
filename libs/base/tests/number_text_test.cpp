#include "lumaro/base/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace lumaro::base {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(NumberTextTest, WholeDecimalTextsOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5},           {"-0.25", -0.25},   {"+2", 2.0},          {"1e3", 1000.0},   {"2.5E-1", 0.25},
      {".5", 0.5},            {"5.", 5.0},        {"inf", INF},         {"-Infinity", -INF}, {"1e999", INF},
      {"-1e999", -INF},       {"1e-999", 0.0},    {"0.000e999999", 0.0}, {"", std::nullopt}, {"+", std::nullopt},
      {"+-1", std::nullopt},  {"1,5", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
      {"1.5Hz", std::nullopt}, {"e5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_double(c.text), c.want) << c.text;
  }
  EXPECT_TRUE(std::isnan(*parse_double("nan")));
  EXPECT_TRUE(std::signbit(*parse_double("-1e-999")));
  EXPECT_EQ(parse_float("59.94"), 59.94f);
  EXPECT_EQ(parse_float("1e40"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_float("1e-50"), 0.0f);
}

}  // namespace
}  // namespace lumaro::base
