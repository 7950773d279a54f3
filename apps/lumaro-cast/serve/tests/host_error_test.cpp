/*
 * Pins what a user sees when the host fails and what the log hook receives. A table pairs errors
 * built by HostError's factories with their full text and exit code, and one loop checks every
 * row. The hook test installs a hook, logs, removes it and logs again; the hook is shared state,
 * so it must not stay installed.
 */
#include "lumaro/serve/host_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/serve/host_log.h"

namespace lumaro::serve {
namespace {

struct Case {
  HostError error;
  std::string text;
  int exit_code;
};

TEST(HostErrorTest, EachVariantHasItsTextAndExitCode) {
  // Texts are compared whole, so any rewording has to be repeated here. The three missing-driver
  // errors share exit code 7.
  const std::vector<Case> cases = {
      {HostError::no_such_monitor(5, 2), "there is no monitor 5: this PC has 2 (see `lumaro-cast list-monitors`)", 3},
      {HostError::no_hardware_encoder("hevc: none"), "no hardware encoder: hevc: none", 4},
      {HostError::cannot_listen("0.0.0.0:47800", "address in use"), "cannot listen on 0.0.0.0:47800: address in use", 5},
      {HostError::own_driver_missing("no interface"),
       "the Lumaro virtual display driver is not installed (no interface). Install it as "
       "drivers/windows-idd/README.md describes (test signing, then devgen and pnputil, elevated), or stream an "
       "existing monitor with --monitor 0",
       7},
      {HostError::outside_driver_missing("no pipe"),
       "no pipe. The Virtual Display Driver is evaluated in docs/vdd-evaluation.md and is not installed by KIVO yet; "
       "use --virtual-driver ours, or stream an existing monitor with --monitor 0",
       7},
      {HostError::no_driver_installed("neither"),
       "no virtual display driver is installed (neither). Install the Lumaro driver as drivers/windows-idd/README.md "
       "describes, or stream an existing monitor with --monitor 0",
       7},
      {HostError::pairing_failed("no device paired within 5 s"), "no device paired within 5 s", 8},
      {HostError::failed("cannot handle Ctrl+C: x"), "cannot handle Ctrl+C: x", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.exit_code(), c.exit_code) << c.text;
    // Ties the flag to code 7 in both directions: true for the driver rows, false for the others.
    EXPECT_EQ(c.error.is_driver_missing(), c.exit_code == 7) << c.text;
  }
}

TEST(HostLogTest, TheHookSeesEachLineUntilRemoved) {
  std::vector<std::string> seen;
  set_host_log_hook([&](std::string_view line) { seen.emplace_back(line); });
  host_log("host: one");
  // The hook refers to the local `seen`, so it has to be removed before the test returns.
  set_host_log_hook({});
  host_log("host: two");
  EXPECT_EQ(seen, std::vector<std::string>{"host: one"});
}

}  // namespace
}  // namespace lumaro::serve
