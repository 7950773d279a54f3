// Decimal numbers in text, read the same under every process locale (the C library's strtod and
// strtof take the locale's decimal point, which a desktop toolkit sets from the environment).
//
// parse_double / parse_float take the whole text: an optional sign, then digits with an optional
// point and exponent, or "inf", "infinity", "nan" in any case; no spaces. A value beyond the
// type's range is infinity (its first significant digit left of the point) or zero, signed, as
// strtod gives it. Anything else is nothing.
#pragma once

#include <optional>
#include <string_view>

namespace lumaro::base {

std::optional<double> parse_double(std::string_view text);
std::optional<float> parse_float(std::string_view text);

// What parse_double gives for a decimal number that std::from_chars finds out of range.
double out_of_range_value(std::string_view text);

}  // namespace lumaro::base
