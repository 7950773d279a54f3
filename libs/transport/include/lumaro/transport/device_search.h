// The host's own search for devices and its invitation of one device, over UDP to the device
// apps' port 47803: the device query "LMHQ" draws device announcements "LMDA"; the invitation
// "LMIV" draws the answer "LMIA".
//
// Ownership: search_devices and invite_device each open a fresh UDP socket on an ephemeral port
// and close it before they return; nothing survives a call.
// Threads: the calls run on the caller's thread and share nothing, so any number may run at once.
// Errors: a datagram that cannot be built is a ProtocolError (nothing is sent); a socket that cannot
// be opened or configured is a SystemError. Both arrive as SearchError. Send failures, malformed
// datagrams and answers from anyone but the expected sender are ignored.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/protocol/protocol_error.h"
#include "lumaro/protocol/session_messages.h"
#include "lumaro/transport/discovery.h"

namespace lumaro::transport {

inline constexpr std::uint16_t DEVICE_SEARCH_PORT = 47803;
inline constexpr std::size_t MAX_SEARCH_DEVICES = 32;
inline constexpr std::size_t MAX_SHORT_TEXT_BYTES = 64;
inline constexpr std::size_t ANNOUNCEMENT_READ_BYTES = 154;  // one more than the longest announcement
inline constexpr std::size_t INVITE_ANSWER_BYTES = 19;
inline constexpr std::size_t INVITE_ANSWER_READ_BYTES = 20;
inline constexpr int SEARCH_SENDINGS = 3;
inline constexpr int INVITE_SENDINGS = 3;
inline constexpr std::chrono::milliseconds SEARCH_MIN_WAIT{1};
inline constexpr std::chrono::milliseconds INVITE_MAX_WAIT{100};
inline constexpr std::uint8_t NO_BATTERY = 255;

// The display an announcement describes. It never carries a physical size.
struct DeviceDisplay {
  std::uint32_t refresh_mhz = 0;  // 1000..480000
  std::optional<protocol::PhysicalSize> physical_size;
  std::uint16_t width = 0;        // 1..8192
  std::uint16_t height = 0;       // 1..8192
  bool operator==(const DeviceDisplay&) const = default;
};

struct DiscoveredDevice {
  std::string name;   // 1..64 bytes
  std::string model;  // 0..64 bytes
  DeviceDisplay display;
  std::uint64_t device_id = 0;
  std::optional<std::uint8_t> battery;  // 0..100; absent when the device sent 255
  bool operator==(const DiscoveredDevice&) const = default;
};

// One announcement of a search with the IPv4 address and port it came from.
struct FoundDevice {
  DiscoveredDevice device;
  sockaddr_in source{};
};

struct Invitation {
  std::string host_name;
  std::uint64_t device_id = 0;
  std::uint64_t host_id = 0;
  std::uint32_t invitation_number = 0;
  std::uint16_t control_port = 0;
  std::uint16_t stream_port = 0;
};

// The answer byte of "LMIA"; the caller gives answers 1 and 2 their meaning.
enum class InviteAnswer : std::uint8_t { NoAnswer = 0, Answer1 = 1, Answer2 = 2 };

struct SearchError {
  enum class Kind : std::uint8_t { Protocol, System };

  Kind kind = Kind::System;
  protocol::ProtocolError protocol{};
  SystemError system{};

  static SearchError from(protocol::ProtocolError e) { return {Kind::Protocol, e, {}}; }
  static SearchError from(SystemError e) { return {Kind::System, {}, e}; }

  // The ProtocolError's text or the system's text.
  std::string text() const;
  bool operator==(const SearchError&) const = default;
};

// "LMHQ", version, host id, host name. The host name must be non-empty valid UTF-8 without
// control characters (InvalidField "host name") and at most 64 bytes (TooLong).
std::expected<base::Bytes, protocol::ProtocolError> encode_device_query(std::string_view host_name,
                                                                       std::uint64_t host_id);

// "LMIV" with the host-name checks of the query; InvalidField("host ports") when both ports are 0.
std::expected<base::Bytes, protocol::ProtocolError> encode_invitation(const Invitation& invitation);

// One length-prefixed text of at most 64 bytes of UTF-8 without control characters; `field` must
// be a string literal (it names the InvalidField).
std::expected<std::string, protocol::ProtocolError> read_short_text(base::ByteReader& reader, std::string_view field,
                                                                   bool may_be_empty);

// Reads "LMDA" whole: magic, version 6, sides 1..8192, refresh 1000..480000 mHz, battery
// 0..100 or 255, name (1..64 bytes), model (0..64 bytes), and nothing after.
std::expected<DiscoveredDevice, protocol::ProtocolError> parse_device_announcement(base::ByteView datagram);

// Reads "LMIA" whole (19 bytes): magic, version 6, the invitation's device id and number, and
// answer 1 or 2. Anything else is no answer.
std::optional<InviteAnswer> parse_invite_answer(base::ByteView datagram, const Invitation& invitation);

// Sends the device query to every target at 0, 1/6 and 2/6 of the time-out and listens until the
// time-out has passed. Gives the first announcement of at most 32 distinct devices, sorted by the
// names' bytes (arrival order among equal names). An empty target list gives an empty list at
// once. Targets that are not IPv4 cannot be reached from the IPv4 socket and are passed over.
std::expected<std::vector<FoundDevice>, SearchError> search_devices(std::span<const sockaddr_storage> targets,
                                                                    std::string_view host_name,
                                                                    std::uint64_t host_id,
                                                                    std::chrono::nanoseconds timeout);

// Sends the invitation at 0, 1/3 and 2/3 of the time-out from a socket of the device address's
// family and gives the first valid answer that comes from exactly that address and port. No
// answer at the time-out or once `should_stop` says stop (asked at least ten times a second).
std::expected<InviteAnswer, SearchError> invite_device(const sockaddr_storage& device, const Invitation& invitation,
                                                       std::chrono::nanoseconds timeout, const StopCheck& should_stop);

}  // namespace lumaro::transport
