/*
 * Reads pointer samples until stop returns true, sends what the tracker makes of them, and returns
 * the tracker's counts. A failed send is counted and the loop goes on.
 */
#include "lumaro/host_core/pointer_loop.h"

namespace lumaro::host_core {

PointerReport run_pointer_loop(PointerSource& source, PointerTracker tracker, const PointerStopTest& stop,
                               const PointerMessageSender& send_message, const PointerDatagramSender& send_datagram,
                               MonotonicClock& clock) {
  while (!stop()) {
    if (std::optional<PointerSample> sample = source.next_sample(POINTER_SAMPLE_TIMEOUT)) {
      const PointerTrack track = tracker.track(*sample, clock.now());
      // Shape messages go out before the position, which may name the shape id they introduce.
      for (const protocol::PointerShapeChunk& message : track.messages) {
        if (!send_message(message)) tracker.count_send_error();
      }
      if (track.position && !send_datagram(*track.position)) tracker.count_send_error();
    }
    // Runs after a timeout too, so a resting pointer is still repeated.
    if (const std::optional<PointerPosition> repeat = tracker.repeat_if_due(clock.now())) {
      if (!send_datagram(*repeat)) tracker.count_send_error();
    }
  }
  return tracker.report();
}

}  // namespace lumaro::host_core
