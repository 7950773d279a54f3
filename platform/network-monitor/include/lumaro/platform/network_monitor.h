// The connected networks of this computer, shaped after the Network List Manager: each network
// has a name, a category (public, private, domain authenticated) and connectivity flags. Every
// call asks the system afresh; a failure is the system's text. A monitor is used by one thread
// at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lumaro/base/error.h"

namespace lumaro::platform::network_monitor {

// NLM_NETWORK_CATEGORY.
inline constexpr std::uint32_t NLM_NETWORK_CATEGORY_PUBLIC = 0;
inline constexpr std::uint32_t NLM_NETWORK_CATEGORY_PRIVATE = 1;
inline constexpr std::uint32_t NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED = 2;

// NLM_CONNECTIVITY flags.
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV4_LOCALNETWORK = 0x20;
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV4_INTERNET = 0x40;
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV6_LOCALNETWORK = 0x200;
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV6_INTERNET = 0x400;

struct ConnectedNetwork {
  std::string name;
  std::uint32_t category = NLM_NETWORK_CATEGORY_PUBLIC;
  std::uint32_t connectivity = 0;
  bool operator==(const ConnectedNetwork&) const = default;
};

class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  // The connected networks in the system's order.
  virtual std::expected<std::vector<ConnectedNetwork>, base::TextError> connected_networks() = 0;
};

}  // namespace lumaro::platform::network_monitor
