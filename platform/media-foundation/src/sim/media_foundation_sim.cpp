/*
 * Puts simulated encoders in the transform catalog and connects the fault hook to the simulated
 * computer. Each spec becomes a SimEncoder shared by the caller's handle and the catalog entry;
 * the entry makes an activation, and the activation makes an EncoderTransform over a SimBackend.
 * The backend ignores the picture and writes the frame's time as hexadecimal digits into a
 * correctly framed bitstream, from which sim_frame_time reads it back, so a frame can be followed
 * from input to output.
 */
#include "lumaro/platform/media_foundation_sim.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "lumaro/platform/sim_computer.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::sim;
using namespace lumaro::platform::graphics;

namespace lumaro::platform::media_foundation::sim {

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

// Writes one NAL unit, with a start code or a four-byte big-endian length. The length counts head
// and payload: 2 + 16 bytes give 00 00 00 12. No emulation prevention bytes are inserted; the
// payloads used here are digits and 0xA5, without zero bytes, so they cannot imitate a start code.
void put_nal(std::vector<std::uint8_t>& out, SimBitstream form, std::initializer_list<std::uint8_t> head,
             std::span<const std::uint8_t> payload = {}) {
  const std::size_t n = head.size() + payload.size();
  if (form == SimBitstream::AnnexB) {
    out.insert(out.end(), {0, 0, 0, 1});
  } else {
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), head);
  out.insert(out.end(), payload.begin(), payload.end());
}

void put_obu(std::vector<std::uint8_t>& out, std::uint8_t type, std::span<const std::uint8_t> payload) {
  // The OBU type sits above bit 3, and 0x02 says that a size field follows: type 6 gives 0x32.
  out.push_back(static_cast<std::uint8_t>(type << 3 | 0x02));
  std::size_t n = payload.size();
  // The size in LEB128, seven bits a byte with the low bits first and the top bit set while more
  // follow: 200 becomes C8 01. The loop tests at the end so that an empty payload still gets its
  // size byte of 0.
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(b);
  } while (n);
  out.insert(out.end(), payload.begin(), payload.end());
}

// Synthetic frames: parameter sets and slices with a payload of time digits and filler.
class SimBackend final : public EncoderBackend {
 public:
  explicit SimBackend(const SimEncoderSpec& spec) : spec_(spec) {}

  HResult open(const EncoderSettings& settings) override {
    if (spec_.open_error) return *spec_.open_error;
    settings_ = settings;
    return S_OK;
  }

  std::expected<std::vector<EncodedUnit>, HResult> encode(const Nv12Frame& frame, bool keyframe) override {
    // The first frame is a keyframe whether asked for or not, as a decoder could not start on
    // anything else.
    const bool key = keyframe || first_;
    first_ = false;
    EncodedUnit unit;
    unit.keyframe = key;
    unit.time = frame.time;
    unit.duration = frame.duration;
    // With empty_output the unit is still returned, with its time and keyframe flag but no bytes.
    if (!spec_.empty_output) unit.bytes = bitstream(frame.time, key);
    return std::vector<EncodedUnit>{std::move(unit)};
  }

  HResult set_bitrate(std::uint32_t bps) override {
    settings_.bitrate_bps = bps;
    return S_OK;
  }
  void close() override {}

 private:
  // Sixteen hexadecimal digits of the time, highest first, then filler: 333333 becomes
  // 0000000000051615. The unsigned cast lets negative times survive the round trip. The filler
  // 0xA5 is not a digit, which is how sim_frame_time finds the end of the number.
  std::vector<std::uint8_t> payload(std::int64_t time) const {
    std::vector<std::uint8_t> p;
    const auto t = static_cast<std::uint64_t>(time);
    for (int i = 15; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(HEX[(t >> (i * 4)) & 0xF]));
    p.insert(p.end(), spec_.payload_bytes, 0xA5);
    return p;
  }

