/*
 * Checks which modes build_mode_list offers, and in what order, by comparing plain width and
 * height pairs with a table of panels. The refresh rate is checked apart from the sizes, since all
 * entries share the requested one.
 */
#include "lumaro/idd/mode_list.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace lumaro::idd {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

std::vector<Size> sizes(const ModeList& list) {
  std::vector<Size> out;
  for (const ModeEntry& e : list.view()) out.emplace_back(e.width, e.height);
  return out;
}

MonitorSpec panel(std::uint32_t w, std::uint32_t h, std::uint32_t r = 60000) {
  return MonitorSpec{w, h, r, MonitorKey{{'L', 'M', 'P', '1'}, w, h, 0}, {}, 0, 0};
}

TEST(ModeListTest, Table) {
  struct Case {
    const char* label;
    MonitorSpec panel;
    std::vector<Size> expected;
  };
  // The 1920x1280 case mixes both sources: the table gives 1440x960, the fraction 3/4 gives it
  // again and is dropped, and 2/3 and 1/2 add the last two. For 7680x480 each fraction takes the
  // short side below 480, so the request stands alone. A zero side returns before the ratios are
  // compared.
  const Case cases[] = {
      {"1080p", panel(1920, 1080), {{1920, 1080}, {1600, 900}, {1280, 720}}},
      {"4320p",
       panel(7680, 4320),
       {{7680, 4320}, {5120, 2880}, {3840, 2160}, {3200, 1800}, {2560, 1440}, {1920, 1080}, {1600, 900}, {1280, 720}}},
      {"16:10 from the table only",
       panel(2560, 1600),
       {{2560, 1600}, {1920, 1200}, {1680, 1050}, {1440, 900}, {1280, 800}}},
      {"4:3 down to 640x480",
       panel(2048, 1536),
       {{2048, 1536}, {1600, 1200}, {1400, 1050}, {1280, 960}, {1024, 768}, {800, 600}, {640, 480}}},
      {"portrait turns table sizes", panel(1080, 1920), {{1080, 1920}, {900, 1600}, {720, 1280}}},
      {"portrait by fractions", panel(1080, 2400), {{1080, 2400}, {810, 1800}, {720, 1600}, {540, 1200}}},
      {"fractions rounded down to even", panel(1280, 1024), {{1280, 1024}, {960, 768}, {852, 682}, {640, 512}}},
      {"a fraction below 480 is dropped", panel(1280, 800), {{1280, 800}, {960, 600}, {852, 532}}},
      {"square", panel(1600, 1600), {{1600, 1600}, {1200, 1200}, {1066, 1066}, {800, 800}}},
      {"a fraction equal to a table size is not repeated",
       panel(1920, 1280),
       {{1920, 1280}, {1440, 960}, {1280, 852}, {960, 640}}},
      {"smallest panel", panel(640, 480), {{640, 480}}},
      {"nothing smaller", panel(7680, 480), {{7680, 480}}},
      {"a zero side", panel(0, 1080), {{0, 1080}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ModeList list = build_mode_list(c.panel);
    EXPECT_EQ(sizes(list), c.expected);
    for (const ModeEntry& e : list.view()) EXPECT_EQ(e.refresh_millihertz, c.panel.refresh_millihertz);
  }
}

TEST(ModeListTest, CarriesRequestedRefreshAndIsDeterministic) {
  const ModeList a = build_mode_list(panel(3840, 2160, 144000));
  // The requested size and the five smaller 16:9 sizes of the table, from 3200x1800 to 1280x720.
  EXPECT_EQ(a.count, 6u);
  for (const ModeEntry& e : a.view()) EXPECT_EQ(e.refresh_millihertz, 144000u);
  EXPECT_EQ(build_mode_list(panel(3840, 2160, 144000)), a);
}

}  // namespace
}  // namespace lumaro::idd
