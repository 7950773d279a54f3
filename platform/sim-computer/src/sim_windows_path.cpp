#include <cctype>

#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::sim {

std::string sim_windows_path(const std::string& root, std::string_view windows_path) {
  std::string out = root + "/drives";
  std::string_view rest = windows_path;
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    out += '/';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
    rest.remove_prefix(2);
  }
  for (char c : rest) out += c == '\\' ? '/' : c;
  return out;
}

}  // namespace lumaro::platform::sim
