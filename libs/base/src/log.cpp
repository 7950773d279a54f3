#include "lumaro/base/log.h"

#include <unistd.h>

#include <string>

namespace lumaro::base {

LineSink stderr_line_sink() {
  return [](std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

LineSink null_line_sink() {
  return [](std::string_view) {};
}

}  // namespace lumaro::base
