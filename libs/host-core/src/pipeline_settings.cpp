/*
 * Derives a stream's bitrate limits from the configured kbps bounds and the picture size.
 */
#include "lumaro/host_core/pipeline_settings.h"

namespace lumaro::host_core {

transport::BitrateLimits bitrate_limits(const PipelineSettings& settings, std::uint16_t width, std::uint16_t height) {
  return transport::BitrateLimits::for_stream(settings.min_kbps, settings.max_kbps, width, height);
}

}  // namespace lumaro::host_core
