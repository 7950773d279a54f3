// DnsServiceApi: the DNS service functions the DNS-SD client needs of the system (register,
// deregister, cancel a registration, browse, cancel a browse, resolve, cancel a resolve), as one
// table of operations. The platform layers implement it: an in-process simulation for tests and
// one over the system's mDNS daemon.
//
// Shape: every operation answers at once with a Win32-style code; DNS_REQUEST_PENDING means the
// work goes on and its outcome arrives through the request's callback. Texts are UTF-16 without
// NUL. Instances and record lists handed to a callback belong to the callback (they are freed
// when dropped).
// Threads: callbacks run on threads of the implementation, concurrently with the caller, and may
// run while an operation of the caller is still returning; the outcome of a cancel may also be
// reported on the caller's thread before the cancel returns. So the caller holds no lock that its
// callbacks take while it calls the table, and a callback never calls back into the table. A
// callback may come after the matching cancel returned; the implementation keeps the callback (and
// what it holds) alive until it has run or can no longer run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::dns_sd {

// Win32 codes the client and the layers use.
inline constexpr std::uint32_t DNS_SUCCESS = 0;                        // ERROR_SUCCESS
inline constexpr std::uint32_t DNS_ERROR_NOT_ENOUGH_MEMORY = 8;        // ERROR_NOT_ENOUGH_MEMORY
inline constexpr std::uint32_t DNS_ERROR_INVALID_PARAMETER = 87;       // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t DNS_ERROR_SERVICE_NOT_ACTIVE = 1062;    // ERROR_SERVICE_NOT_ACTIVE
inline constexpr std::uint32_t DNS_ERROR_NOT_FOUND = 1168;             // ERROR_NOT_FOUND
inline constexpr std::uint32_t DNS_ERROR_CANCELLED = 1223;             // ERROR_CANCELLED
inline constexpr std::uint32_t DNS_ERROR_TIMEOUT = 1460;               // ERROR_TIMEOUT
inline constexpr std::uint32_t DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
inline constexpr std::uint32_t DNS_ERROR_RCODE_NAME_ERROR = 9003;
inline constexpr std::uint32_t DNS_ERROR_RCODE_YXDOMAIN = 9007;       // the name is taken
inline constexpr std::uint32_t DNS_REQUEST_PENDING = 9506;

inline constexpr std::uint32_t DNS_QUERY_REQUEST_VERSION1 = 1;
inline constexpr std::uint16_t DNS_TYPE_PTR = 12;

// One TXT pair; a missing key or value is a null entry of the system's arrays.
struct DnsServiceProperty {
  std::optional<std::u16string> key;
  std::optional<std::u16string> value;
  bool operator==(const DnsServiceProperty&) const = default;
};

struct DnsServiceInstance {
  std::u16string instance_name;  // the full service name: label, service type, domain
  std::u16string host_name;      // "name.local"
  std::optional<std::array<std::uint8_t, 4>> ip4;   // left out when registering: the system fills in
  std::optional<std::array<std::uint8_t, 16>> ip6;  // the computer's addresses
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::vector<DnsServiceProperty> properties;
  std::uint32_t interface_index = 0;
  bool operator==(const DnsServiceInstance&) const = default;
};

// One record of a browse result; only PTR records carry a target.
struct DnsRecord {
  std::u16string name;
  std::uint16_t type = 0;
  std::u16string ptr_target;
};

// The status and, when the system passes one, an instance the callback now owns.
using DnsRegisterCallback = std::function<void(std::uint32_t status, std::unique_ptr<DnsServiceInstance> instance)>;
using DnsBrowseCallback = std::function<void(std::uint32_t status, std::vector<DnsRecord> records)>;
using DnsResolveCallback = std::function<void(std::uint32_t status, std::unique_ptr<DnsServiceInstance> instance)>;

struct DnsServiceRegisterRequest {
  std::uint32_t version = DNS_QUERY_REQUEST_VERSION1;
  std::uint32_t interface_index = 0;
  std::shared_ptr<const DnsServiceInstance> service;
  DnsRegisterCallback on_complete;  // the registration's status, and later the deregistration's
  bool unicast = false;
};

struct DnsServiceBrowseRequest {
  std::uint32_t version = DNS_QUERY_REQUEST_VERSION1;
  std::uint32_t interface_index = 0;
  std::u16string query_name;  // "_type._udp.local"
  DnsBrowseCallback on_result;  // records as found; a final non-zero status when the browse ends
};

struct DnsServiceResolveRequest {
  std::uint32_t version = DNS_QUERY_REQUEST_VERSION1;
  std::uint32_t interface_index = 0;
  std::u16string query_name;  // a full service name as a browse found it
  DnsResolveCallback on_complete;
};

// Filled by the operation that starts a request; names the request to its cancel operation.
struct DnsServiceCancel {
  std::uint64_t reserved = 0;
};

class DnsServiceApi {
 public:
  virtual ~DnsServiceApi() = default;

  // Publishes request.service; the first callback is the outcome.
  virtual std::uint32_t service_register(const DnsServiceRegisterRequest& request, DnsServiceCancel* cancel) = 0;
  // Withdraws the registration named by request.service; DNS_REQUEST_PENDING when its completion
  // will be reported through request.on_complete.
  virtual std::uint32_t service_deregister(const DnsServiceRegisterRequest& request, DnsServiceCancel* cancel) = 0;
  // Cancels a registration that has not completed; its callback then reports the outcome.
  virtual std::uint32_t service_register_cancel(const DnsServiceCancel& cancel) = 0;
  virtual std::uint32_t service_browse(const DnsServiceBrowseRequest& request, DnsServiceCancel& cancel) = 0;
  // Ends a browse; its callback then reports a final status.
  virtual std::uint32_t service_browse_cancel(const DnsServiceCancel& cancel) = 0;
  virtual std::uint32_t service_resolve(const DnsServiceResolveRequest& request, DnsServiceCancel& cancel) = 0;
  // DNS_SUCCESS when the resolve will report nothing more; anything else leaves it running.
  virtual std::uint32_t service_resolve_cancel(const DnsServiceCancel& cancel) = 0;
};

}  // namespace lumaro::dns_sd
