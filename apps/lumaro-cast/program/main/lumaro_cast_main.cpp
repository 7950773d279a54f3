// lumaro-cast: the streaming host on the console.
#include <string>
#include <vector>

#include "lumaro/cast_program/host_main.h"

#if defined(__SANITIZE_ADDRESS__)
// libx265 keeps one allocation for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return lumaro::cast_program::host_main(args);
}
