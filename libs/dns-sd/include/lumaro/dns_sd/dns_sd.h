// DnsSd: the DNS service discovery client. It publishes one service record (register) and finds
// and resolves the instances of one service type (browse), over the system's DNS service
// functions (DnsServiceApi) that the platform layer hands to open_dns_sd.
//
// Ownership: the client is shared (std::shared_ptr); every registration keeps the table alive.
// Dropping a DnsSdRegistration withdraws the service.
// Threads: register_service and browse block their caller (a registration up to 5 s, a browse for
// its time-out plus at most 3 s); calls from several threads may run at once. System callbacks run
// on the table's threads and touch only the context of their own request, each under its own
// mutex; resolve callbacks find their context through a process-wide registry by request id, so a
// callback that comes after its browse ended does nothing.
// Errors: texts (base::TextError) as the system's refusals and time-outs are reported.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/dns_sd/dns_service_api.h"

namespace lumaro::dns_sd {

inline constexpr std::string_view DNS_SD_DOMAIN = "local";
inline constexpr std::string_view FALLBACK_DNS_HOST = "lumaro-host";
inline constexpr std::size_t MAX_BROWSE_NAMES = 32;
inline constexpr std::size_t MAX_BROWSE_RECORDS = 256;
inline constexpr std::size_t MAX_NAME_UNITS = 512;
inline constexpr std::size_t MAX_BROWSED_TXT_PAIRS = 16;
inline constexpr std::size_t MAX_TXT_VALUE_BYTES = 200;
inline constexpr std::chrono::seconds REGISTER_WAIT{5};
inline constexpr std::chrono::seconds CANCEL_WAIT{3};

struct TxtPair {
  std::string key;
  std::string value;
  bool operator==(const TxtPair&) const = default;
};

struct Ipv4SocketAddress {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  sockaddr_in to_sockaddr() const;
  std::string to_string() const;  // "a.b.c.d:port"
  bool operator==(const Ipv4SocketAddress&) const = default;
};

struct ServiceRecord {
  std::string instance;      // the instance label, at most 63 bytes
  std::vector<TxtPair> txt;  // published in this order
  std::string service_type;  // "_lumaroapp._udp"
  std::uint16_t port = 0;
};

struct BrowsedService {
  std::string label;         // the instance name up to its first "._"
  std::vector<TxtPair> txt;  // at most 16 pairs, values at most 200 bytes
  Ipv4SocketAddress address;  // port never 0
  bool operator==(const BrowsedService&) const = default;
};

// A confirmed registration; dropping it withdraws the service (blocking up to 3 s while the
// system confirms).
class DnsSdRegistration {
 public:
  virtual ~DnsSdRegistration() = default;
  virtual bool is_confirmed() const = 0;
};

class DnsSd {
 public:
  virtual ~DnsSd() = default;

  // Publishes `record` and waits until the system confirms it.
  virtual std::expected<std::unique_ptr<DnsSdRegistration>, base::TextError> register_service(
      const ServiceRecord& record) = 0;
  // Finds the instances of `service_type` for half the time-out, then resolves them side by side
  // until the time-out; instances without an IPv4 address or port, and duplicate addresses, are
  // left out.
  virtual std::expected<std::vector<BrowsedService>, base::TextError> browse(std::string_view service_type,
                                                                            std::chrono::nanoseconds timeout) = 0;
};

struct DnsSdOptions {
  // This computer's DNS host name; empty means the system's host name.
  std::function<std::string()> computer_name;
  std::chrono::nanoseconds register_wait = REGISTER_WAIT;
  std::chrono::nanoseconds cancel_wait = CANCEL_WAIT;
};

// The client over `api`; nothing when there is no table (the system has no DNS service functions).
std::shared_ptr<DnsSd> open_dns_sd(std::shared_ptr<DnsServiceApi> api, DnsSdOptions options = {});

// The instance label, a dot, the service type, a dot and "local".
std::string service_instance_name(const ServiceRecord& record);

// The host name that is registered: the ASCII letters, digits and "-" of the computer's name, or
// "lumaro-host" when none remain, then ".local".
std::string dns_host_name(std::string_view computer_name);

// Entries of the process-wide resolve registry: the resolves of running browses and those whose
// cancel was refused before their callback came (each goes when that callback comes).
std::size_t resolve_requests_in_flight();

}  // namespace lumaro::dns_sd
