#include "lumaro/vdd/vdd_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

#include "lumaro/base/number_text.h"

namespace lumaro::vdd {

std::string VddSettingsError::text() const {
  switch (kind) {
    case Kind::HeightFirst:
      return "a <height> or <refresh_rate> comes before the <width> or <height> it needs (VDD's device cannot "
             "start with this file)";
    case Kind::TooManyModes:
      return fmt::format("it lists {} modes, more than the {} the host reads (VDD itself fails with about 108)", count,
                         MAX_VDD_MODES);
    case Kind::OptionTxtOnly:
      return fmt::format("VDD's folder has {} but no {} (VDD 23.x); the host reads only {}", "option.txt",
                         "vdd_settings.xml", "vdd_settings.xml");
    case Kind::NotANumber:
      return fmt::format("<{}> holds \"{}\", which is not a number (VDD's device cannot start with this file)", name,
                         value);
  }
  return {};
}

namespace {

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && ascii_space(s[i])) ++i;
  return i;
}

VddSettingsError not_a_number(std::string_view name, std::string_view text) {
  return {VddSettingsError::Kind::NotANumber, 0, std::string(name), std::string(text)};
}

VddSettingsError height_first() { return {VddSettingsError::Kind::HeightFirst, 0, {}, {}}; }
VddSettingsError too_many(std::uint64_t count) { return {VddSettingsError::Kind::TooManyModes, count, {}, {}}; }

// The leading decimal number of `text` as a 32-bit float.
std::optional<float> parse_rate(std::string_view text) {
  std::size_t i = skip_space(text);
  const std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const std::size_t exp_start = j;
    while (j < text.size() && digit(text[j])) ++j;
    if (j > exp_start) i = j;
  }
  const std::optional<float> v = base::parse_float(text.substr(start, i - start));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// rate x 10000 rounded, reduced over 10000.
std::pair<std::uint32_t, std::uint32_t> rate_fraction(float rate) {
  const float scaled = std::round(rate * 10000.0f);
  std::int32_t v = 0;
  if (std::isnan(scaled)) {
    v = 0;
  } else if (scaled >= 2147483647.0f) {
    v = std::numeric_limits<std::int32_t>::max();
  } else if (scaled <= -2147483648.0f) {
    v = std::numeric_limits<std::int32_t>::min();
  } else {
    v = static_cast<std::int32_t>(scaled);
  }
  if (v < 1) return {0, 1};
  const auto g = static_cast<std::uint32_t>(std::gcd(v, 10000));
  return {static_cast<std::uint32_t>(v) / g, 10000u / g};
}

VddMode mode_of(float rate, std::uint32_t width, std::uint32_t height) {
  const auto [num, den] = rate_fraction(rate);
  return {num, den, width, height};
}

}  // namespace

std::expected<std::int32_t, VddSettingsError> parse_vdd_number(std::string_view name, std::string_view text) {
  std::size_t i = skip_space(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && digit(text[i]); ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::unexpected(not_a_number(name, text));
  }
  if (digits == 0) return std::unexpected(not_a_number(name, text));
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(not_a_number(name, text));
  }
  return static_cast<std::int32_t>(value);
}

std::vector<VddMode> built_in_vdd_modes() {
  constexpr std::pair<std::uint32_t, std::uint32_t> SIZES[] = {{800, 600},   {1280, 720},  {1366, 768},
                                                               {1920, 1080}, {2560, 1440}, {3840, 2160}};
  std::vector<VddMode> modes;
  for (const auto& [w, h] : SIZES) {
    for (std::uint32_t hz : {30u, 60u, 90u, w == 1280 ? 130u : 120u, 144u, 165u}) modes.push_back({hz, 1, w, h});
  }
  return modes;
}

