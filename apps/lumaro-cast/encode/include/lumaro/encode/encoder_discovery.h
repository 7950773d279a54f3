// Discovery of the hardware encoders that Media Foundation offers as asynchronous transforms:
// for one codec, every hardware encoder that takes NV12 and produces that codec, in the
// system's order, with the adapter it runs on and its friendly name.
//
// Media Foundation must have been started by the caller. The candidates own one reference to
// their activation objects. Nothing here keeps state; any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/platform/graphics.h"
#include "lumaro/platform/media_foundation.h"
#include "lumaro/protocol/session_messages.h"

namespace lumaro::encode {

struct EncoderCandidate {
  std::optional<std::uint64_t> adapter_luid;  // low part in the low 32 bits
  std::string name;                           // the friendly name, or "unnamed encoder"
  platform::graphics::ComPtr<platform::media_foundation::MfActivate> activation;
};

// The output subtype of a codec.
const platform::win32::Guid& codec_subtype(protocol::VideoCodec codec);

// A LUID as one 64-bit value (low part in the low 32 bits, high part in the high 32 bits).
std::uint64_t luid_value(const platform::win32::Luid& luid);

// The hardware encoders for `codec`; an empty list when there are none. The only failure is
// "MFTEnumEx failed: " with the system's text.
std::expected<std::vector<EncoderCandidate>, base::TextError> enum_encoders(protocol::VideoCodec codec);

// The adapter of an activation object, from its 8-byte blob or else its 64-bit value.
std::optional<std::uint64_t> encoder_adapter_luid(const platform::media_foundation::MfActivate& activation);
// The friendly name, or "unnamed encoder" when it is missing or not valid UTF-16.
std::string encoder_friendly_name(const platform::media_foundation::MfActivate& activation);

}  // namespace lumaro::encode
