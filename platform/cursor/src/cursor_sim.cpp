/*
 * Builds each cursor answer from the simulated computer's current state, after an injected fault
 * has had its chance to fail the call.
 */
#include "lumaro/platform/cursor_sim.h"

using namespace lumaro::platform::sim;

namespace lumaro::platform::cursor::sim {

namespace {

class SimCursorReader final : public CursorReader {
 public:
  explicit SimCursorReader(std::shared_ptr<SimComputer> computer) : computer_(std::move(computer)) {}

  std::expected<CursorInfo, std::uint32_t> get_cursor_info() override {
    // A fault carrying code 0 does not fail the call; the state is read as usual.
    if (auto fault = computer_->take_fault("GetCursorInfo"); fault && *fault != 0) return std::unexpected(*fault);
    const CursorState state = computer_->cursor();
    CursorInfo info;
    info.flags = state.showing ? CURSOR_SHOWING : 0;
    // Set independently of the showing flag, so a hidden cursor can still report a handle.
    info.cursor = state.shape ? 0x10003 : 0;
    info.x = state.x;
    info.y = state.y;
    return info;
  }

 private:
  std::shared_ptr<SimComputer> computer_;
};

}  // namespace

std::shared_ptr<CursorReader> sim_cursor_reader(std::shared_ptr<SimComputer> computer) {
  return std::make_shared<SimCursorReader>(std::move(computer));
}

}  // namespace lumaro::platform::cursor::sim
