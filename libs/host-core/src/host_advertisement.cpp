/*
 * Announces the host through DNS-SD when there is a discovery port and a listener worth
 * announcing. Null means that nothing was registered; otherwise the caller owns the registration.
 */
#include "lumaro/host_core/host_advertisement.h"

#include <optional>

#include "lumaro/dns_sd/service_record.h"
#include "lumaro/transport/discovery.h"

namespace lumaro::host_core {

std::unique_ptr<dns_sd::DnsSdRegistration> advertise_host(const std::shared_ptr<dns_sd::DnsSd>& dns_sd,
                                                          const HostServer& server, const base::LineSink& log) {
  if (!server.discovery || !server.discovery_config) return nullptr;
  const std::uint16_t port = server.discovery->local_port();
  if (port == 0) return nullptr;
  const ListenerAddresses listeners = server.listener_addresses();
  // The same test start_discovery() makes, so both ways of being found depend on the same
  // listeners.
  if (!transport::host_record_for_listeners(*server.discovery_config, listeners.network, listeners.stream)) {
    return nullptr;
  }
  const transport::DiscoveryConfig& config = *server.discovery_config;
  const base::Logger logger(log);
  auto registration = dns_sd::advertise_host(dns_sd, config.host_id, config.name, config.platform, port, logger);
  if (registration) {
    // The record is built here only to log its instance name.
    logger.log("host: advertising {} on UDP {} (Bonjour)",
               dns_sd::host_service_record(config.host_id, config.name, config.platform, port).instance, port);
  }
  return registration;
}

}  // namespace lumaro::host_core
