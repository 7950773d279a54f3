// Sets crash reporting up as the desktop app does, with a crash-report endpoint on the test's
// local HTTPS server, then does what the first argument says:
//   desktop_crash_child <mode> <data folder> <dsn> <ca file> <version>
// Modes: start (report what the last run left, then quit in order), segv (a fault), panic (an
// exception that nobody catches), invariant (base::panic on a named thread). Log lines go to
// standard output.
#include <sys/mman.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "lumaro/base/panic.h"
#include "lumaro/base/thread.h"
#include "lumaro/desktop/desktop_crash.h"
#include "lumaro/platform/web_request.h"

namespace {

// A write to a page that may not be touched: a real fault, which the sanitizers leave alone.
[[gnu::noinline]] void fault() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::printf("fault at %p\n", page);
  std::fflush(stdout);
  *static_cast<volatile int*>(page) = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string mode = argv[1];
  const std::string config = std::string(R"({"sentryDsn": ")") + argv[3] + "\"}";
  lumaro::desktop::CrashInputs inputs;
  inputs.data_folder = argv[2];
  inputs.app_version = argv[5];
  inputs.scrubber_names = {"crashbox"};
  inputs.hooks.system_facts = [] { return std::pair<std::string, std::string>("Windows", "10.0.22631"); };
  inputs.hooks.log = [](std::string_view line) {
    std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
  };
  inputs.hooks.https_client =
      std::make_shared<lumaro::platform::web_request::DesktopHttpClient>(false, lumaro::platform::web_request::TestTrust{argv[4]});
  auto crash = std::make_shared<lumaro::desktop::DesktopCrashReporting>(inputs, lumaro::desktop::CrashBuild{config, false});
  crash->start(true);
  if (mode == "segv") fault();
  if (mode == "panic") throw std::runtime_error("the crashbox engine broke");
  if (mode == "invariant") {
    auto engine = lumaro::base::start_thread("crash-engine", [] { lumaro::base::panic("the crashbox invariant broke"); });
    if (engine) engine->join();
  }
  crash.reset();  // the client's close waits for the reports in flight
  return mode == "start" ? 0 : 3;
}
