#include "lumaro/host_app/engine_config.h"

namespace lumaro::host_app {

EngineConfig EngineConfig::make(transport::DiscoveryConfig discovery, std::shared_ptr<transport::Keyring> keyring) {
  EngineConfig config;
  config.discovery = std::move(discovery);
  config.keyring = std::move(keyring);
  return config;
}

transport::DiscoveryConfig discovery_defaults() { return transport::DiscoveryConfig::defaults(); }

}  // namespace lumaro::host_app
