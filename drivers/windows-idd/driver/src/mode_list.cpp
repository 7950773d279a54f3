/*
 * Builds the modes offered for a monitor: the requested one first, then smaller ones of the same
 * shape at the same refresh rate. Table sizes with exactly the same aspect ratio come first, and
 * fractions of the panel fill in when the table gives too few. Sizes are worked out as long and
 * short sides, and Builder turns them for portrait panels, drops repeats and sorts the result.
 */
#include "lumaro/idd/mode_list.h"

#include <algorithm>
#include <array>

namespace lumaro::idd {
namespace {

struct Fraction {
  std::uint64_t n, d;
};
constexpr std::array<Fraction, 3> kScales{{{3, 4}, {2, 3}, {1, 2}}};

class Builder {
 public:
  Builder(std::uint32_t refresh, bool portrait) : refresh_(refresh), portrait_(portrait) {}

  // Checks neither capacity nor duplicates, so callers test full() before adding beyond the first
  // entry.
  void add_exact(std::uint32_t width, std::uint32_t height) {
    list_.entries[list_.count++] = {width, height, refresh_};
  }
  // A landscape (long, short) pair, turned for a portrait request; duplicates are dropped.
  void add_oriented(std::uint32_t long_side, std::uint32_t short_side) {
    const std::uint32_t w = portrait_ ? short_side : long_side;
    const std::uint32_t h = portrait_ ? long_side : short_side;
    for (const ModeEntry& e : list_.view()) {
      if (e.width == w && e.height == h) return;
    }
    add_exact(w, h);
  }
  bool full() const { return list_.count >= kMaxModes; }
  std::size_t count() const { return list_.count; }

  // Needs at least one entry, since the sort range starts at the second.
  ModeList finish() {
    // Entry 0 stays first; the rest largest first, the wider of equal pixel counts first.
    std::stable_sort(list_.entries.begin() + 1, list_.entries.begin() + static_cast<std::ptrdiff_t>(list_.count),
                     [](const ModeEntry& a, const ModeEntry& b) {
                       const std::uint64_t pa = std::uint64_t{a.width} * a.height;
                       const std::uint64_t pb = std::uint64_t{b.width} * b.height;
                       if (pa != pb) return pa > pb;
                       return a.width > b.width;
                     });
    return list_;
  }

 private:
  ModeList list_;
  std::uint32_t refresh_;
  bool portrait_;
};

}  // namespace

ModeList build_mode_list(const MonitorSpec& monitor) {
  const std::uint32_t w = monitor.width, h = monitor.height;
  const std::uint64_t long_side = std::max(w, h), short_side = std::min(w, h);
  Builder list(monitor.refresh_millihertz, h > w);
  list.add_exact(w, h);
  if (w == 0 || h == 0) return list.finish();

  for (const ModeSize& size : kStandardSizes) {
    const std::uint64_t tw = size.width, th = size.height;
    // Cross-multiplying compares ratios without rounding: 1280x720 matches 1920x1080 because 1280
    // * 1080 equals 720 * 1920.
    if (tw * short_side != th * long_side || list.full()) continue;
    if (tw < long_side && th < short_side && tw >= kMinWidth && th >= kMinHeight) {
      list.add_oriented(size.width, size.height);
    }
  }
  // The count includes the requested mode, so fractions are tried when the table gave fewer than
  // two sizes.
  if (list.count() < 3) {
    for (const Fraction& f : kScales) {
      // Clearing the lowest bit rounds down to even: two thirds of 1280 is 853, which becomes 852.
      const std::uint64_t a = (long_side * f.n / f.d) & ~std::uint64_t{1};
      const std::uint64_t b = (short_side * f.n / f.d) & ~std::uint64_t{1};
      if (!list.full() && a < long_side && b < short_side && a >= kMinWidth && b >= kMinHeight) {
        list.add_oriented(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
      }
    }
  }
  return list.finish();
}

}  // namespace lumaro::idd