  // Builds one access unit in the order a decoder expects: parameter sets if due, then the slice
  // carrying the payload last, where sim_frame_time looks for it. A subtype other than AV1 or HEVC
  // is written as H.264.
  std::vector<std::uint8_t> bitstream(std::int64_t time, bool key) const {
    const auto p = payload(time);
    std::vector<std::uint8_t> out;
    const Guid& st = settings_.subtype;
    // Applies to the NAL formats only; the AV1 branch writes its sequence header with every
    // keyframe regardless of this setting.
    const bool params = key && spec_.parameter_sets_in_keyframes;
    if (st == MFVideoFormat_AV1) {
      put_obu(out, 2, {});
      if (key) {
        static constexpr std::uint8_t seq[] = {0x00, 0x00, 0x00, 0x02};
        put_obu(out, 1, seq);
      }
      put_obu(out, 6, p);
    } else if (st == MFVideoFormat_HEVC) {
      if (params) {
        put_nal(out, spec_.bitstream, {0x40, 0x01, 0x0C});
        put_nal(out, spec_.bitstream, {0x42, 0x01, 0x01});
        put_nal(out, spec_.bitstream, {0x44, 0x01, 0xC1});
      }
      if (key) {
        put_nal(out, spec_.bitstream, {0x26, 0x01}, p);
      } else {
        put_nal(out, spec_.bitstream, {0x02, 0x01}, p);
      }
    } else {
      if (params) {
        put_nal(out, spec_.bitstream, {0x67, 0x64, 0x00, 0x28});
        put_nal(out, spec_.bitstream, {0x68, 0xEE, 0x3C});
      }
      if (key) {
        put_nal(out, spec_.bitstream, {0x65, 0x88}, p);
      } else {
        put_nal(out, spec_.bitstream, {0x41, 0x9A}, p);
      }
    }
    return out;
  }

  SimEncoderSpec spec_;
  EncoderSettings settings_;
  bool first_ = true;
};

class SimCatalogEntryActivation {
 public:
  static ComPtr<MfActivate> make(const std::shared_ptr<SimEncoder>& encoder) {
    const SimEncoderSpec& spec = encoder->spec;
    if (spec.empty_entry) return nullptr;
    // Captures the shared encoder and not a copy of its spec, so an activate_error set through the
    // handle after enumeration still takes effect. SimBackend copies the spec when it is made and
    // does not see later changes.
    auto maker = [encoder]() -> std::expected<std::shared_ptr<EncoderTransform>, HResult> {
      if (encoder->spec.activate_error) return std::unexpected(*encoder->spec.activate_error);
      return std::make_shared<EncoderTransform>(encoder->spec.options,
                                                std::make_unique<SimBackend>(encoder->spec), encoder->control);
    };
    auto activation = std::make_shared<EncoderActivation>(std::move(maker));
    if (spec.friendly_name) activation->set_string(MFT_FRIENDLY_NAME_Attribute, *spec.friendly_name);
    std::array<std::uint8_t, 8> blob{};
    // Lowest byte first: a LUID of 0x1234 becomes 34 12 followed by six zeros.
    for (int i = 0; i < 8; ++i) blob[i] = static_cast<std::uint8_t>(spec.adapter_luid >> (8 * i));
    switch (spec.luid_form) {
      case LuidForm::Blob: activation->set_blob(MFT_ENUM_ADAPTER_LUID, blob); break;
      case LuidForm::UInt64: activation->set_uint64(MFT_ENUM_ADAPTER_LUID, spec.adapter_luid); break;
      case LuidForm::OtherSizeBlobAndUInt64:
        // One key holds one value: the blob of another size sits under the key, and the
        // integer reading must fail over to what the activation offers as a 64-bit value.
        activation->set_uint64(MFT_ENUM_ADAPTER_LUID, spec.adapter_luid);
        break;
      case LuidForm::OtherSizeBlob:
        // Only the low four of the eight bytes, so a reader that expects a full LUID meets a blob
        // of the wrong size.
        activation->set_blob(MFT_ENUM_ADAPTER_LUID, std::span<const std::uint8_t>(blob.data(), 4));
        break;
      case LuidForm::Absent: break;
    }
    activation->set_uint32(MF_TRANSFORM_ASYNC, 1);
    return activation;
  }
};

}  // namespace

