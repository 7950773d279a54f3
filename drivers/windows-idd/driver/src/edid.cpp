/*
 * Builds the EDID bytes for a virtual monitor and derives its container id from the key. The
 * requested mode is validated first, then a timing is chosen that the base block's descriptor can
 * hold. If that is not the requested timing, an extension block carries the requested one. The
 * block writers fill a zero-initialised buffer and skip bytes that should stay 0, and they write
 * checksums last because these cover everything before them.
 */
#include "lumaro/idd/edid.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <utility>

#include "lumaro/base/bytes.h"
#include "lumaro/idd/mode_list.h"
#include "lumaro/idd/timing.h"

namespace lumaro::idd {
namespace {

using Block = std::span<std::uint8_t, kEdidBlockSize>;

constexpr std::array<std::uint8_t, 8> kHeader{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::array<std::uint8_t, 10> kChromaticity{0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
// write_name copies this without a length check, so it must not exceed kNameChars; its 12
// characters leave room for the terminator.
constexpr std::string_view kDefaultName = "Lum. Display";
constexpr std::size_t kNameChars = 13;
constexpr std::uint32_t kFallbackRefreshMillihertz = 60000;

std::uint8_t low8(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

// The byte that, placed after `bytes`, makes them all sum to 0 modulo 256.
std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
  // A sum of 0x1234 has low byte 0x34, giving 256 - 52 = 204. The outer mask turns 256 into 0 when
  // the low byte is already 0.
  const unsigned sum = std::accumulate(bytes.begin(), bytes.end(), 0u);
  return static_cast<std::uint8_t>((256 - (sum & 0xFF)) & 0xFF);
}

// XORs the key's four little-endian words. For LMP1, 2560, 1600, 2 that is 0x31504D4C ^ 0xA00 ^
// 0x640 ^ 2 = 0x3150410E.
std::uint32_t serial_number(const std::array<std::uint8_t, kMonitorKeySize>& key) {
  std::uint32_t folded = 0;
  for (std::size_t word = 0; word < 4; ++word) {
    std::uint32_t v = 0;
    for (std::size_t i = 4; i-- > 0;) v = (v << 8) | key[word * 4 + i];
    folded ^= v;
  }
  return folded;
}

// Folds all 16 key bytes into six, each written as two hex digits, with a line feed after the
// twelfth. With key LMP1, 2560, 1600, 2 the first byte is 0x4C ^ 0 ^ 2 = 0x4E, written "4E".
void write_serial_text(std::uint8_t* at, const std::array<std::uint8_t, kMonitorKeySize>& key) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < 6; ++i) {
    std::uint8_t b = key[i] ^ key[i + 6];
    if (i < 4) b ^= key[i + 12];
    at[2 * i] = static_cast<std::uint8_t>(kHex[b >> 4]);
    at[2 * i + 1] = static_cast<std::uint8_t>(kHex[b & 15]);
  }
  at[12] = 0x0A;
}

void write_name(std::uint8_t* at, const Name& name) {
  std::size_t n = 0;
  for (char16_t unit : name) {
    if (unit == u'\0' || n == kNameChars) break;
    // Works per UTF-16 unit, so a character stored as a surrogate pair becomes two question marks.
    at[n++] = (unit >= 0x20 && unit <= 0x7E) ? static_cast<std::uint8_t>(unit) : std::uint8_t{'?'};
  }
  if (n == 0) {
    std::copy(kDefaultName.begin(), kDefaultName.end(), at);
    n = kDefaultName.size();
  }
  // A 13-character name fills the field and gets no terminator. "KIVO Tab" gets a line feed and
  // four spaces.
  if (n < kNameChars) {
    at[n++] = 0x0A;
    std::fill(at + n, at + kNameChars, std::uint8_t{0x20});
  }
}

bool has_physical_size(const MonitorSpec& s) { return s.width_mm != 0 && s.height_mm != 0; }

// Bytes 21-22: the size in whole centimetres, or else the aspect ratio.
void write_screen_size(Block block, const MonitorSpec& s) {
  if (has_physical_size(s)) {
    // Rounds to the nearest centimetre: 344 mm gives 34. The floor of 1 matters because a single 0
    // byte would make the pair read as an aspect ratio.
    auto cm = [](std::uint32_t mm) {
      return static_cast<std::uint8_t>(std::clamp<std::uint32_t>((mm + 5) / 10, 1, 255));
    };
    block[21] = cm(s.width_mm);
    block[22] = cm(s.height_mm);
    return;
  }
  const std::uint64_t w = s.width, h = s.height;
  const bool landscape = w >= h;
  const std::uint64_t big = landscape ? w : h, small = landscape ? h : w;
  if (small == 0) return;
  // Long side over short side in rounded hundredths: 2560 x 1600 gives 160, stored as 61.
  // Landscape uses byte 21 and portrait byte 22, with the other left 0. Ratios above 3.54 do not
  // fit the byte, so both stay 0.
  const std::uint64_t r = (big * 100 + small / 2) / small;
  if (r < 100 || r > 354) return;
  block[landscape ? 21 : 22] = static_cast<std::uint8_t>(r - 99);
}

// Values are cut to their field widths without a check, so the timing must be one that fits the
// descriptor, as choose_descriptor_timing arranges. An active width of 2560 (0xA00) with blanking
// 80 gives 0x00, 0x50 and a shared high byte of 0xA0.
void write_detailed_timing(std::span<std::uint8_t, 18> d, const Timing& t, const MonitorSpec& s) {
  const std::uint32_t ha = t.h_active, hb = t.h_blanking(), va = t.v_active, vb = t.v_blanking();
  const std::uint32_t hfp = t.h_front_porch, hs = t.h_sync, vfp = t.v_front_porch, vs = t.v_sync;
  base::store_le<std::uint16_t>(d.first<2>(), t.pixel_clock);
  d[2] = low8(ha);
  d[3] = low8(hb);
  d[4] = static_cast<std::uint8_t>(((ha >> 8) << 4) | (hb >> 8));
  d[5] = low8(va);
  d[6] = low8(vb);
  d[7] = static_cast<std::uint8_t>(((va >> 8) << 4) | (vb >> 8));
  d[8] = low8(hfp);
  d[9] = low8(hs);
  d[10] = static_cast<std::uint8_t>(((vfp & 15) << 4) | (vs & 15));
  d[11] = static_cast<std::uint8_t>(((hfp >> 8) << 6) | ((hs >> 8) << 4) | (((vfp >> 4) & 3) << 2) | ((vs >> 4) & 3));
  std::uint32_t wmm = 0, hmm = 0;
  if (has_physical_size(s)) {
    wmm = std::min<std::uint32_t>(s.width_mm, kMaxPhysicalMillimetres);
    hmm = std::min<std::uint32_t>(s.height_mm, kMaxPhysicalMillimetres);
  }
  d[12] = low8(wmm);
  d[13] = low8(hmm);
  d[14] = static_cast<std::uint8_t>(((wmm >> 8) << 4) | (hmm >> 8));
  d[17] = 0x1A;  // progressive, no stereo, digital separate sync, V- H+
}

// The timing of the base block's descriptor, and whether the requested mode needs the extension.
std::pair<Timing, bool> choose_descriptor_timing(const MonitorSpec& s) {
  const Timing requested = mode_timing(s.width, s.height, s.refresh_millihertz);
  if (fits_detailed_descriptor(requested)) return {requested, false};
  const ModeList modes = build_mode_list(s);
  const auto others = modes.view().subspan(1);
  // Keeping the requested refresh comes before keeping size: a smaller mode at that refresh wins
  // over a larger one at 60 Hz, which is tried only in the second loop. Entry 0 is skipped because
  // it is the requested mode, already found not to fit.
  for (const ModeEntry& m : others) {
    const Timing t = mode_timing(m.width, m.height, m.refresh_millihertz);
    if (fits_detailed_descriptor(t)) return {t, true};
  }
  for (const ModeEntry& m : others) {
    const Timing t = mode_timing(m.width, m.height, kFallbackRefreshMillihertz);
    if (fits_detailed_descriptor(t)) return {t, true};
  }
  return {kFallbackTiming, true};
}

void write_base_block(Block b, const MonitorSpec& s, const Timing& timing, bool extended) {
  const auto key = key_bytes(s.key);
  std::copy(kHeader.begin(), kHeader.end(), b.begin());
  // Three 5-bit letters with A as 1, high byte first: 22, 4 and 12 pack into 0x588C.
  b[8] = 0x58;  // "VDL"
  b[9] = 0x8C;
  base::store_le<std::uint16_t>(b.subspan<10, 2>(), 1);
  const std::uint32_t serial = serial_number(key);
  base::store_le<std::uint32_t>(b.subspan<12, 4>(), serial);
  b[16] = 0;
  // The year is stored as an offset from 1990: 0x24 is 36.
  b[17] = 0x24;  // 2026
  b[18] = 1;
  b[19] = 4;
  b[20] = 0xA5;  // digital, 8 bits per colour, DisplayPort
  write_screen_size(b, s);
  // Gamma is stored as hundredths minus 100, so 2.20 becomes 120.
  b[23] = 0x78;  // gamma 2.20
  b[24] = 0x06;  // sRGB; the preferred timing is the native mode
  std::copy(kChromaticity.begin(), kChromaticity.end(), &b[25]);
  std::fill(&b[38], &b[54], std::uint8_t{0x01});  // eight unused standard timings
  write_detailed_timing(b.subspan<54, 18>(), timing, s);
  b[75] = 0xFF;  // product serial text
  write_serial_text(&b[77], key);
  b[93] = 0xFC;  // product name
  write_name(&b[95], s.name);
  b[111] = 0x10;  // dummy descriptor
  b[126] = extended ? 1 : 0;
  // Has to follow the extension count in byte 126, which it covers.
  b[127] = checksum(b.first(127));
}

void write_displayid_block(Block b, const MonitorSpec& s) {
  // Recomputed from the request, since the base block's descriptor holds a different timing
  // whenever this block is written.
  const Timing t = mode_timing(s.width, s.height, s.refresh_millihertz);
  b[0] = 0x70;  // DisplayID extension
  b[1] = 0x13;  // version 1.3
  // The section's bytes 5 to 125; its checksum follows at 126.
  b[2] = 121;   // section bytes after the header, checksum excluded
  b[3] = 0x00;  // extension section
  b[4] = 0x00;
  b[5] = 0x03;  // Type I detailed timing block
  b[6] = 0x00;
  b[7] = 20;
  const auto d = b.subspan<8, 20>();
  // Timing fields here hold the value minus one, so blanking 80 is stored as 79. A pixel clock of
  // 0 would wrap, but build_edid has already refused a refresh of 0.
  const std::uint32_t clock = t.pixel_clock - 1;
  d[0] = low8(clock);
  d[1] = low8(clock >> 8);
  d[2] = low8(clock >> 16);
  d[3] = static_cast<std::uint8_t>(0x80 | aspect_code(s.width, s.height));  // preferred
  base::store_le<std::uint16_t>(d.subspan<4, 2>(), t.h_active - 1);
  base::store_le<std::uint16_t>(d.subspan<6, 2>(), t.h_blanking() - 1);
  base::store_le<std::uint16_t>(d.subspan<8, 2>(), (t.h_front_porch - 1) | 0x8000);  // H sync positive
  base::store_le<std::uint16_t>(d.subspan<10, 2>(), t.h_sync - 1);
  base::store_le<std::uint16_t>(d.subspan<12, 2>(), t.v_active - 1);
  base::store_le<std::uint16_t>(d.subspan<14, 2>(), t.v_blanking() - 1);
  base::store_le<std::uint16_t>(d.subspan<16, 2>(), t.v_front_porch - 1);  // V sync negative
  base::store_le<std::uint16_t>(d.subspan<18, 2>(), t.v_sync - 1);
  // The section checksum must come first because the block checksum covers it. It makes bytes 1 to
  // 126 sum to 0, so byte 127 only balances the leading 0x70 and is 0x90.
  b[126] = checksum(b.subspan(1, 125));
  b[127] = checksum(b.first(127));
}

}  // namespace

std::uint8_t aspect_code(std::uint32_t width, std::uint32_t height) {
  // Ratios are compared by cross-multiplying in 64 bits, so matches are exact and cannot overflow:
  // 10 * 2560 equals 16 * 1600, giving 5, while 1366 x 768 misses 16:9 and gives 8.
  const std::uint64_t w = width, h = height;
  if (w == h) return 0;
  if (4 * w == 5 * h) return 1;
  if (3 * w == 4 * h) return 2;
  if (9 * w == 15 * h) return 3;
  if (9 * w == 16 * h) return 4;
  if (10 * w == 16 * h) return 5;
  if (27 * w == 64 * h) return 6;
  if (135 * w == 256 * h) return 7;
  return 8;
}

std::optional<Edid> build_edid(const MonitorSpec& monitor) {
  if (!mode_valid(monitor.width, monitor.height, monitor.refresh_millihertz)) return std::nullopt;
  const auto [timing, extended] = choose_descriptor_timing(monitor);
  Edid edid;
  write_base_block(Block(edid.bytes.data(), kEdidBlockSize), monitor, timing, extended);
  edid.length = kEdidBlockSize;
  if (extended) {
    write_displayid_block(Block(edid.bytes.data() + kEdidBlockSize, kEdidBlockSize), monitor);
    edid.length = kEdidMaxSize;
  }
  return edid;
}

Guid container_id(const MonitorKey& key) {
  auto b = key_bytes(key);
  // data3 is read little-endian, so its top nibble, the version, lies in byte 7; the variant bits
  // lead byte 8. These six bits replace key bits: for 2560 x 1600, byte 7 goes from 0 to 0x80 and
  // byte 8 from 0x40 to 0x80.
  b[7] = static_cast<std::uint8_t>((b[7] & 0x0F) | 0x80);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  Guid g;
  const std::span<const std::uint8_t> view(b);
  g.data1 = base::load_le<std::uint32_t>(view.subspan<0, 4>());
  g.data2 = base::load_le<std::uint16_t>(view.subspan<4, 2>());
  g.data3 = base::load_le<std::uint16_t>(view.subspan<6, 2>());
  std::copy(b.begin() + 8, b.end(), g.data4.begin());
  return g;
}

}  // namespace lumaro::idd
