// The engine's view of the computer's network connection: the networks it is connected to now.
//
// A NetworkWatcher is made by its factory on the "network-watch" thread and used only there;
// each call asks the system afresh. Errors are texts, logged by the caller.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumaro/host_app/snapshot.h"

namespace lumaro::host_app {

class NetworkWatcher {
 public:
  virtual ~NetworkWatcher() = default;
  // The connected networks in the system's order.
  virtual std::expected<std::vector<NetworkInfo>, std::string> connected_networks() = 0;
};

using NetworkWatcherFactory = std::function<std::unique_ptr<NetworkWatcher>()>;

}  // namespace lumaro::host_app
