// HostError: the failure of host set-up and of every console command, with its fixed text and
// the process exit code it ends `lumaro-cast` with. Plain value; printable through fmt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "lumaro/base/error.h"

namespace lumaro::serve {

struct HostError {
  struct NoSuchMonitor {
    std::size_t index = 0;
    std::size_t count = 0;
  };
  struct NoHardwareEncoder { std::string detail; };
  struct CannotListen {
    std::string address;
    std::string reason;
  };
  struct OwnDriverMissing { std::string detail; };
  struct OutsideDriverMissing { std::string detail; };
  struct NoDriverInstalled { std::string detail; };
  struct PairingFailed { std::string detail; };
  struct Failed { std::string detail; };

  using Variant = std::variant<NoSuchMonitor, NoHardwareEncoder, CannotListen, OwnDriverMissing,
                               OutsideDriverMissing, NoDriverInstalled, PairingFailed, Failed>;
  Variant value;

  static HostError no_such_monitor(std::size_t index, std::size_t count) { return {NoSuchMonitor{index, count}}; }
  static HostError no_hardware_encoder(std::string t) { return {NoHardwareEncoder{std::move(t)}}; }
  static HostError cannot_listen(std::string address, std::string reason) {
    return {CannotListen{std::move(address), std::move(reason)}};
  }
  static HostError own_driver_missing(std::string t) { return {OwnDriverMissing{std::move(t)}}; }
  static HostError outside_driver_missing(std::string t) { return {OutsideDriverMissing{std::move(t)}}; }
  static HostError no_driver_installed(std::string t) { return {NoDriverInstalled{std::move(t)}}; }
  static HostError pairing_failed(std::string t) { return {PairingFailed{std::move(t)}}; }
  static HostError failed(std::string t) { return {Failed{std::move(t)}}; }

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  // True for the three "no driver" variants, which mirroring may still get around.
  bool is_driver_missing() const;

  std::string text() const;
  // 3 no such monitor, 4 no encoder, 5 cannot listen, 7 a driver missing, 8 pairing, 1 the rest.
  int exit_code() const;
};

}  // namespace lumaro::serve
