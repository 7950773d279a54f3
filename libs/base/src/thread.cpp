#include "lumaro/base/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace lumaro::base {

namespace {

std::atomic<ThreadStartHook> start_hook{nullptr};
thread_local bool named = false;
thread_local bool prepared = false;

}  // namespace

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
  named = true;
  prepare_current_thread();
}

void prepare_current_thread() {
  if (prepared) return;
  prepared = true;
  if (ThreadStartHook hook = start_hook.load()) hook();
}

std::string current_thread_name() {
  if (!named) return {};
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

void set_thread_start_hook(ThreadStartHook hook) { start_hook.store(hook); }

std::string ThreadStartError::text() const { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace lumaro::base