std::expected<VddSettings, VddSettingsError> parse_vdd_settings(const SettingsFile& file) {
  if (std::holds_alternative<SettingsFile::OptionTxtOnly>(file.content)) {
    return std::unexpected(VddSettingsError{VddSettingsError::Kind::OptionTxtOnly, 0, {}, {}});
  }
  if (std::holds_alternative<SettingsFile::Absent>(file.content)) {
    VddSettings s;
    s.modes = built_in_vdd_modes();
    s.built_in = true;
    return s;
  }
  const auto& present = std::get<SettingsFile::Present>(file.content);
  VddSettings s;
  std::optional<std::string_view> element, width_text, height_text;
  std::set<std::pair<std::int32_t, std::int32_t>> resolutions;
  std::vector<VddMode> explicit_modes;
  std::vector<std::int32_t> global_rates;
  // The pending width and height as numbers.
  auto pending_size = [&](std::string_view height) -> std::expected<std::pair<std::int32_t, std::int32_t>,
                                                                    VddSettingsError> {
    auto w = parse_vdd_number("width", *width_text);
    if (!w) return std::unexpected(w.error());
    auto h = parse_vdd_number("height", height);
    if (!h) return std::unexpected(h.error());
    return std::pair{*w, *h};
  };
  for (const auto& item : present.items) {
    if (item.kind == SettingsItem::Kind::Element) {
      element = item.value;
      continue;
    }
    if (!element) continue;
    const std::string_view text = item.value;
    if (*element == "count") {
      auto n = parse_vdd_number("count", text);
      if (!n) return std::unexpected(n.error());
      s.monitor_count = static_cast<std::uint32_t>(*n);
      if (s.monitor_count == 0) s.monitor_count = 1;
    } else if (*element == "width") {
      width_text = text;
    } else if (*element == "height") {
      if (!width_text) return std::unexpected(height_first());
      auto size = pending_size(text);
      if (!size) return std::unexpected(size.error());
      resolutions.insert(*size);
      height_text = text;
    } else if (*element == "refresh_rate") {
      auto rate = parse_rate(text);
      if (!rate) return std::unexpected(not_a_number("refresh_rate", text));
      if (explicit_modes.size() >= MAX_VDD_MODES) return std::unexpected(too_many(MAX_VDD_MODES + 1));
      if (!width_text || !height_text) return std::unexpected(height_first());
      auto size = pending_size(*height_text);
      if (!size) return std::unexpected(size.error());
      explicit_modes.push_back(mode_of(*rate, static_cast<std::uint32_t>(std::max(size->first, 0)),
                                       static_cast<std::uint32_t>(std::max(size->second, 0))));
    } else if (*element == "friendlyname") {
      s.gpu_name = std::string(text);
    } else if (*element == "g_refresh_rate") {
      if (global_rates.size() >= MAX_VDD_MODES) return std::unexpected(too_many(MAX_VDD_MODES + 1));
      auto n = parse_vdd_number("g_refresh_rate", text);
      if (!n) return std::unexpected(n.error());
      global_rates.push_back(*n);
    }
  }
  const std::uint64_t total =
      std::uint64_t{resolutions.size()} * global_rates.size() + std::uint64_t{explicit_modes.size()};
  if (total > MAX_VDD_MODES) return std::unexpected(too_many(total));
  s.modes = std::move(explicit_modes);
  for (std::int32_t rate : global_rates) {
    for (const auto& [w, h] : resolutions) {
      s.modes.push_back(mode_of(static_cast<float>(rate), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)));
    }
  }
  s.malformed = !present.complete;
  return s;
}

std::uint32_t vdd_refresh_mhz(const VddMode& mode) {
  if (mode.refresh_den == 0) return 0;
  const std::uint64_t v = (std::uint64_t{mode.refresh_num} * 1000 + mode.refresh_den / 2) / mode.refresh_den;
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

std::variant<ChosenVddMode, NoVddMode> choose_vdd_mode(const std::vector<VddMode>& modes, std::uint32_t panel_width,
                                                       std::uint32_t panel_height, std::uint32_t refresh_mhz) {
  const bool portrait = panel_height > panel_width;
  auto candidate = [&](const VddMode& m) {
    const std::uint32_t r = vdd_refresh_mhz(m);
    return r >= 24000 && r <= 240000 && m.width % 2 == 0 && m.width >= 640 && m.width <= 7680 &&
           m.height % 2 == 0 && m.height >= 480 && m.height <= 4320 && (portrait ? m.height > m.width : m.height <= m.width);
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (const auto& m : modes) {
    if (!candidate(m)) continue;
    const std::pair size{m.width, m.height};
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
  }
  if (sizes.empty()) return NoVddMode{panel_width, panel_height};

  const double pw = std::max<std::uint32_t>(panel_width, 1);
  const double ph = std::max<std::uint32_t>(panel_height, 1);
  struct Fit {
    double coverage, distance;
  };
  std::vector<Fit> fits;
  double best_coverage = 0;
  for (const auto& [w, h] : sizes) {
    const double s = std::min(pw / w, ph / h);
    const Fit f{(w * s) * (h * s) / (pw * ph), std::abs(std::log(s))};
    best_coverage = std::max(best_coverage, f.coverage);
    fits.push_back(f);
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (fits[i].coverage < best_coverage - 0.02) continue;
    if (!best) {
      best = i;
      continue;
    }
    const double d = fits[i].distance, bd = fits[*best].distance;
    const std::uint64_t area = std::uint64_t{sizes[i].first} * sizes[i].second;
    const std::uint64_t best_area = std::uint64_t{sizes[*best].first} * sizes[*best].second;
    if (d < bd - 1e-9 || (std::abs(d - bd) <= 1e-9 && area < best_area)) best = i;
  }
  const auto [width, height] = sizes[*best];

  std::vector<std::uint32_t> rates;
  for (const auto& m : modes) {
    if (candidate(m) && m.width == width && m.height == height) rates.push_back(vdd_refresh_mhz(m));
  }
  auto gap = [&](std::uint32_t r) { return r > refresh_mhz ? r - refresh_mhz : refresh_mhz - r; };
  std::optional<std::uint32_t> chosen;
  for (std::uint32_t r : rates) {
    if (gap(r) <= 500 && (!chosen || gap(r) < gap(*chosen))) chosen = r;
  }
  if (!chosen) {
    for (std::uint32_t r : rates) {
      if (r > refresh_mhz && (!chosen || r < *chosen)) chosen = r;
    }
  }
  if (!chosen) chosen = *std::max_element(rates.begin(), rates.end());
  return ChosenVddMode{width, height, *chosen};
}

}  // namespace lumaro::vdd
