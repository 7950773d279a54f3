// lumaro-setup: the setup helper's process entry.
#include <iostream>
#include <string>
#include <vector>

#include "lumaro/windows_setup/program_host.h"
#include "lumaro/windows_setup/setup_main.h"

int main(int argc, char** argv) {
  using namespace lumaro::windows_setup;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::unique_ptr<SetupHost> host = make_program_host();
  // setup_main has returned before end_program runs, so a usage send still going on is seen when
  // the way out is chosen.
  return end_program(setup_main(arguments, *host, program_usage_routine(), std::cout, std::cerr));
}
