#include "lumaro/desktop/demo_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lumaro/base/json.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/desktop/demo_engine.h"

namespace lumaro::desktop {

std::expected<std::string, std::string> read_demo_state(const std::filesystem::path& path) {
  const auto cannot_read = [&](int error) {
    return std::unexpected("cannot read " + path.string() + ": " + std::strerror(error));
  };
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return cannot_read(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (auto parsed = base::parse_json(text); !parsed) {
    return std::unexpected(path.string() + " is not JSON: " + parsed.error().text());
  }
  return text;
}

void start_demo_mode(Shell& shell, std::string state_json) {
  if (shell.install_engine(std::make_unique<DemoEngine>())) return;  // refused: dropped here
  shell.log("app: demo mode, no engine; the state comes from the file");
  shell.emit_state(std::move(state_json));
}

}  // namespace lumaro::desktop
