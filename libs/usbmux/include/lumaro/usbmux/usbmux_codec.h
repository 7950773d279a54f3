// The client side of the usbmux service's protocol: 16-byte little-endian frame headers around
// XML property-list dictionaries. write_request sends Listen, Connect or ListDevices;
// read_message reads one whole frame from a connection; decode_usbmux_message cuts the next
// message off a buffer that may hold less or more than one. Every decode failure is a text.
//
// No state and no threads: each call works on a connection or bytes the caller owns. Waiting is
// the connection's business (its read time-out).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/transport/mux_stream.h"
#include "lumaro/usbmux/plist.h"

namespace lumaro::usbmux {

inline constexpr std::uint32_t USBMUX_HEADER_LEN = 16;
inline constexpr std::uint32_t USBMUX_MAX_FRAME = 262144;
inline constexpr std::uint32_t USBMUX_VERSION = 1;
inline constexpr std::uint32_t USBMUX_PLIST_MESSAGE = 8;
inline constexpr std::uint32_t LISTEN_TAG = 1;
inline constexpr std::uint32_t CONNECT_TAG = 2;

// Result numbers the watcher reads.
inline constexpr std::uint64_t USBMUX_OK = 0;
inline constexpr std::uint64_t USBMUX_BAD_DEVICE = 2;
inline constexpr std::uint64_t USBMUX_CONNECTION_REFUSED = 3;

struct UsbmuxRequest {
  enum class Kind : std::uint16_t { ListDevices = 0, Listen = 1, Connect = 2 };
  Kind kind = Kind::Listen;
  std::uint16_t port = 0;       // Connect only: the device-side port
  std::uint32_t device_id = 0;  // Connect only
};

struct UsbmuxDevice {
  std::uint32_t device_id = 0;
  std::string udid;
  std::optional<std::uint16_t> product_id;
  std::string connection;
  bool operator==(const UsbmuxDevice&) const = default;
};

struct UsbmuxEvent {
  // No member initialisers: the alternatives must be default-constructible inside this class.
  struct Result {
    std::uint64_t number;
    bool operator==(const Result&) const = default;
  };
  struct DeviceList {
    std::vector<UsbmuxDevice> devices;
    bool operator==(const DeviceList&) const = default;
  };
  struct Attached {
    UsbmuxDevice device;
    bool operator==(const Attached&) const = default;
  };
  struct Detached {
    std::uint32_t device_id;
    bool operator==(const Detached&) const = default;
  };
  struct Other {
    std::string message_type;
    bool operator==(const Other&) const = default;
  };
  std::variant<Result, DeviceList, Attached, Detached, Other> value{Result{0}};

  // Result(3), Detached(7), Other("x"), DeviceList([...]),
  // Attached(Attached { device_id: 7, udid: "…", product_id: None, connection: "USB" }).
  std::string text() const;
  bool operator==(const UsbmuxEvent&) const = default;
};

struct UsbmuxMessage {
  UsbmuxEvent event;
  std::uint32_t tag = 0;
  std::size_t used = 0;  // the frame's length: the bytes to take off the buffer's front
};

struct UsbmuxError {
  enum class Kind : std::uint8_t { Io, Malformed };
  Kind kind = Kind::Io;
  std::string detail;  // the I/O error's text, or the malformation

  static UsbmuxError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static UsbmuxError malformed(std::string text) { return {Kind::Malformed, std::move(text)}; }
  // Io: the I/O error's own text; Malformed: "malformed usbmux message: {}".
  std::string text() const;
  bool operator==(const UsbmuxError&) const = default;
};

// Not yet a whole frame.
struct NeedMore {
  bool operator==(const NeedMore&) const = default;
};
using DecodeOutcome = std::variant<NeedMore, UsbmuxMessage, std::string /* the malformation */>;

std::expected<std::uint32_t, std::string> check_header(base::ByteView header);
DecodeOutcome decode_usbmux_message(base::ByteView bytes);
std::optional<UsbmuxDevice> parse_device(const PlistDict& dict);
std::string_view device_kind_name(std::optional<std::uint16_t> product_id);

// The request's frame (header and payload), or the failure that stops it being written.
std::expected<base::Bytes, std::string> encode_request(const UsbmuxRequest& request, std::uint32_t tag);
std::expected<void, UsbmuxError> write_request(transport::StreamWriter& connection, const UsbmuxRequest& request,
                                               std::uint32_t tag);
std::expected<UsbmuxMessage, UsbmuxError> read_message(transport::StreamReader& connection);

}  // namespace lumaro::usbmux
