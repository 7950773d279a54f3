// InputRelay: one session's input path. It turns the device's TouchFrame and PenFrame messages
// (scaled coordinates) into contacts and pen records in desktop pixels on the streamed monitor
// and applies them through an InputInjector: a device injector from the session's factory
// (input mode on) or the LogInjector (input mode log). It keeps the contacts in flight so that
// it can lift them all when the monitor moves or goes, when the mode changes and at the end;
// it limits the rate of input messages with a token bucket; after the platform refused a lift
// it drops the device injector so that the next tick makes new devices; and it counts
// everything for the session report.
//
// Owned and called by the session's input thread only: `tick` before each wait for a control
// message, `handle_event` for each message received, `finish` once at the end. Time comes in as
// `now` on every call. The input mode is read from the shared setting at every use; the line
// sink may be shared with other threads. Nothing here throws or fails: injector, locator and
// sending failures are counted, logged or absorbed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/base/log.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/input_injector.h"
#include "lumaro/host_core/input_mapping.h"
#include "lumaro/host_core/input_mode.h"
#include "lumaro/host_core/input_report.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/control_transport.h"

namespace lumaro::host_core {

// Makes a device injector each time it is called, or answers the failure text.
using InjectorFactory = std::function<std::expected<std::unique_ptr<InputInjector>, base::TextError>()>;

// A line sink that writes each line and a line break to standard error.
base::LineSink stderr_line_sink();

// The session's input rate limit: tokens added per second and the most kept (the bucket starts
// full).
struct InputRateLimit {
  double per_second = 1000.0;
  double burst = 200.0;
};

struct InputRelaySetup {
  std::shared_ptr<const InputModeSetting> mode;  // none: off
  InjectorFactory factory;                       // none: creation always fails
  MonitorLocator locator;                        // none: the monitor is never found
  base::LineSink sink;                           // none: lines are dropped
  InputRateLimit rate;
};

// "no touch screen" / "1 touch contact" / "{} touch contacts", then ", no pen", ", a pen" or
// ", a pen with " and the pen's features joined by ", ".
std::string input_capabilities_text(const protocol::InputCapabilities& caps);

class InputRelay {
 public:
  static constexpr Duration CREATION_RETRY = std::chrono::seconds(5);
  static constexpr Duration MAPPING_REFRESH = std::chrono::milliseconds(250);

  explicit InputRelay(InputRelaySetup setup);
  InputRelay(InputRelay&&) = default;
  InputRelay& operator=(InputRelay&&) = delete;
  InputRelay(const InputRelay&) = delete;
  InputRelay& operator=(const InputRelay&) = delete;

  // Makes the injector follow the input mode, tells the device through `control` whether input
  // is available (at the first call and on changes) and, at most every 250 ms, asks the locator
  // where the streamed monitor is, lifting everything in flight when that changes.
  void tick(Instant now, transport::ControlTransport& control);

  // True for InputCapabilities, TouchFrame and PenFrame, which are handled here; false for every
  // other message, which the caller handles.
  bool handle_event(const protocol::ControlMessage& message, Instant now);

  // Lifts everything, drops the injector, writes the failure line when injector calls failed,
  // and returns the report with the mode in force now. Call once, at the end.
  InputReport finish();

  // Makes the injector slot match the input mode (tick does this first).
  void ensure_injector(Instant now);
  // Lifts every contact and the pen with the current injector.
  void lift_all();
  // After a refused lift, drops a device injector and forgets what was in flight.
  void recreate_after_refused_lift();

  // For the session report and tests.
  const InputStats& stats() const { return stats_; }
  std::uint64_t ignored_while_off() const { return ignored_while_off_; }
  bool has_injector() const { return slot_ != Slot::none; }
  std::optional<MonitorRect> mapping() const { return mapping_; }
  std::size_t contacts_in_flight() const { return contacts_.size(); }
  std::optional<PenRecord> last_pen() const { return last_pen_; }
  InputMode mode() const;

 private:
  enum class Slot : std::uint8_t { none, log, device };

  void write(const std::string& line) const;
  void drop_injector();
  bool take_token(Instant now);
  void touch_message(const protocol::TouchFrame& frame, Instant now);
  void pen_message(const protocol::PenFrame& frame, Instant now);
  void sink_failed(const base::TextError& error);
  bool inject_touch(std::uint64_t time_us, const std::vector<ContactRecord>& frame);
  bool inject_pen(const PenRecord& record);

  InputRelaySetup setup_;

  Slot slot_ = Slot::none;
  std::unique_ptr<InputInjector> injector_;
  std::vector<ContactRecord> contacts_;  // in the order they went down; `tag` is the device's id
  std::optional<PenRecord> last_pen_;
  bool lift_refused_ = false;

  double tokens_;
  std::optional<Instant> last_refill_;

  InputStats stats_;
  std::uint64_t ignored_while_off_ = 0;
  std::optional<std::string> creation_failure_;
  std::optional<Instant> creation_failure_at_;
  std::optional<std::string> client_capabilities_;

  std::optional<MonitorRect> mapping_;
  std::optional<Instant> last_refresh_;
  std::optional<bool> reported_available_;
};

}  // namespace lumaro::host_core
