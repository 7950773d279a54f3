/*
 * Turns embedded PNG images into an RGBA icon of a requested size with gdk-pixbuf. Loading picks
 * the best source image, decodes it, adds an alpha channel if there is none, scales if the size
 * differs and copies the rows into a tightly packed buffer. Errors travel back as text, and the
 * default-icon loader logs them and returns no icon.
 */
#include "lumaro/desktop/app_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <string>

namespace lumaro::desktop {
namespace {

// The image to scale from: the exact size, else the smallest larger, else the largest.
const AppIconImage* best_image(std::span<const AppIconImage> images, int size) {
  // With sizes 16, 32 and 48, a request for 24 gives 32, one for 32 gives 32 itself, and one for
  // 64 falls back to 48. No images give null.
  const AppIconImage* fitting = nullptr;
  const AppIconImage* largest = nullptr;
  for (const AppIconImage& image : images) {
    if (image.size >= size && (!fitting || image.size < fitting->size)) fitting = &image;
    if (!largest || image.size > largest->size) largest = &image;
  }
  return fitting ? fitting : largest;
}

// On success the caller owns one reference to the pixbuf and must release it.
std::expected<GdkPixbuf*, std::string> decode_png(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::unexpected(std::string("no PNG decoder"));
  GError* error = nullptr;
  const bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns its pixbuf, so a reference is taken before the loader is released.
  if (pixbuf) g_object_ref(pixbuf);
  if (!read) (void)gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (!pixbuf) {
    std::string message = error ? error->message : "the image is empty";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return pixbuf;
}

}  // namespace

std::span<const std::uint8_t> app_icon_png(int size) {
  const AppIconImage* image = best_image(app_icon_images(), size);
  return image ? image->png : std::span<const std::uint8_t>{};
}

std::expected<RgbaImage, std::string> load_app_icon(std::span<const AppIconImage> images, int width, int height) {
  if (width < 1) width = DEFAULT_ICON_SIZE;
  if (height < 1) height = DEFAULT_ICON_SIZE;
  // Chosen by the longer side: 16 x 48 looks for an image of 48.
  const AppIconImage* image = best_image(images, std::max(width, height));
  if (!image) return std::unexpected(std::string("the program has no icon image"));
  auto decoded = decode_png(image->png);
  if (!decoded) return std::unexpected(decoded.error());
  GdkPixbuf* source = *decoded;
  // Both branches end with one owned reference, so source can be released either way. The scaling
  // step below follows the same pattern.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(source) ? g_object_ref(source) : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  g_object_unref(source);
  GdkPixbuf* sized = gdk_pixbuf_get_width(rgba) == width && gdk_pixbuf_get_height(rgba) == height
                         ? g_object_ref(rgba)
                         : gdk_pixbuf_scale_simple(rgba, width, height, GDK_INTERP_HYPER);
  g_object_unref(rgba);
  if (!sized) return std::unexpected(std::string("the image cannot be scaled"));
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  const int stride = gdk_pixbuf_get_rowstride(sized);
  const guchar* pixels = gdk_pixbuf_read_pixels(sized);
  // Copied row by row because gdk-pixbuf may pad its rows, while the output has none: at width 32
  // a row is 128 bytes and row 2 starts at byte 256.
  for (std::uint32_t row = 0; row < out.height; ++row) {
    std::memcpy(out.pixels.data() + std::size_t{row} * out.width * 4, pixels + std::size_t(row) * stride,
                std::size_t{out.width} * 4);
  }
  g_object_unref(sized);
  return out;
}

std::optional<RgbaImage> load_default_window_icon(std::span<const AppIconImage> images, int width, int height,
                                                  const base::LineSink& log) {
  auto icon = load_app_icon(images, width, height);
  if (!icon) {
    if (log) log(std::string(ICON_LOAD_WARNING) + icon.error());
    return std::nullopt;
  }
  return std::move(*icon);
}

}  // namespace lumaro::desktop