// An activation whose LUID attribute answers a blob of another size to the blob calls and a
// 64-bit value to GetUINT64 (as an attribute store with a wrapped view would).
namespace {
class MixedLuidActivation final : public MfActivate {
 public:
  MixedLuidActivation(ComPtr<MfActivate> inner, std::uint64_t luid) : inner_(std::move(inner)), luid_(luid) {
    // Takes over the inner activation's attributes, then removes the LUID so that only the
    // overrides below answer for it. Activation and shutdown go on to the inner object.
    inner_->copy_all_items(*this);
    delete_item(MFT_ENUM_ADAPTER_LUID);
  }
  std::expected<std::uint32_t, HResult> get_blob_size(const Guid& key) const override {
    if (key == MFT_ENUM_ADAPTER_LUID) return 4u;
    return MfActivate::get_blob_size(key);
  }
  std::expected<std::uint32_t, HResult> get_blob(const Guid& key, std::span<std::uint8_t> out) const override {
    if (key == MFT_ENUM_ADAPTER_LUID) {
      if (out.size() < 4) return std::unexpected(MF_E_BUFFERTOOSMALL);
      for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(luid_ >> (8 * i));
      return 4u;
    }
    return MfActivate::get_blob(key, out);
  }
  std::expected<std::uint64_t, HResult> get_uint64(const Guid& key) const override {
    if (key == MFT_ENUM_ADAPTER_LUID) return luid_;
    return MfActivate::get_uint64(key);
  }
  ComResult<MfTransform> activate_object() override { return inner_->activate_object(); }
  HResult shutdown_object() override { return inner_->shutdown_object(); }

 private:
  ComPtr<MfActivate> inner_;
  std::uint64_t luid_;
};
}  // namespace

// Replaces the installed catalog as a whole. The handles come back in the order of the specs.
std::vector<std::shared_ptr<SimEncoder>> install_sim_encoders(std::vector<SimEncoderSpec> specs) {
  std::vector<std::shared_ptr<SimEncoder>> handles;
  std::vector<EncoderCatalog::Entry> entries;
  for (auto& spec : specs) {
    auto encoder = std::make_shared<SimEncoder>();
    encoder->spec = std::move(spec);
    handles.push_back(encoder);
    // Builds a new activation at each call, from the spec as it stands then; an empty_entry spec
    // yields null.
    entries.push_back({encoder->spec.options.subtype, [encoder]() -> ComPtr<MfActivate> {
                         auto a = SimCatalogEntryActivation::make(encoder);
                         if (a && encoder->spec.luid_form == LuidForm::OtherSizeBlobAndUInt64) {
                           return std::make_shared<MixedLuidActivation>(a, encoder->spec.adapter_luid);
                         }
                         return a;
                       }});
  }
  install_transform_catalog(std::make_shared<EncoderCatalog>(std::move(entries)));
  return handles;
}

void install_sim_faults() {
  set_mf_fault_hook([](std::string_view op) -> std::optional<HResult> {
    // The current computer is looked up at each operation, not at installation, so faults always
    // come from the one in use at that moment.
    return platform::sim::SimComputer::current()->take_fault(op);
  });
}

void remove_sim_faults() { set_mf_fault_hook({}); }

// The same parameter sets that SimBackend puts in keyframes, always with start codes whatever form
// the spec uses. The bytes are repeated here, so change both places together. Subtypes other than
// HEVC and H.264 give an empty result.
std::vector<std::uint8_t> sim_parameter_sets(const Guid& subtype) {
  std::vector<std::uint8_t> out;
  if (subtype == MFVideoFormat_HEVC) {
    put_nal(out, SimBitstream::AnnexB, {0x40, 0x01, 0x0C});
    put_nal(out, SimBitstream::AnnexB, {0x42, 0x01, 0x01});
    put_nal(out, SimBitstream::AnnexB, {0x44, 0x01, 0xC1});
  } else if (subtype == MFVideoFormat_H264) {
    put_nal(out, SimBitstream::AnnexB, {0x67, 0x64, 0x00, 0x28});
    put_nal(out, SimBitstream::AnnexB, {0x68, 0xEE, 0x3C});
  }
  return out;
}

// Recovers the time that SimBackend wrote: digits 0000000000051615 followed by any amount of
// filler give 333333. Fewer than 16 bytes before the filler, or a byte that is not an upper-case
// hexadecimal digit, give nullopt.
std::optional<std::int64_t> sim_frame_time(std::span<const std::uint8_t> bytes) {
  // The last 16 hexadecimal digits before the filler.
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0xA5) --end;
  if (end < 16) return std::nullopt;
  std::uint64_t t = 0;
  for (std::size_t i = end - 16; i < end; ++i) {
    const char c = static_cast<char>(bytes[i]);
    const char* p = std::strchr(HEX, c);
    // strchr also matches the terminating zero of HEX, so a zero byte would count as digit 16
    // without the second test.
    if (!p || c == 0) return std::nullopt;
    t = t << 4 | static_cast<std::uint64_t>(p - HEX);
  }
  return static_cast<std::int64_t>(t);
}

}  // namespace lumaro::platform::media_foundation::sim
