#include "lumaro/engine_host/host_log_route.h"

#include "lumaro/serve/host_log.h"

namespace lumaro::engine_host {

HostLogRoute::HostLogRoute(host_app::Engine& engine) {
  serve::set_host_log_hook([&engine](std::string_view line) { engine.log_line(line); });
}

HostLogRoute::~HostLogRoute() { serve::set_host_log_hook({}); }

}  // namespace lumaro::engine_host
