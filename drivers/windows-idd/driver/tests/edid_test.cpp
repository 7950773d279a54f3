/*
 * Checks the EDID bytes built for a monitor spec, along with the timing, aspect code and container
 * id that go with them. Two tests compare whole blocks with written-out bytes, and others read
 * single fields at their EDID offsets. A 128-byte EDID is expected when the requested mode fits
 * the base block's descriptor. Otherwise a second block describes the requested mode and the
 * descriptor holds a smaller one. A grid of sizes and rates checks that these rules hold together.
 */
#include "lumaro/idd/edid.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "lumaro/idd/mode_list.h"
#include "lumaro/idd/timing.h"

namespace lumaro::idd {
namespace {

// Builds a spec whose key repeats the size, with key number 0, so two panels of different size
// also differ in key. The name is copied without a length check and must fit the spec's array.
MonitorSpec panel(std::uint32_t w, std::uint32_t h, std::uint32_t r, std::uint16_t wmm = 0, std::uint16_t hmm = 0,
                 std::u16string_view name = u"") {
  MonitorSpec s{w, h, r, MonitorKey{{'L', 'M', 'P', '1'}, w, h, 0}, {}, wmm, hmm};
  std::copy(name.begin(), name.end(), s.name.begin());
  return s;
}

// The sum modulo 256, which is zero over a block whose checksum byte is right.
unsigned sum(std::span<const std::uint8_t> bytes) { return std::accumulate(bytes.begin(), bytes.end(), 0u) & 0xFF; }

// Reads little-endian, the byte order of EDID's multi-byte fields.
std::uint32_t le16(const Edid& e, std::size_t at) { return e.bytes[at] | (e.bytes[at + 1] << 8); }
std::uint32_t le24(const Edid& e, std::size_t at) { return le16(e, at) | (e.bytes[at + 2] << 16); }

std::string text_at(const Edid& e, std::size_t at, std::size_t n) {
  return std::string(e.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     e.bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

TEST(EdidTest, TypicalPanelByteForByte) {
  const std::vector<std::uint8_t> expected = {
      0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x58, 0x8C, 0x01, 0x00, 0xF4, 0x4E, 0x50, 0x31,  //
      0x00, 0x24, 0x01, 0x04, 0xA5, 0x4F, 0x00, 0x78, 0x06, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26,  //
      0x0F, 0x50, 0x54, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  //
      0x01, 0x01, 0x01, 0x01, 0x01, 0x01,                                                              //
      0x14, 0x34, 0x80, 0x50, 0x70, 0x38, 0x1F, 0x40, 0x08, 0x20, 0x18, 0x04, 0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x1A,                                                                                      //
      0x00, 0x00, 0x00, 0xFF, 0x00, '4', 'C', '4', 'D', '6', '8', '3', '5', '8', '0', '0', '7', 0x0A,  //
      0x00, 0x00, 0x00, 0xFC, 0x00, 'L', 'u', 'm', '.', ' ', 'D', 'i', 's', 'p', 'l', 'a', 'y', 0x0A,  //
      0x00, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                             //
      0x00, 0xFD};
  ASSERT_EQ(expected.size(), kEdidBlockSize);
  const auto edid = build_edid(panel(1920, 1080, 60000));
  ASSERT_TRUE(edid);
  ASSERT_EQ(edid->length, kEdidBlockSize);
  EXPECT_EQ(std::vector<std::uint8_t>(edid->view().begin(), edid->view().end()), expected);
  // The array is larger than a one-block EDID, and the unused tail has to stay zero.
  for (std::size_t i = kEdidBlockSize; i < kEdidMaxSize; ++i) ASSERT_EQ(edid->bytes[i], 0) << i;
}

// The base block's descriptor and the extension switch, for typical and boundary panels.
struct PanelCase {
  const char* label;
  MonitorSpec panel;
  std::size_t length;
  // What the descriptor at byte 54 should hold, which is a smaller mode than the panel's when the
  // length is 256. The clock is in units of 10 kHz.
  std::uint32_t dtd_clock, dtd_width, dtd_height;
  // Bytes 21 and 22 hold the size in centimetres, or an aspect ratio when one of them is zero. For
  // 16:9 the ratio is 178 hundredths, stored less 99 as 79 in byte 21. Portrait uses byte 22: 2400
  // / 1080 gives 222 and so 123. A ratio of 3.84 would need 285, too much for a byte, and both are
  // zero.
  std::uint8_t size_21, size_22;
};

TEST(EdidTest, DescriptorChoiceAndExtensionSwitch) {
  // The two refresh cases sit on either side of the 16-bit clock limit: 3920 * 2237 pixels at
  // 74735 mHz round to 65535, and at 74736 mHz to 65536. The 4096 case fails on width alone, as
  // its clock of 55674 would fit. For 7680x2000 at 240 Hz even the 3840x1000 entry is too fast, so
  // that entry is expected at 60 Hz.
  const PanelCase cases[] = {
      {"1080p60", panel(1920, 1080, 60000), 128, 13332, 1920, 1080, 79, 0},
      {"2160p60", panel(3840, 2160, 60000), 128, 52261, 3840, 2160, 79, 0},
      {"2160p last fitting refresh", panel(3840, 2160, 74735), 128, 65535, 3840, 2160, 79, 0},
      {"2160p first refresh past 65535", panel(3840, 2160, 74736), 256, 45718, 3200, 1800, 79, 0},
      {"2160p120 takes 1440p120", panel(3840, 2160, 120000), 256, 48059, 2560, 1440, 79, 0},
      {"4320p60 takes 2160p60", panel(7680, 4320, 60000), 256, 52261, 3840, 2160, 79, 0},
      {"width 4094 fits", panel(4094, 2160, 60000), 128, 55648, 4094, 2160, 91, 0},
      {"width 4096 does not", panel(4096, 2160, 60000), 256, 31507, 3072, 1620, 91, 0},
      {"nothing fits at its refresh: 60 Hz entry", panel(7680, 2000, 240000), 256, 24202, 3840, 1000, 0, 0},
      {"nothing in the list: 640x480", panel(7680, 480, 60000), 256, 2138, 640, 480, 0, 0},
      {"portrait", panel(1080, 2400, 60000), 128, 17184, 1080, 2400, 0, 123},
      {"physical size", panel(2560, 1600, 60000, 600, 340), 128, 26073, 2560, 1600, 60, 34},
      {"tiny physical size", panel(1920, 1080, 60000, 3, 3), 128, 13332, 1920, 1080, 1, 1},
      {"huge physical size", panel(1920, 1080, 60000, 4095, 4095), 128, 13332, 1920, 1080, 255, 255},
      {"square", panel(1600, 1600, 60000), 128, 16592, 1600, 1600, 1, 0},
  };
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto edid = build_edid(c.panel);
    ASSERT_TRUE(edid);
    EXPECT_EQ(edid->length, c.length);
    // Byte 126 counts the extension blocks that follow.
    EXPECT_EQ(edid->bytes[126], c.length == 256 ? 1 : 0);
    EXPECT_EQ(sum(std::span(edid->bytes).first(128)), 0u);
    EXPECT_EQ(le16(*edid, 54), c.dtd_clock);
    // The low eight bits and the high four sit in separate bytes: 3840 is 0xF00, stored as 0x00
    // and a high nibble of 0xF.
    EXPECT_EQ(edid->bytes[56] | ((edid->bytes[58] >> 4) << 8), c.dtd_width);
    EXPECT_EQ(edid->bytes[59] | ((edid->bytes[61] >> 4) << 8), c.dtd_height);
    EXPECT_EQ(edid->bytes[21], c.size_21);
    EXPECT_EQ(edid->bytes[22], c.size_22);
    if (c.length == 256) {
      EXPECT_EQ(sum(std::span(edid->bytes).subspan(128)), 0u);
      // The DisplayID section inside the extension has its own checksum in byte 254. It must be
      // right as well as the whole block's, which ends in byte 255.
      EXPECT_EQ(sum(std::span(edid->bytes).subspan(129, 126)), 0u);
      // The extension describes the requested mode itself.
      EXPECT_EQ(le16(*edid, 140) + 1, c.panel.width);
      EXPECT_EQ(le16(*edid, 148) + 1, c.panel.height);
      EXPECT_EQ(le24(*edid, 136) + 1,
                mode_timing(c.panel.width, c.panel.height, c.panel.refresh_millihertz).pixel_clock);
    }
  }
}

// Over a grid of valid requests: checksums hold, the descriptor always fits, and the extension
// appears exactly when the requested mode's own timing does not fit.
TEST(EdidTest, InvariantsOverValidRequests) {
  // The steps land exactly on both ends: 640 + 20 * 352 is 7680 and 480 + 12 * 320 is 4320. All
  // sizes are even, as a valid request needs.
  for (std::uint32_t w = 640; w <= 7680; w += 352) {
    for (std::uint32_t h = 480; h <= 4320; h += 320) {
      for (std::uint32_t r : {24000u, 59940u, 74736u, 144000u, 240000u}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << "@" << r);
        const auto edid = build_edid(panel(w, h, r));
        ASSERT_TRUE(edid);
        ASSERT_EQ(sum(std::span(edid->bytes).first(128)), 0u);
        const Timing own = mode_timing(w, h, r);
        const bool fits = fits_detailed_descriptor(own);
        ASSERT_EQ(edid->length, fits ? 128u : 256u);
        ASSERT_EQ(edid->bytes[126], fits ? 0 : 1);
        const std::uint32_t clock = le16(*edid, 54);
        // A zero clock would make readers take the 18 bytes for a display descriptor, such as a
        // name, instead of a timing.
        ASSERT_GE(clock, 1u);
        if (fits) {
          ASSERT_EQ(clock, own.pixel_clock);
        } else {
          ASSERT_EQ(sum(std::span(edid->bytes).subspan(128)), 0u);
          ASSERT_EQ(sum(std::span(edid->bytes).subspan(129, 126)), 0u);
          ASSERT_EQ(le24(*edid, 136) + 1, own.pixel_clock);
        }
        const ModeList modes = build_mode_list(panel(w, h, r));
        ASSERT_GE(modes.count, 1u);
        ASSERT_LE(modes.count, kMaxModes);
        ASSERT_EQ(modes.entries[0], (ModeEntry{w, h, r}));
        for (const ModeEntry& m : modes.view().subspan(1)) {
          // Strictly fewer pixels than the request also means the requested size is never listed
          // twice.
          ASSERT_LT(m.width * std::uint64_t{m.height}, std::uint64_t{w} * h);
          ASSERT_GE(std::min(m.width, m.height), 480u);
        }
      }
    }
  }
}

TEST(EdidTest, ImageSizeInDescriptor) {
  const auto with = build_edid(panel(2560, 1600, 60000, 600, 340));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->bytes[66], 600 & 0xFF);
  EXPECT_EQ(with->bytes[67], 340 & 0xFF);
  // Byte 68 holds the high four bits of both sides in millimetres: 600 is 0x258 and 340 is 0x154,
  // which gives 0x21.
  EXPECT_EQ(with->bytes[68], 0x21);
  // 4095 is the largest value twelve bits can hold, so all three bytes are full.
  const auto max = build_edid(panel(1920, 1080, 60000, 4095, 4095));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->bytes[66], 0xFF);
  EXPECT_EQ(max->bytes[67], 0xFF);
  EXPECT_EQ(max->bytes[68], 0xFF);
  // Only one side given counts as no physical size.
  const auto half = build_edid(panel(1920, 1080, 60000, 0, 300));
  ASSERT_TRUE(half);
  // Byte 21 falls back to the 16:9 aspect code, and the 300 mm height is not written to the
  // descriptor either.
  EXPECT_EQ(half->bytes[21], 79);
  EXPECT_EQ(half->bytes[67], 0);
}

