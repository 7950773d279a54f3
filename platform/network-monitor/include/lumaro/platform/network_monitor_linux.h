// The connected networks of a Linux computer, over rtnetlink: every interface that is up, has
// its carrier, is not a loopback and holds an address of global scope is one network named after
// the interface. It has local connectivity for each family it holds an address of and internet
// connectivity for each family whose default route of the main table leaves through it. Linux
// keeps no network category: every network is public.
#pragma once

#include <memory>
#include <span>

#include "lumaro/platform/network_monitor.h"

namespace lumaro::platform::network_monitor::linux {

struct LinkFacts {
  int index = 0;
  std::string name;
  bool up = false;        // IFF_UP
  bool carrier = false;   // IFF_LOWER_UP
  bool loopback = false;  // IFF_LOOPBACK
};

// An address of global scope (AF_INET or AF_INET6) on an interface.
struct AddressFacts {
  int index = 0;
  int family = 0;
};

// A default route (destination length 0) of the main table.
struct RouteFacts {
  int index = 0;  // the outgoing interface
  int family = 0;
};

// The networks of the links in their order.
std::vector<ConnectedNetwork> networks_from(std::span<const LinkFacts> links, std::span<const AddressFacts> addresses,
                                            std::span<const RouteFacts> routes);

std::unique_ptr<NetworkMonitor> make_linux_network_monitor();

}  // namespace lumaro::platform::network_monitor::linux
