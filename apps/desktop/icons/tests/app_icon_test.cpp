// The app icon compiled into the program and the default window icon made from it.
#include "lumaro/desktop/app_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace lumaro::desktop {
namespace {

// Pixels lie row by row, four bytes each with alpha last: in a 16-wide image, (8, 8) is byte (8 *
// 16 + 8) * 4 + 3 = 547. Widening y first keeps the product in size_t. The caller must stay inside
// the image, as nothing checks x or y.
std::uint8_t alpha_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return image.pixels[(std::size_t{y} * image.width + x) * 4 + 3];
}

TEST(AppIconTest, EverySizeIsCompiledInAndDecodes) {
  std::vector<int> sizes;
  for (const AppIconImage& image : app_icon_images()) {
    sizes.push_back(image.size);
    // A set of one image leaves the loader no other size to fall back on, so a failure belongs to
    // this very entry.
    auto icon = load_app_icon(std::span(&image, 1), image.size, image.size);
    ASSERT_TRUE(icon) << image.size << ": " << icon.error();
    EXPECT_EQ(icon->width, static_cast<std::uint32_t>(image.size));
    EXPECT_EQ(icon->pixels.size(), std::size_t(image.size) * image.size * 4);
    // A rounded tile: clear corners, an opaque middle.
    EXPECT_EQ(alpha_at(*icon, 0, 0), 0) << image.size;
    EXPECT_EQ(alpha_at(*icon, icon->width / 2, icon->height / 2), 255) << image.size;
  }
  // The comparison includes the order, so the table must stay ascending and without duplicates.
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 96, 128, 256}));
}

TEST(AppIconTest, TheTraysPngIsTheEmbeddedFileOfTheSizeOrTheNextLarger) {
  // 48 matches exactly, 50 moves up to 64, and 300 is beyond the largest image and gets 256.
  for (const auto& [size, image_size] : {std::pair{48, 48}, std::pair{50, 64}, std::pair{300, 256}}) {
    const auto png = app_icon_png(size);
    const auto image = std::ranges::find(app_icon_images(), image_size, &AppIconImage::size);
    ASSERT_NE(image, app_icon_images().end());
    // Equal addresses, not just equal bytes: the result must be a view of the embedded data, not a
    // copy.
    EXPECT_EQ(png.data(), image->png.data()) << size;
    EXPECT_EQ(png.size(), image->png.size()) << size;
  }
}

TEST(AppIconTest, TheDefaultWindowIconHasTheLargeIconSize) {
  struct Case {
    int width, height;
    std::uint32_t expected_width, expected_height;
  };
  // Zero and negative sizes become 32, each side on its own, so -1 by 30 gives 32 by 30. 300
  // exceeds the largest image, yet the icon still has the size asked for.
  for (const Case c : {Case{48, 48, 48, 48}, Case{0, 0, 32, 32}, Case{-1, 30, 32, 30}, Case{300, 300, 300, 300}}) {
    std::vector<std::string> lines;
    auto icon = load_default_window_icon(app_icon_images(), c.width, c.height,
                                         [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(icon) << c.width;
    EXPECT_EQ(icon->width, c.expected_width);
    EXPECT_EQ(icon->height, c.expected_height);
    EXPECT_TRUE(lines.empty());
  }
}

TEST(AppIconTest, AnIconThatDoesNotLoadIsLoggedAndLeftUnset) {
  // Begins like a PNG signature and then departs from it, so decoding must fail.
  const std::uint8_t broken[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
  const AppIconImage images[] = {{32, broken}};
  // The empty set takes the same path as the broken image: no icon and exactly one log line.
  for (std::span<const AppIconImage> set : {std::span<const AppIconImage>(images), std::span<const AppIconImage>()}) {
    std::vector<std::string> lines;
    EXPECT_FALSE(load_default_window_icon(set, 32, 32, [&](std::string_view line) { lines.emplace_back(line); }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("failed to load the default window icon from the application icon resource: "))
        << lines[0];
    // The line must be longer than the warning text alone, so it has to carry something more, such
    // as the reason.
    EXPECT_GT(lines[0].size(), ICON_LOAD_WARNING.size());
  }
}

}  // namespace
}  // namespace lumaro::desktop
