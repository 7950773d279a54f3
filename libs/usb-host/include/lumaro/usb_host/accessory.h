// Switching an Android device into accessory mode: the accessory identity (six strings), the plan
// of control transfers built from it, and the switch itself over a control-transfer table that
// the caller supplies for the device (platform/usb fills it over a USB device). No state; the
// switch runs on the caller's thread and blocks for at most one time-out per transfer. It stops
// at the first failure and never retries.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/bytes.h"

namespace lumaro::usb_host {

inline constexpr std::uint8_t AOA_GET_PROTOCOL = 51;
inline constexpr std::uint8_t AOA_SEND_STRING = 52;
inline constexpr std::uint8_t AOA_START = 53;
inline constexpr std::chrono::nanoseconds ACCESSORY_CONTROL_TIMEOUT = std::chrono::seconds(1);
// The longest identity text that can be sent, without its zero byte.
inline constexpr std::size_t MAX_ACCESSORY_STRING_LEN = 255;
inline constexpr std::size_t ACCESSORY_STRING_COUNT = 6;

struct AccessoryIdentity {
  std::string manufacturer;
  std::string model;
  std::string description;
  std::string version;
  std::string uri;
  std::string serial;

  // The identity of this program; the serial is `host_value` as 16 lower-case hex digits.
  static AccessoryIdentity make(std::uint64_t host_value);

  // The text with the given string id (0 manufacturer ... 5 serial).
  const std::string& text_of(std::size_t id) const;
  std::string& text_of(std::size_t id);
  bool operator==(const AccessoryIdentity&) const = default;
};

// The name of a string id in messages: "Manufacturer" ... "Serial".
std::string_view accessory_string_name(std::size_t id);

struct AccessoryError {
  enum class Kind : std::uint8_t { NotSupported, BadProtocolAnswer, BadString, Transfer };

  Kind kind = Kind::NotSupported;
  std::size_t received = 0;   // BadProtocolAnswer: bytes received
  std::size_t string_id = 0;  // BadString
  std::string step;           // Transfer: "get protocol", "send string" or "start"
  std::string detail;         // Transfer: the library's description of the failure

  std::string text() const;
  bool operator==(const AccessoryError&) const = default;
};

struct AccessoryStep {
  enum class Kind : std::uint8_t { GetProtocol, SendString, Start };

  Kind kind = Kind::GetProtocol;
  std::uint16_t string_id = 0;  // SendString only
  base::Bytes data;             // SendString: the text and one zero byte
  bool operator==(const AccessoryStep&) const = default;
};

// "get protocol", six "send string" steps in id order, "start"; or BadString with the id of the
// first text that is longer than 255 bytes or holds a zero byte.
std::expected<std::vector<AccessoryStep>, AccessoryError> accessory_strings(const AccessoryIdentity& identity);

// Vendor requests to one device, each with a 1 s time-out. A failure answers the library's text.
class AccessoryControl {
 public:
  virtual ~AccessoryControl() = default;
  virtual std::expected<base::Bytes, std::string> read(std::uint8_t request, std::uint16_t value,
                                                       std::uint16_t index, std::uint16_t length) = 0;
  virtual std::expected<void, std::string> write(std::uint8_t request, std::uint16_t value,
                                                 std::uint16_t index, base::ByteView data) = 0;
};

// Asks the device for its accessory protocol version, sends the identity and starts accessory
// mode. Answers the version (any above 0).
std::expected<std::uint16_t, AccessoryError> switch_to_accessory(AccessoryControl& control,
                                                                 const AccessoryIdentity& identity);

}  // namespace lumaro::usb_host