TEST(EdidTest, DisplayIdBlockByteForByte) {
  const auto edid = build_edid(panel(3840, 2160, 120000));
  ASSERT_TRUE(edid);
  ASSERT_EQ(edid->length, 256u);
  // After the section and data block headers, the timing starts at byte 136. The clock 0x019B0B is
  // 105227, one less than the 105228 computed for this mode. The vertical blanking 0x4C is 76, one
  // less than 63 + 14.
  const std::vector<std::uint8_t> head = {0x70, 0x13, 0x79, 0x00, 0x00, 0x03, 0x00, 0x14,
                                          0x0B, 0x9B, 0x01, 0x84, 0xFF, 0x0E, 0x4F, 0x00, 0x07, 0x80,
                                          0x1F, 0x00, 0x6F, 0x08, 0x4C, 0x00, 0x3E, 0x00, 0x07, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(edid->bytes.begin() + 128, edid->bytes.begin() + 156), head);
  // The section is padded with zeros up to its checksum at byte 254.
  for (std::size_t i = 156; i < 254; ++i) ASSERT_EQ(edid->bytes[i], 0) << i;
  EXPECT_EQ(sum(std::span(edid->bytes).subspan(129, 126)), 0u);
  EXPECT_EQ(sum(std::span(edid->bytes).subspan(128, 128)), 0u);
}

