// run_pointer_loop: the body of a session's pointer thread when the device draws the pointer.
// It pulls samples from the PointerSource (20 ms time-out), tracks them, sends the resulting
// shape messages and then the position, and repeats the last position every 250 ms while
// nothing changes, so that a lost datagram is repaired.
//
// Runs on the calling thread until the stop test answers true (asked before every pass). The
// callables are called only on that thread. A failed send is counted and the loop goes on; a
// failed shape message does not hold back the ones after it. Time is read from `clock`.
#pragma once

#include <chrono>
#include <functional>

#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/pointer_report.h"
#include "lumaro/host_core/pointer_source.h"
#include "lumaro/host_core/pointer_tracker.h"
#include "lumaro/protocol/pointer_messages.h"

namespace lumaro::host_core {

inline constexpr Duration POINTER_SAMPLE_TIMEOUT = std::chrono::milliseconds(20);

// True once the session is to stop.
using PointerStopTest = std::function<bool()>;
// Sends one shape message on the control channel; true when the channel took it.
using PointerMessageSender = std::function<bool(const protocol::PointerShapeChunk&)>;
// Sends one position datagram; true when it was sent.
using PointerDatagramSender = std::function<bool(const PointerPosition&)>;

// The tracker's counters and on_device at the end.
PointerReport run_pointer_loop(PointerSource& source, PointerTracker tracker, const PointerStopTest& stop,
                               const PointerMessageSender& send_message, const PointerDatagramSender& send_datagram,
                               MonotonicClock& clock = system_clock());

}  // namespace lumaro::host_core
