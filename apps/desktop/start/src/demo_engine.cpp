#include "lumaro/desktop/demo_engine.h"

#include <fmt/format.h>

#include <cstdio>

#include "lumaro/base/utf8.h"

namespace lumaro::desktop {
namespace {

// One line, written under the stream's lock so that threads do not interleave.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  const std::string line = "demo: " + fmt::format(format, std::forward<Args>(args)...) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

const char* flag(bool value) { return value ? "true" : "false"; }

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) (void)base::decode_utf8_lossy(text, pos);
  return count;
}

}  // namespace

bool DemoEngine::connect(std::string_view id) {
  say("connect {}", id);
  return true;
}
void DemoEngine::disconnect() { say("disconnect"); }
bool DemoEngine::disconnect_device(std::string_view id) {
  say("disconnect_device {}", id);
  return true;
}
void DemoEngine::refresh() { say("refresh"); }
std::optional<host_app::CableTargetInfo> DemoEngine::cable_target(std::string_view id) {
  say("cable_target {}", id);
  return std::nullopt;
}
void DemoEngine::allow_input(bool allowed) { say("allow_input {}", flag(allowed)); }
void DemoEngine::pair_new_device() { say("pair_new_device"); }
void DemoEngine::cancel_pairing() { say("cancel_pairing"); }
bool DemoEngine::forget(std::string_view id) {
  say("forget {}", id);
  return true;
}
bool DemoEngine::choose_orientation(std::string_view key, std::string_view orientation, bool remember) {
  say("choose_orientation {} {} remember {}", key, orientation, flag(remember));
  return true;
}
bool DemoEngine::set_device_orientation(std::string_view id, std::string_view setting) {
  say("set_device_orientation {} {}", id, setting);
  return true;
}
bool DemoEngine::turn_device(std::string_view id, std::string_view orientation) {
  say("turn_device {} {}", id, orientation);
  return true;
}
bool DemoEngine::set_follow_rotation(std::string_view id, bool follow) {
  say("set_follow_rotation {} {}", id, flag(follow));
  return true;
}
bool DemoEngine::set_nickname(std::string_view id, std::string_view nickname) {
  say("set_nickname {} ({} characters)", id, characters(nickname));
  return true;
}
bool DemoEngine::set_favorite(std::string_view id, bool favorite) {
  say("set_favorite {} {}", id, flag(favorite));
  return true;
}
bool DemoEngine::set_device_video(std::string_view id, std::string_view value) {
  say("set_device_video {} {}", id, value);
  return true;
}
bool DemoEngine::set_device_frame_rate(std::string_view id, std::string_view value) {
  say("set_device_frame_rate {} {}", id, value);
  return true;
}
void DemoEngine::log_line(std::string_view text) { say("log: {}", text); }
void DemoEngine::stop() { say("quit"); }

}  // namespace lumaro::desktop