TEST(EdidTest, RefusesModesOutsideTheRequestRules) {
  // Each entry breaks a limit by the smallest step, or has an odd side, except the last, which is
  // all zero.
  const MonitorSpec bad[] = {panel(638, 480, 60000),   panel(641, 480, 60000),   panel(7682, 4320, 60000),
                             panel(1920, 478, 60000),  panel(1920, 1081, 60000), panel(1920, 4322, 60000),
                             panel(1920, 1080, 23999), panel(1920, 1080, 240001), panel(0, 0, 0)};
  for (const MonitorSpec& s : bad) {
    EXPECT_FALSE(build_edid(s)) << s.width << "x" << s.height << "@" << s.refresh_millihertz;
  }
  // The limits themselves are allowed, and so is a tall panel of 960x4320.
  EXPECT_TRUE(build_edid(panel(640, 480, 24000)));
  EXPECT_TRUE(build_edid(panel(7680, 4320, 240000)));
  EXPECT_TRUE(build_edid(panel(480 * 2, 4320, 24000)));
}

TEST(EdidTest, NameDescriptor) {
  struct Case {
    std::u16string name;
    std::string bytes;  // bytes 95 to 107
  };
  // Thirteen bytes are available. A shorter name ends with a newline and is padded with spaces,
  // while a name of 13 or more characters fills them without a newline. Characters outside
  // printable ASCII become question marks, one for each UTF-16 unit, so the emoji gives two.
  const Case cases[] = {
      {u"", "Lum. Display\n"},
      {u"KIVO Tab", "KIVO Tab\n    "},
      {u"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLM"},
      {u"ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},
      {u"ABCDEFGHIJKL", "ABCDEFGHIJKL\n"},
      {u"\u00E9", "?\n           "},
      {u"a\x1F\x7F~ z", "a??~ z\n      "},
      {u"\U0001F600", "??\n          "},
  };
  for (const Case& c : cases) {
    const auto edid = build_edid(panel(1920, 1080, 60000, 0, 0, c.name));
    ASSERT_TRUE(edid);
    // The explicit length keeps the zero bytes, where a plain C string would stop at the first
    // one.
    EXPECT_EQ(text_at(*edid, 90, 5), std::string("\0\0\0\xFC\0", 5));
    EXPECT_EQ(text_at(*edid, 95, 13), c.bytes);
    EXPECT_EQ(sum(edid->view()), 0u);
  }
}

TEST(EdidTest, SerialFoldedFromKey) {
  const auto edid = build_edid(panel(1920, 1080, 60000));
  ASSERT_TRUE(edid);
  // The value equals the XOR of the key's four little-endian words: 0x31504D4C, 0x780, 0x438 and
  // 0.
  EXPECT_EQ(le16(*edid, 12) | (le16(*edid, 14) << 16), 0x31504EF4u);
  // The text equals the key bytes XORed in groups of six and written as hex. The third byte is
  // 0x50 ^ 0x38, or 0x68.
  EXPECT_EQ(text_at(*edid, 77, 13), "4C4D68358007\n");
}

TEST(EdidTest, KeyNumberChangesOnlySerialAndChecksum) {
  // One panel needs the extension and the other does not, so the test also shows that the second
  // block does not depend on the key number.
  for (const MonitorSpec& base : {panel(1920, 1080, 60000), panel(7680, 4320, 60000)}) {
    MonitorSpec other = base;
    other.key.number = 2;
    const auto a = build_edid(base), b = build_edid(other);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->length, b->length);
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < a->length; ++i) {
      if (a->bytes[i] != b->bytes[i]) differ.push_back(i);
    }
    ASSERT_FALSE(differ.empty());
    // The allowed places are the binary serial, the twelve digits of the text serial and the base
    // block's checksum.
    for (std::size_t i : differ) EXPECT_TRUE((i >= 12 && i <= 15) || (i >= 77 && i <= 88) || i == 127) << i;
    EXPECT_EQ(build_edid(other), b);  // the same request gives the same bytes
  }
}

