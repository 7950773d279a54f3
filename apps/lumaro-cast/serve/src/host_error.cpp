/*
 * Turns a host failure, held as one alternative of a variant, into a sentence for the user and an
 * exit code. text() and exit_code() both visit the variant through Overload, with a lambda for
 * each alternative and no catch-all, so an alternative added to the variant does not compile until
 * both handle it. is_driver_missing() lists its alternatives by hand, so nothing forces that list
 * to follow.
 */
#include "lumaro/serve/host_error.h"

#include <fmt/format.h>

namespace lumaro::serve {

namespace {

// Merges the lambdas into one callable. The using declaration brings each base's operator() into
// one overload set; without it a call would be ambiguous between the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

bool HostError::is_driver_missing() const {
  return is<OwnDriverMissing>() || is<OutsideDriverMissing>() || is<NoDriverInstalled>();
}

std::string HostError::text() const {
  return std::visit(
      Overload{
          [](const NoSuchMonitor& e) {
            return fmt::format("there is no monitor {}: this PC has {} (see `lumaro-cast list-monitors`)", e.index,
                               e.count);
          },
          [](const NoHardwareEncoder& e) { return fmt::format("no hardware encoder: {}", e.detail); },
          [](const CannotListen& e) { return fmt::format("cannot listen on {}: {}", e.address, e.reason); },
          [](const OwnDriverMissing& e) {
            return fmt::format(
                "the Lumaro virtual display driver is not installed ({}). Install it as drivers/windows-idd/README.md "
                "describes (test signing, then devgen and pnputil, elevated), or stream an existing monitor with "
                "--monitor 0",
                e.detail);
          },
          [](const OutsideDriverMissing& e) {
            return fmt::format(
                "{}. The Virtual Display Driver is evaluated in docs/vdd-evaluation.md and is not installed by KIVO "
                "yet; use --virtual-driver ours, or stream an existing monitor with --monitor 0",
                e.detail);
          },
          [](const NoDriverInstalled& e) {
            return fmt::format(
                "no virtual display driver is installed ({}). Install the Lumaro driver as "
                "drivers/windows-idd/README.md describes, or stream an existing monitor with --monitor 0",
                e.detail);
          },
          [](const PairingFailed& e) { return e.detail; },
          [](const Failed& e) { return e.detail; },
      },
      value);
}

// The three alternatives that is_driver_missing() accepts share 7, so the code tells that a driver
// is missing but not which one; Failed has the general 1.
int HostError::exit_code() const {
  return std::visit(Overload{
                        [](const NoSuchMonitor&) { return 3; },
                        [](const NoHardwareEncoder&) { return 4; },
                        [](const CannotListen&) { return 5; },
                        [](const OwnDriverMissing&) { return 7; },
                        [](const OutsideDriverMissing&) { return 7; },
                        [](const NoDriverInstalled&) { return 7; },
                        [](const PairingFailed&) { return 8; },
                        [](const Failed&) { return 1; },
                    },
                    value);
}

}  // namespace lumaro::serve
