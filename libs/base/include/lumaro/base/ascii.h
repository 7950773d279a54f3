// ASCII case for names that compare without regard to case (Windows paths, device ids, INF and
// registry names): only A-Z and a-z change, whatever the locale; other bytes stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace lumaro::base {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
bool ascii_iends_with(std::string_view text, std::string_view suffix);

}  // namespace lumaro::base
