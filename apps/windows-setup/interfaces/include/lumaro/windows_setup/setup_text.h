// Small text helpers the setup helper shares: ASCII-only case folding (ids and INF names
// compare this way) and the quoted form of a text used in report lines.
#pragma once

#include <string>
#include <string_view>

#include "lumaro/base/ascii.h"

namespace lumaro::windows_setup {

// ASCII case folding, as the base library has it.
using base::ascii_iends_with;
using base::ascii_iequal;
using base::ascii_istarts_with;
using base::ascii_lower;
using base::ascii_upper;
// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t c);
// The text in double quotes, with \" \\ \n \r \t and \u{..} for other control characters.
std::string quoted(std::string_view text);
// The texts joined with the separator.
template <class Range>
std::string join(const Range& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    first = false;
    out += part;
  }
  return out;
}

}  // namespace lumaro::windows_setup
