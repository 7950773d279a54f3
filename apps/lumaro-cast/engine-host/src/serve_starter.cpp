#include "lumaro/engine_host/serve_starter.h"

#include "lumaro/serve/com_apartment.h"

namespace lumaro::engine_host {

std::expected<host_core::StartedPlatform, host_core::PlatformStartError> ServeStarter::serve_entry(bool mirroring) {
  if (!env_) env_ = environment_ ? environment_() : serve::ServeEnvironment{};
  auto host = serve::serve_entry(args_, mirroring, origin_, input_mode_, *env_);
  if (!host) {
    return std::unexpected(host_core::PlatformStartError{
        host.error().text(), host.error().kind == serve::EntryError::Kind::NoVirtualDisplay});
  }
  host_core::StartedPlatform started;
  started.offered_codecs = serve::offered_codecs(**host);
  started.platform = std::move(*host);
  return started;
}

void ServeStarter::shutdown_media_foundation() { serve::shutdown_media_foundation(); }

void ServeStarter::leave_com_apartment() { serve::leave_com(); }

}  // namespace lumaro::engine_host
