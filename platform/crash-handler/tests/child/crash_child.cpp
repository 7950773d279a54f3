// Installs the native crash handler and crashes as the first argument says; the crash handler
// tests run it as a child process and read the record it leaves.
//   crash_child <mode> <record path> <release>
// Modes: segv, bus, abort, deep (a fault 100 calls down), disarmed (a fault after disarming),
// chain (a fault with a handler of its own installed before, which ends the process),
// chain-default (the same, the handler putting the default action back and returning), ignored
// (a raised SIGTRAP that was ignored before), abort-handler (an abort with a SIGABRT handler that
// returns), moved (a fault after a first installation elsewhere was replaced), again (a fault an
// earlier handler recovers from, then a second installation), exceptions (a thrown exception is
// caught; the unwinder is libgcc's), thread-overflow and unnamed-thread-overflow (a stack overflow
// on a named or unnamed thread started after installation), library (a
// fault on a named thread inside a library loaded after installation).
#include <dlfcn.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "lumaro/base/thread.h"
#include "lumaro/platform/crash_handler.h"

extern "C" void _Unwind_RaiseException();

// Calls the optimiser keeps as calls, so that each frame stays on the stack.
#if defined(__clang__)
#define KEEP_FRAMES [[gnu::noinline, clang::optnone]]
#else
#define KEEP_FRAMES [[gnu::noipa]]
#endif

namespace {

sigjmp_buf recover;

// A write to a page that may not be touched: a real fault, which the sanitizers leave alone.
[[gnu::noinline]] void fault() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::printf("fault at %p\n", page);
  std::fflush(stdout);
  *static_cast<volatile int*>(page) = 1;
}

// Work after each call keeps every frame, whatever the optimiser does with the recursion.
KEEP_FRAMES int deep(int n) {
  if (n == 0) {
    fault();
    return 0;
  }
  const int below = deep(n - 1);
  asm volatile("" : : "r"(below) : "memory");
  return below + 1;
}

volatile unsigned overflow_limit = ~0u;

// Recurses until the thread's stack runs out.
KEEP_FRAMES unsigned overflow(unsigned n) {
  volatile char pad[256];
  pad[0] = static_cast<char>(n);
  if (n >= overflow_limit) return n;
  const unsigned below = overflow(n + 1);
  asm volatile("" : : "r"(below) : "memory");
  return below + static_cast<unsigned>(pad[0]);
}

int on_thread(std::string name, void (*body)()) {
  auto thread = lumaro::base::start_thread(std::move(name), body);
  if (!thread) return 6;
  thread->join();
  return 5;
}

void own_handler(int) {
  static const char line[] = "own handler\n";
  (void)!::write(2, line, sizeof line - 1);
  ::_exit(42);
}

void jump_handler(int) { siglongjmp(recover, 1); }

void default_handler(int signal) { ::signal(signal, SIG_DFL); }

void returning_handler(int) {}

void set_handler(void (*handler)(int), int signal = SIGSEGV) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NODEFER;
  sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  if (mode == "chain") set_handler(own_handler);
  if (mode == "moved") (void)lumaro::platform::crash_handler::install_native_crash_handler(std::string(argv[2]) + ".old", "0.0.9");
  if (mode == "again") set_handler(jump_handler);
  if (mode == "chain-default") set_handler(default_handler);
  if (mode == "ignored") set_handler(SIG_IGN, SIGTRAP);
  if (mode == "abort-handler") set_handler(returning_handler, SIGABRT);
  if (auto installed = lumaro::platform::crash_handler::install_native_crash_handler(argv[2], argv[3]); !installed) {
    std::fprintf(stderr, "install: %s\n", installed.error().c_str());
    return 3;
  }
  if (mode == "segv" || mode == "chain" || mode == "chain-default" || mode == "moved") fault();
  if (mode == "bus") raise(SIGBUS);
  if (mode == "abort" || mode == "abort-handler") std::abort();
  if (mode == "ignored") {
    raise(SIGTRAP);
    return 0;
  }
  if (mode == "deep") deep(100);
  if (mode == "thread-overflow") return on_thread("crash-worker", [] { (void)overflow(0); });
  if (mode == "unnamed-thread-overflow") return on_thread("", [] { (void)overflow(0); });
  if (mode == "library") {
    void* library = ::dlopen(LM_CRASH_LIBRARY, RTLD_NOW);
    if (library == nullptr) return 7;
    static void (*crash_in_library)() = nullptr;
    crash_in_library = reinterpret_cast<void (*)()>(::dlsym(library, "lm_crash_in_library"));
    if (crash_in_library == nullptr) return 7;
    return on_thread("crash-worker", [] { crash_in_library(); });
  }
  if (mode == "disarmed") {
    if (!lumaro::platform::crash_handler::disarm_native_crash_handler()) return 4;
    fault();
  }
  if (mode == "again") {
    if (sigsetjmp(recover, 1) == 0) fault();
    const auto second = lumaro::platform::crash_handler::install_native_crash_handler(argv[2], argv[3]);
    std::printf("%s\n", second ? "installed" : second.error().c_str());
    return 0;
  }
  if (mode == "exceptions") {
    try {
      throw std::runtime_error("caught");
    } catch (const std::exception& e) {
      Dl_info info{};
      dladdr(reinterpret_cast<void*>(&_Unwind_RaiseException), &info);
      std::printf("%s %s\n", e.what(), info.dli_fname != nullptr ? info.dli_fname : "?");
      return 0;
    }
  }
  return 5;
}
