// The discovery responder on UDP 47802: devices ask with a 6-byte query ("LMDQ" for the host
// record, "LMDD" for the host information record) and the host answers the sender with the
// matching record. Also the host's discovery settings, the rules that clean its name and
// language tag, and the broadcast addresses its own device search uses.
//
// Ownership: DiscoverySocket owns its UDP socket and closes it when dropped; the responder only
// borrows it. The text rules and encoders are pure functions.
// Threads: run_discovery_responder runs on the caller's thread (the host's "discovery" thread)
// and shares nothing but the socket and the stop check; its records and rate buckets are its own.
// Errors: building a record fails with a ProtocolError; socket set-up fails with SystemError.
// Malformed queries, receive and send failures are dropped without a word.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/log.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/protocol/protocol_error.h"

namespace lumaro::transport {

inline constexpr std::uint16_t DISCOVERY_PORT = 47802;
inline constexpr std::size_t MAX_HOST_NAME_BYTES = 64;
inline constexpr std::size_t MAX_LANGUAGE_TAG_BYTES = 35;
inline constexpr std::string_view FALLBACK_HOST_NAME = "Lumaro host";
inline constexpr std::chrono::milliseconds DISCOVERY_READ_TIMEOUT{100};

// Platform codes; the platform byte of the host information record is the code + 1.
inline constexpr std::uint8_t PLATFORM_WINDOWS = 0;
inline constexpr std::uint8_t PLATFORM_MACOS = 1;
inline constexpr std::uint8_t PLATFORM_LINUX = 2;

// Queries take exactly 6 bytes; the answers' burst and refill per query kind.
inline constexpr std::size_t DISCOVERY_QUERY_BYTES = 6;
inline constexpr double DISCOVERY_BURST = 32.0;
inline constexpr double DISCOVERY_REFILL_PER_SECOND = 16.0;

inline constexpr std::string_view DISCOVERY_OFF_LINE =
    "discovery: off, no listener is on 0.0.0.0, so nothing can be announced to the network";
inline constexpr std::string_view DISCOVERY_FAILED_PREFIX = "discovery: cannot announce this host: ";

// A failed system call: the errno value, printed as the system's text and the number.
struct SystemError {
  int code = 0;

  // "Address already in use (os error 98)".
  std::string text() const;
  bool operator==(const SystemError&) const = default;
};

// --- Text rules -----------------------------------------------------------------------------

// U+0000..U+001F and U+007F..U+009F.
bool is_control_char(char32_t c);
// The Unicode White_Space characters.
bool is_white_space(char32_t c);
// Valid UTF-8 holding no control character (empty text passes).
bool is_clean_text(std::string_view text);

// Control characters and every character of `also_blank` become spaces, white space is trimmed
// at both ends, the rest is cut at the last character boundary at or below `max_bytes` and
// trimmed at the end again. Bytes that are not valid UTF-8 become U+FFFD. May give "".
std::string clean_display_text(std::string_view text, std::size_t max_bytes, std::u32string_view also_blank = {});

// The host-name rule: clean_display_text(text, 64), or "Lumaro host" when nothing remains.
std::string host_display_name(std::string_view text);

// FNV-1a 64 over the bytes of the (cleaned) name.
std::uint64_t host_id_for_name(std::string_view name);

// The language-tag rule: "_" becomes "-", white space is trimmed; the tag must be 2..35 bytes
// of a 2..3-letter first part and 1..8-letter-or-digit further parts. Letter case is kept.
std::optional<std::string> normalize_language_tag(std::string_view tag);

// --- Settings and records -------------------------------------------------------------------

// The IPv4 socket address a.b.c.d:port.
sockaddr_storage ipv4_socket_address(std::uint32_t host_order_address, std::uint16_t port);

struct DiscoveryConfig {
  std::string name;                     // cleaned by the host-name rule, 1..64 bytes
  std::optional<std::string> language;  // cleaned by the language-tag rule
  std::uint8_t platform = PLATFORM_WINDOWS;
  sockaddr_storage bind = ipv4_socket_address(INADDR_ANY, DISCOVERY_PORT);
  std::uint64_t host_id = 0;            // host_id_for_name(name)

