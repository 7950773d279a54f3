#include "lumaro/test_device/picture_files.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace lumaro::test_device {
namespace {

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

void put_be32(base::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One chunk: length, type, data, and the CRC-32 of type and data.
void put_chunk(base::Bytes& out, std::string_view type, base::ByteView data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = ::crc32(0L, out.data() + type_at, static_cast<uInt>(out.size() - type_at));
  put_be32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

base::Bytes picture_rgb(const DecodedPicture& p) {
  const std::size_t w = p.width, h = p.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  base::Bytes rgb(w * h * 3);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t c = (y / 2) * cw + x / 2;
      int u = 0, v = 0;
      if (p.layout == PictureLayout::Nv12) {
        u = p.chroma[2 * c];
        v = p.chroma[2 * c + 1];
      } else {
        u = p.chroma[c];
        v = p.chroma[cw * ch + c];
      }
      const int l = 298 * (p.luma[y * w + x] - 16);
      u -= 128;
      v -= 128;
      std::uint8_t* out = &rgb[(y * w + x) * 3];
      out[0] = clamp8((l + 409 * v + 128) >> 8);
      out[1] = clamp8((l - 100 * u - 208 * v + 128) >> 8);
      out[2] = clamp8((l + 516 * u + 128) >> 8);
    }
  }
  return rgb;
}

base::Bytes picture_i420(const DecodedPicture& p) {
  base::Bytes out(p.luma.begin(), p.luma.end());
  if (p.layout == PictureLayout::Planar420) {
    out.insert(out.end(), p.chroma.begin(), p.chroma.end());
    return out;
  }
  const std::size_t n = p.chroma.size() / 2;
  out.resize(p.luma.size() + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out[p.luma.size() + i] = p.chroma[2 * i];
    out[p.luma.size() + n + i] = p.chroma[2 * i + 1];
  }
  return out;
}

base::Bytes encode_png(std::uint32_t width, std::uint32_t height, base::ByteView rgb) {
  // Each row starts with filter type 0 (none).
  const std::size_t row = std::size_t{width} * 3;
  base::Bytes raw;
  raw.reserve((row + 1) * height);
  for (std::size_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + static_cast<std::ptrdiff_t>(y * row),
               rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
  }
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  base::Bytes packed(packed_size);
  ::compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED);
  packed.resize(packed_size);

  static constexpr std::array<std::uint8_t, 8> SIGNATURE{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  base::Bytes png(SIGNATURE.begin(), SIGNATURE.end());
  base::Bytes header;
  put_be32(header, width);
  put_be32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, adaptive filters, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace lumaro::test_device
