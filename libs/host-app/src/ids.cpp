#include "lumaro/host_app/ids.h"

#include <vector>

#include "lumaro/base/utf8.h"

namespace lumaro::host_app {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<ConnectId> parse_connect_id(std::string_view text) {
  if (text.starts_with(NETWORK_ID_PREFIX)) {
    const auto digits = text.substr(NETWORK_ID_PREFIX.size());
    if (digits.size() != 16 || !all_hex(digits)) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : digits) id = (id << 4) | static_cast<std::uint64_t>(hex_value(c));
    return ConnectId{NetworkDeviceId{id}};
  }
  if (text.starts_with(CABLE_ID_PREFIX)) {
    const auto rest = text.substr(CABLE_ID_PREFIX.size());
    if (rest.empty()) return std::nullopt;
    return ConnectId{CableDeviceId{std::string(rest)}};
  }
  return std::nullopt;
}

bool is_key_text(std::string_view text) { return text.size() == 64 && all_hex(text); }

std::optional<std::string> parse_paired_id(std::string_view text) {
  if (!text.starts_with(PAIRED_ID_PREFIX)) return std::nullopt;
  const auto key = text.substr(PAIRED_ID_PREFIX.size());
  if (!is_key_text(key)) return std::nullopt;
  return std::string(key);
}

std::optional<Orientation> parse_orientation(std::string_view text) {
  if (text == "landscape") return Orientation::landscape;
  if (text == "portrait") return Orientation::portrait;
  return std::nullopt;
}

std::optional<OrientationSetting> parse_orientation_setting(std::string_view text) {
  if (text == "landscape") return OrientationSetting::landscape;
  if (text == "portrait") return OrientationSetting::portrait;
  if (text == "ask") return OrientationSetting::ask;
  return std::nullopt;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::optional<std::string>> clean_nickname(std::string_view text) {
  // Decode once; trim by code points.
  struct Point {
    char32_t c;
    std::size_t start;
    std::size_t end;
  };
  std::vector<Point> points;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = base::decode_utf8_lossy(text, pos);
    points.push_back({c, start, pos});
  }
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && is_unicode_space(points[first].c)) ++first;
  while (last > first && is_unicode_space(points[last - 1].c)) --last;
  if (first == last) return std::optional<std::string>{};
  if (last - first > NICKNAME_MAX_CHARS) return std::nullopt;
  for (std::size_t i = first; i < last; ++i) {
    if (is_control(points[i].c)) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = first; i < last; ++i) base::append_utf8(out, points[i].c);
  return std::optional<std::string>{std::move(out)};
}

}  // namespace lumaro::host_app
