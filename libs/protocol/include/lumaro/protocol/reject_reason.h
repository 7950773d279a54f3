// Why the host refuses a device; sent on the wire as 1..4.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumaro::protocol {

enum class RejectReason : std::uint8_t {
  UnsupportedVersion = 1,
  Busy = 2,
  InvalidHello = 3,
  NoCommonCodec = 4,
};

// The reason's printed form is its name.
constexpr std::string_view reject_reason_name(RejectReason r) {
  switch (r) {
    case RejectReason::UnsupportedVersion: return "UnsupportedVersion";
    case RejectReason::Busy: return "Busy";
    case RejectReason::InvalidHello: return "InvalidHello";
    case RejectReason::NoCommonCodec: return "NoCommonCodec";
  }
  return "Unknown";
}

constexpr std::optional<RejectReason> reject_reason_from_wire(std::uint8_t v) {
  if (v < 1 || v > 4) return std::nullopt;
  return static_cast<RejectReason>(v);
}

}  // namespace lumaro::protocol
