// Stands in for lumaro-setup's verify-catalog subcommand in the tests of the new-process check:
//   lm_verify_catalog_helper verify-catalog --catalog <path>
// prints the one answer line of WindowsTrust::verify_catalog on the sandbox at LM_SIM_ROOT.
// With LM_HELPER_MODE=noise it prints lines that are no answer first; =silent prints nothing;
// =slow never ends by itself.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "lumaro/windows_setup/windows_system.h"

int main(int argc, char** argv) {
  using namespace lumaro::windows_setup;
  if (argc != 4 || std::strcmp(argv[1], "verify-catalog") != 0) return 2;
  const char* mode = std::getenv("LM_HELPER_MODE");
  const std::string m = mode ? mode : "";
  if (m == "silent") return 0;
  if (m == "slow") {
    while (true) ::pause();
  }
  WindowsLayers layers;
  WindowsTrust trust(layers);
  auto answer = trust.verify_catalog(argv[3]);
  if (m == "noise") std::cout << "starting\r\ntrusted 123\n";
  if (!answer) {
    std::cout << "error: " << answer.error().text() << "\n";
    return 1;
  }
  std::cout << answer->text() << "\r\n";
  return 0;
}
