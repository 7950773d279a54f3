// HardwareEncoder: one activated, configured hardware encoder transform for one EncoderConfig.
// create_encoder activates the candidate, unlocks it for asynchronous use, hands it the
// session's DXGI device manager, sets low latency and rate control, describes the output and
// the NV12 input, prints which properties the encoder took and which optional features it
// offers ("encoder {name}: properties ..."), and starts streaming.
//
// Ownership: a HardwareEncoder owns its interface references and is move-only; dropping it runs
// release_encoder (end of stream, end streaming, shutdown, ShutdownObject). Used by one thread
// at a time. Errors are texts; a system failure's text follows a text ending in ": ".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/error.h"
#include "lumaro/base/log.h"
#include "lumaro/encode/encoder_discovery.h"
#include "lumaro/platform/media_foundation.h"
#include "lumaro/protocol/session_messages.h"

namespace lumaro::encode {

struct EncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate_mhz = 60000;
  std::uint32_t bitrate_kbps = 8000;
  protocol::VideoCodec codec = protocol::VideoCodec::h264;
  bool operator==(const EncoderConfig&) const = default;
};

struct PropertyResult {
  std::string name;
  bool accepted = false;
  bool operator==(const PropertyResult&) const = default;
};

class HardwareEncoder {
 public:
  HardwareEncoder() = default;
  ~HardwareEncoder();
  HardwareEncoder(HardwareEncoder&& other) noexcept;
  HardwareEncoder& operator=(HardwareEncoder&& other) noexcept;
  HardwareEncoder(const HardwareEncoder&) = delete;
  HardwareEncoder& operator=(const HardwareEncoder&) = delete;

  std::string name;
  std::optional<base::Bytes> sequence_header;
  platform::graphics::ComPtr<platform::media_foundation::MfTransform> transform;
  platform::graphics::ComPtr<platform::media_foundation::MfMediaEventGenerator> events;
  platform::graphics::ComPtr<platform::media_foundation::MfActivate> activation;
  platform::graphics::ComPtr<platform::media_foundation::CodecApi> codec_api;  // null when the encoder has none
  std::uint32_t output_buffer_size = 0;
  bool provides_samples = true;
  // The output buffer reused for every output when the encoder does not provide samples.
  platform::graphics::ComPtr<platform::media_foundation::MfMediaBuffer> output_buffer;
  // Whether release_encoder still has to run.
  bool live = false;
};

// kbit/s as bit/s, saturated to 2^32 - 1.
std::uint32_t bits_per_second(std::uint32_t kbps);

// The frame-rate fraction of a rate in millihertz: r = max(mhz, 1), g = gcd(r, 1000), r/g over
// 1000/g.
std::pair<std::uint32_t, std::uint32_t> frame_rate_fraction(std::uint32_t frame_rate_mhz);

std::expected<HardwareEncoder, base::TextError> create_encoder(
    const EncoderCandidate& candidate, const EncoderConfig& config,
    const platform::graphics::ComPtr<platform::media_foundation::MfDxgiDeviceManager>& manager,
    const base::Logger& log = base::Logger());
void release_encoder(HardwareEncoder& encoder);
// New output buffer size, sample ownership and sequence header (also after a stream change).
std::expected<void, base::TextError> refresh_output_info(HardwareEncoder& encoder);
// A new media type described as NV12 at the config's size and rate.
std::expected<platform::graphics::ComPtr<platform::media_foundation::MfMediaType>, base::TextError> nv12_media_type(
    const EncoderConfig& config);

// The steps of create_encoder, exposed for tests.
platform::win32::HResult describe_video_type(platform::media_foundation::MfMediaType& type,
                                             const platform::win32::Guid& subtype, const EncoderConfig& config);
std::vector<PropertyResult> set_codec_api(platform::media_foundation::CodecApi& api, std::uint32_t bitrate_kbps);
std::vector<PropertyResult> optional_features(platform::media_foundation::CodecApi& api);
std::string properties_report(const std::vector<PropertyResult>& properties);
std::expected<void, base::TextError> set_nv12_input(platform::media_foundation::MfTransform& transform,
                                                    const EncoderConfig& config);

}  // namespace lumaro::encode
