// lumaro-cast: the streaming host on the console.
#include <string>
#include <vector>

#include "lumaro/cast_program/host_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return lumaro::cast_program::host_main(args);
}
