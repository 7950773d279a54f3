/*
 * Writes host lines to stderr and passes them, without the added line break, to one replaceable
 * hook that the whole process shares.
 */
#include "lumaro/serve/host_log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace lumaro::serve {

namespace {

struct HookSlot {
  std::shared_mutex lock;
  std::shared_ptr<const HostLogHook> hook;
};

HookSlot& slot() {
  static HookSlot s;
  return s;
}

}  // namespace

void host_log(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::shared_ptr<const HostLogHook> hook;
  {
    // The shared lock covers only the copying of the pointer. The hook runs unlocked, so it may
    // replace itself, and the copy keeps it alive meanwhile.
    std::shared_lock lock(slot().lock);
    hook = slot().hook;
  }
  if (hook) (*hook)(line);
}

base::LineSink host_log_sink() {
  return [](std::string_view line) { host_log(line); };
}

void set_host_log_hook(HostLogHook hook) {
  auto next = hook ? std::make_shared<const HostLogHook>(std::move(hook)) : nullptr;
  std::unique_lock lock(slot().lock);
  slot().hook = std::move(next);
}

}  // namespace lumaro::serve
