// A library that the crash child loads after installing the handler, and faults in.
#include <sys/mman.h>

extern "C" [[gnu::noinline]] void lm_crash_in_library() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}
