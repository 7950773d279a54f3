#include "lumaro/base/thread.h"

#include <pthread.h>

#include <cstring>

#include <fmt/format.h>

namespace lumaro::base {

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

std::string ThreadStartError::text() const { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace lumaro::base
