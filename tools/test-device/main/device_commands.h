// The commands of lumaro-test-device, each run to its end on the calling thread. Results go to
// stdout, failures to the logger (stderr); the return value is the program's exit status.
#pragma once

#include "lumaro/base/log.h"
#include "lumaro/test_device/command_line.h"

namespace lumaro::test_device {

inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

int run_ping(const PingCommand& command, const base::Logger& log);
int run_pair(const PairCommand& command, const base::Logger& log);
int run_stream(const StreamCommand& command, const base::Logger& log);

}  // namespace lumaro::test_device