TEST(EdidTest, AspectCodes) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t code;
  };
  // Code 8 stands for a ratio without a code of its own. Portrait sizes get it too, even
  // 1080x1920, since they are not turned before matching.
  const Case cases[] = {{1600, 1600, 0}, {1280, 1024, 1}, {1024, 768, 2}, {1280, 768, 3},  {1920, 1080, 4},
                        {2560, 1600, 5}, {2560, 1080, 6}, {4096, 2160, 7}, {1080, 2400, 8}, {1080, 1920, 8},
                        {3000, 2000, 8}};
  for (const Case& c : cases) EXPECT_EQ(aspect_code(c.w, c.h), c.code) << c.w << "x" << c.h;
  const auto edid = build_edid(panel(4096, 2160, 60000));
  ASSERT_TRUE(edid);
  // The low bits carry aspect code 7, and the top bit is set as well.
  EXPECT_EQ(edid->bytes[139], 0x87);
}

TEST(EdidTest, ContainerIdIsVersion8GuidOfKey) {
  const MonitorKey key{{'L', 'M', 'P', '1'}, 1920, 1080, 0};
  const Guid g = container_id(key);
  EXPECT_EQ(g.data1, 0x31504D4Cu);
  EXPECT_EQ(g.data2, 0x0780);
  EXPECT_EQ(g.data3, 0x8000);  // version nibble 8 over the key's 0x00
  // The two top bits of the first byte are replaced by the GUID variant bits 10, which turns the
  // key's 0x38 into 0xB8.
  EXPECT_EQ(g.data4, (std::array<std::uint8_t, 8>{0xB8, 0x04, 0, 0, 0, 0, 0, 0}));
  // With all key bits set, the results show which bits are overwritten: 0xFFFF becomes 0x8FFF and
  // 0xFF becomes 0xBF.
  const MonitorKey high{{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  const Guid h = container_id(high);
  EXPECT_EQ(h.data3, 0x8FFF);
  EXPECT_EQ(h.data4[0], 0xBF);
  EXPECT_EQ(container_id(key), g);
  EXPECT_NE(container_id(MonitorKey{{'L', 'M', 'P', '1'}, 1920, 1080, 2}), g);
}

TEST(TimingTest, ReducedBlanking) {
  struct Case {
    std::uint32_t w, h, r;
    std::uint32_t front_porch, clock;
    bool fits;
  };
  // A clock of 0 in the table means that the clock is not compared. At 24 Hz, 480 lines need just
  // 6 blanking lines, so the front porch stays at its minimum of 1. At 3000 Hz the whole frame is
  // shorter than the minimum blanking time, which also gives 1.
  const Case cases[] = {
      {1920, 1080, 60000, 17, 13332, true},   {3840, 2160, 60000, 48, 52261, true},
      {3840, 2160, 120000, 63, 105228, false}, {2560, 1440, 120000, 63, 48059, true},
      {4096, 2160, 60000, 48, 55674, false},   {640, 480, 24000, 1, 0, true},
      {1920, 1080, 3000000, 1, 0, false},      {1920, 1080, 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.r);
    const Timing t = mode_timing(c.w, c.h, c.r);
    EXPECT_EQ(t.v_front_porch, c.front_porch);
    if (c.clock != 0) {
      EXPECT_EQ(t.pixel_clock, c.clock);
    }
    EXPECT_EQ(t.h_blanking(), 80u);
    EXPECT_EQ(t.v_blanking(), c.front_porch + 14);
    EXPECT_EQ(fits_detailed_descriptor(t), c.fits);
  }
  // A refresh rate of 0 gives a zero clock and no division by zero. Zero marks a skipped check in
  // the table, so this is tested here.
  EXPECT_EQ(mode_timing(1920, 1080, 0).pixel_clock, 0u);
  EXPECT_TRUE(fits_detailed_descriptor(kFallbackTiming));
}

}  // namespace
}  // namespace lumaro::idd
