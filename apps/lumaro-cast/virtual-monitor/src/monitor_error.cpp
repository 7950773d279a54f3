/*
 * Renders each form of MonitorError as a single line of text, quoting the monitor's name where the
 * form carries one.
 */
#include "lumaro/virtual_monitor/monitor_error.h"

#include <fmt/format.h>

namespace lumaro::virtual_monitor {

namespace {
// Gathers the call operators of several lambdas into one visitor, so std::visit picks the lambda
// by the form held. A form added to the variant without a matching lambda stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string MonitorError::text() const {
  return std::visit(
      Overloaded{
          [](const Backend& b) { return fmt::format("virtual monitor: {}", b.error.text()); },
          [](const SetUpOutside& s) {
            return fmt::format(
                "the virtual monitor \"{}\" is on the desktop already, set up outside KIVO (by another program or in "
                "Settings), so it is left as it is; choose \"Disconnect this display\" for it in Settings > System > "
                "Display to let KIVO use it",
                s.name);
          },
          [](const DidNotAppear& d) {
            return fmt::format("the virtual monitor \"{}\" did not appear: {}", d.name, d.reason);
          },
      },
      form_);
}

}  // namespace lumaro::virtual_monitor
