/*
 * Lists the hardware video encoders for a codec, each with a readable name and, where it reports
 * one, the adapter it belongs to. enum_encoders asks Media Foundation and fills the candidates
 * through the two attribute readers. An unreadable name or adapter does not remove a candidate;
 * only a failed enumeration is an error.
 */
#include "lumaro/encode/encoder_discovery.h"

#include <array>

#include "lumaro/platform/win32.h"

#include "lumaro/base/utf16.h"

namespace lumaro::encode {

namespace {

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;
using namespace lumaro::platform::media_foundation;

// Strict UTF-16 to UTF-8: nothing when a surrogate is unpaired.
std::optional<std::string> strict_utf8(std::u16string_view s) { return base::utf16_to_utf8(s); }

}  // namespace

const Guid& codec_subtype(protocol::VideoCodec codec) {
  switch (codec) {
    case protocol::VideoCodec::h264: return MFVideoFormat_H264;
    case protocol::VideoCodec::hevc: return MFVideoFormat_HEVC;
    case protocol::VideoCodec::av1: return MFVideoFormat_AV1;
  }
  // Reached only for a value outside the enumeration.
  return MFVideoFormat_H264;
}

// The low part fills the lower 32 bits: high 1 and low 0x10 give 0x100000010. encoder_adapter_luid
// builds its number in the same layout, so the two can be compared.
std::uint64_t luid_value(const Luid& luid) {
  return std::uint64_t{luid.low_part} | std::uint64_t{static_cast<std::uint32_t>(luid.high_part)} << 32;
}

std::optional<std::uint64_t> encoder_adapter_luid(const MfActivate& activation) {
  if (auto size = activation.get_blob_size(MFT_ENUM_ADAPTER_LUID); size && *size == 8) {
    std::array<std::uint8_t, 8> blob{};
    if (auto read = activation.get_blob(MFT_ENUM_ADAPTER_LUID, blob); read && *read == 8) {
      std::uint64_t v = 0;
      // Goes from the last byte to the first because the blob is little-endian: 10 00 00 00 01 00
      // 00 00 gives 0x100000010.
      for (int i = 7; i >= 0; --i) v = v << 8 | blob[static_cast<std::size_t>(i)];
      return v;
    }
  }
  if (auto v = activation.get_uint64(MFT_ENUM_ADAPTER_LUID)) return *v;
  return std::nullopt;
}

std::string encoder_friendly_name(const MfActivate& activation) {
  auto name = activation.get_allocated_string(MFT_FRIENDLY_NAME_Attribute);
  if (!name || !*name) return "unnamed encoder";
  auto utf8 = strict_utf8(**name);
  if (!utf8) return "unnamed encoder";
  return *utf8;
}

// Returns an empty list, not an error, when no encoder matches. The candidates keep the order of
// the enumeration.
std::expected<std::vector<EncoderCandidate>, base::TextError> enum_encoders(protocol::VideoCodec codec) {
  const MftRegisterTypeInfo input{MFMediaType_Video, MFVideoFormat_NV12};
  const MftRegisterTypeInfo output{MFMediaType_Video, codec_subtype(codec)};
  auto found = mft_enum_ex(MFT_CATEGORY_VIDEO_ENCODER,
                           MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, &input,
                           &output);
  if (!found) return std::unexpected(base::TextError{"MFTEnumEx failed: " + hresult_text(found.error())});
  std::vector<EncoderCandidate> candidates;
  for (auto& activation : *found) {
    if (!activation) continue;
    EncoderCandidate c;
    c.name = encoder_friendly_name(*activation);
    c.adapter_luid = encoder_adapter_luid(*activation);
    // Moved last, because the name and the adapter are read through this activation.
    c.activation = std::move(activation);
    candidates.push_back(std::move(c));
  }
  return candidates;
}

}  // namespace lumaro::encode
