// InputMode: whether a session injects the device's touch and pen input (on), ignores it (off)
// or only writes it to the log (log). InputModeSetting is the shared setting behind the serve
// option "--input": held by std::shared_ptr by the host and every session's input relay, which
// reads it at every use; it may be set from any thread (one atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumaro::host_core {

enum class InputMode : std::uint8_t { on, off, log };

// "on", "off", "log".
std::string_view input_mode_name(InputMode mode);
// The option's value ("on", "off" or "log"), or nothing for any other text.
std::optional<InputMode> parse_input_mode(std::string_view text);

class InputModeSetting {
 public:
  explicit InputModeSetting(InputMode mode = InputMode::on) : mode_(mode) {}
  InputMode get() const { return mode_.load(std::memory_order_acquire); }
  void set(InputMode mode) { mode_.store(mode, std::memory_order_release); }

 private:
  std::atomic<InputMode> mode_;
};

}  // namespace lumaro::host_core
