#include "lumaro/base/number_text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace lumaro::base {

namespace {

template <class T>
std::optional<T> parse_real(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a minus sign only.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  T value{};
  const char* last = digits.data() + digits.size();
  const auto [end, ec] = std::from_chars(digits.data(), last, value);
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return static_cast<T>(out_of_range_value(digits));
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_double(std::string_view text) { return parse_real<double>(text); }
std::optional<float> parse_float(std::string_view text) { return parse_real<float>(text); }

double out_of_range_value(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e_at = std::min(text.find_first_of("eE"), text.size());
  const std::string_view mantissa = text.substr(0, e_at);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
  // The first significant digit is worth 10^(magnitude - 1).
  long magnitude = first < point ? static_cast<long>(point - first) : -static_cast<long>(first - point - 1);
  if (e_at + 1 < text.size()) {
    std::string_view exponent = text.substr(e_at + 1);
    const bool down = exponent.front() == '-';
    if (exponent.front() == '-' || exponent.front() == '+') exponent.remove_prefix(1);
    long e = 0;
    for (const char c : exponent) e = std::min(e * 10 + (c - '0'), 1'000'000L);
    magnitude += down ? -e : e;
  }
  const double value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -value : value;
}

}  // namespace lumaro::base
