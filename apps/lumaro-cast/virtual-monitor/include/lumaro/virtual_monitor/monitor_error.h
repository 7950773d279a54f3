// MonitorError: why the pool gave a device no monitor: the backend failed, the outside driver's
// monitor is on the desktop by another program's doing, or the monitor did not appear in time.
// A plain value with one text.
#pragma once

#include <string>
#include <variant>

#include "lumaro/virtual_display/driver_error.h"

namespace lumaro::virtual_monitor {

class MonitorError {
 public:
  struct Backend {
    virtual_display::DriverError error;
    bool operator==(const Backend&) const = default;
  };
  struct SetUpOutside {
    std::string name;
    bool operator==(const SetUpOutside&) const = default;
  };
  struct DidNotAppear {
    std::string name;
    std::string reason;
    bool operator==(const DidNotAppear&) const = default;
  };
  using Form = std::variant<Backend, SetUpOutside, DidNotAppear>;

  MonitorError(Form form) : form_(std::move(form)) {}  // NOLINT: implicit from each form

  static MonitorError backend(virtual_display::DriverError error) { return MonitorError(Backend{std::move(error)}); }
  static MonitorError backend_message(std::string text) {
    return backend(virtual_display::DriverError::message(std::move(text)));
  }

  const Form& form() const { return form_; }
  std::string text() const;
  bool operator==(const MonitorError&) const = default;

 private:
  Form form_;
};

}  // namespace lumaro::virtual_monitor