  // The settings for a raw computer name: cleaned name, its id, no language, the default bind.
  static DiscoveryConfig for_name(std::string_view raw_name);
  // for_name of this computer's host name.
  static DiscoveryConfig defaults();
};

// This computer's host name as the system reports it; "" when it cannot be read.
std::string computer_host_name();

struct HostRecord {
  std::string name;
  std::uint64_t host_id = 0;
  std::uint16_t control_port = 0;  // the network listener's port when it is on IPv4 0.0.0.0, else 0
  std::uint16_t stream_port = 0;   // the stream listener's port when it is on IPv4 0.0.0.0, else 0
  bool operator==(const HostRecord&) const = default;
};

// The record the server announces for its listeners' local addresses; nothing when neither
// listener is on IPv4 0.0.0.0 (with a non-zero port for the network listener).
std::optional<HostRecord> host_record_for_listeners(const DiscoveryConfig& config,
                                                    const std::optional<sockaddr_storage>& network_listener,
                                                    const std::optional<sockaddr_storage>& stream_listener);

// "LMDR", version, id, ports, name. InvalidField("host name") for an empty name, a control
// character or bytes that are not UTF-8; TooLong above 64 bytes; InvalidField("host ports")
// when both ports are 0.
std::expected<base::Bytes, protocol::ProtocolError> encode_host_record(const HostRecord& record);

// "LMDI", version, id, platform + 1, language. TooLong for a tag above 255 bytes and
// InvalidField("platform") for code 255, whose byte would wrap to the invalid 0.
std::expected<base::Bytes, protocol::ProtocolError> encode_host_info(std::uint64_t host_id,
                                                                    std::optional<std::string_view> language,
                                                                    std::uint8_t platform);

// --- Socket and responder -------------------------------------------------------------------

class DiscoverySocket {
 public:
  int fd() const { return fd_.get(); }
  std::expected<sockaddr_storage, SystemError> local_address() const;
  // 0 when the address cannot be read.
  std::uint16_t local_port() const;

 private:
  friend std::expected<DiscoverySocket, SystemError> bind_discovery_socket(const sockaddr_storage&);
  explicit DiscoverySocket(int fd) : fd_(fd) {}
  base::UniqueFd fd_;
};

// A UDP socket bound to `bind` with a 100 ms receive time-out; on failure it is closed.
std::expected<DiscoverySocket, SystemError> bind_discovery_socket(const sockaddr_storage& bind);

enum class DiscoveryQuery : std::uint8_t { HostRecord, HostInfo };

// The kind of a query: 6 bytes opening with "LMDQ" or "LMDD"; anything else is no query.
std::optional<DiscoveryQuery> parse_discovery_query(base::ByteView datagram);

using StopCheck = std::function<bool()>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Answers queries until `should_stop` (asked before every receive) says stop. Each query kind has
// its own bucket: 32 answers at once, then 16 a second. Fails at once, answering nothing, when a
// record cannot be built. `now` replaces the steady clock (tests); empty means the real one.
std::expected<void, protocol::ProtocolError> run_discovery_responder(const DiscoverySocket& socket,
                                                                     const HostRecord& record,
                                                                     std::optional<std::string_view> language,
                                                                     std::uint8_t platform,
                                                                     const StopCheck& should_stop,
                                                                     const SteadyNow& now = {});

// Starts the thread "discovery" running the responder; a responder error is logged as
// "discovery: cannot announce this host: {}" and ends the thread. The socket must outlive the
// thread and `should_stop` must become true before the thread is joined.
std::expected<std::jthread, SystemError> start_discovery_thread(const DiscoverySocket& socket, HostRecord record,
                                                                std::optional<std::string> language,
                                                                std::uint8_t platform, StopCheck should_stop,
                                                                base::Logger log);

// --- Broadcast targets ----------------------------------------------------------------------

// One address of a network interface as the system lists it.
struct InterfaceAddress {
  // Operational status as the system numbers it: 1 up, 2 down, ... 4 unknown.
  enum class Status : std::uint8_t { Up = 1, Down = 2, Testing = 3, Unknown = 4, Dormant = 5, NotPresent = 6,
                                     LowerLayerDown = 7 };
  Status status = Status::Up;
  bool ipv6 = false;
  std::uint32_t address = 0;                   // IPv4, host order
  std::uint32_t netmask = 0;                   // IPv4, host order
  std::optional<std::uint32_t> broadcast;      // IPv4, host order, when the system reports one
};

// 255.255.255.255:port, then the broadcast address of every IPv4 interface that is up or of
// unknown status and not in 127.0.0.0/8, without duplicates; /31 and /32 interfaces without a
// reported broadcast address are skipped.
std::vector<sockaddr_in> broadcast_targets_from(std::span<const InterfaceAddress> interfaces, std::uint16_t port);

// This computer's interface addresses; nothing when they cannot be listed.
std::optional<std::vector<InterfaceAddress>> list_interface_addresses();

// broadcast_targets_from over this computer's interfaces (only the first entry when they cannot
// be listed).
std::vector<sockaddr_in> broadcast_targets(std::uint16_t port);

}  // namespace lumaro::transport
