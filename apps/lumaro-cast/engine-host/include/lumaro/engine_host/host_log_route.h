// While it lives, the serve host's log lines (host_log) also go to the engine's log through
// Engine::log_line; dropping it removes the hook. The engine must outlive it.
#pragma once

#include "lumaro/host_app/engine.h"

namespace lumaro::engine_host {

class HostLogRoute {
 public:
  explicit HostLogRoute(host_app::Engine& engine);
  HostLogRoute(const HostLogRoute&) = delete;
  HostLogRoute& operator=(const HostLogRoute&) = delete;
  ~HostLogRoute();
};

}  // namespace lumaro::engine_host
