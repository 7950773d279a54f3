// MemoryControlPair: two connected ControlTransports in memory, for benchmarks and tests that
// need a control link without sockets. Messages go through the real codec (encoded on send,
// decoded on arrival, a failure arriving as its Protocol error), so both ends see what a wire
// would give them.
//
// Threads: send and recv of either end may run on any thread. Dropping either end closes both
// directions: receivers drain what was queued, then get Closed; senders get Closed at once.
#pragma once

#include <memory>

#include "lumaro/transport/control_transport.h"

namespace lumaro::test_device {

struct MemoryControlPair {
  std::unique_ptr<transport::ControlTransport> host;
  std::unique_ptr<transport::ControlTransport> device;
};

MemoryControlPair make_memory_control_pair();

}  // namespace lumaro::test_device
