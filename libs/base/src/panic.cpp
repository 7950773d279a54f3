#include "lumaro/base/panic.h"

#include <atomic>
#include <cstdlib>

namespace lumaro::base {

namespace {

std::atomic<PanicHandler> panic_handler{nullptr};

}  // namespace

PanicHandler set_panic_handler(PanicHandler handler) { return panic_handler.exchange(handler); }

void panic(std::string_view text, std::source_location where) {
  if (PanicHandler handler = panic_handler.load()) handler(text, where);
  std::abort();
}

}  // namespace lumaro::base
