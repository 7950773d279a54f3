/*
 * Creates, configures and shuts down one asynchronous hardware encoder. create_encoder activates a
 * candidate, gives it the GPU device, sets the codec properties and then the output and input
 * types, and finally starts the stream; that order matters, since later steps build on earlier
 * ones. Refused codec properties are only logged, while a refused device or media type ends the
 * creation. Responsibility for the shutdown starts with ActivationGuard and passes to the
 * HardwareEncoder, whose live flag makes release_encoder act once.
 */
#include "lumaro/encode/hardware_encoder.h"

#include <numeric>
#include <utility>

#include "lumaro/platform/win32.h"
#include "lumaro/host_core/stream_choice.h"

namespace lumaro::encode {

namespace {

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;
using namespace lumaro::platform::media_foundation;

base::TextError error(std::string text) { return base::TextError{std::move(text)}; }
base::TextError error(std::string_view prefix, HResult hr) {
  return base::TextError{std::string(prefix) + hresult_text(hr)};
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Shuts the candidate down unless dismissed (the creation's failure path before step 17).
class ActivationGuard {
 public:
  explicit ActivationGuard(ComPtr<MfActivate> activation) : activation_(std::move(activation)) {}
  ~ActivationGuard() {
    if (activation_) activation_->shutdown_object();
  }
  // Drops the reference without a shutdown, so the destructor finds nothing to do.
  void dismiss() { activation_.reset(); }
  ActivationGuard(const ActivationGuard&) = delete;
  ActivationGuard& operator=(const ActivationGuard&) = delete;

 private:
  ComPtr<MfActivate> activation_;
};

}  // namespace

HardwareEncoder::~HardwareEncoder() { release_encoder(*this); }

// Taking over the live flag leaves the source with false, so its destructor does not shut down the
// encoder that now belongs here.
HardwareEncoder::HardwareEncoder(HardwareEncoder&& o) noexcept
    : name(std::move(o.name)),
      sequence_header(std::move(o.sequence_header)),
      transform(std::move(o.transform)),
      events(std::move(o.events)),
      activation(std::move(o.activation)),
      codec_api(std::move(o.codec_api)),
      output_buffer_size(o.output_buffer_size),
      provides_samples(o.provides_samples),
      output_buffer(std::move(o.output_buffer)),
      live(std::exchange(o.live, false)) {}

HardwareEncoder& HardwareEncoder::operator=(HardwareEncoder&& o) noexcept {
  if (this != &o) {
    // The encoder held so far has to be shut down before its references are overwritten;
    // afterwards nothing could reach it any more.
    release_encoder(*this);
    name = std::move(o.name);
    sequence_header = std::move(o.sequence_header);
    transform = std::move(o.transform);
    events = std::move(o.events);
    activation = std::move(o.activation);
    codec_api = std::move(o.codec_api);
    output_buffer_size = o.output_buffer_size;
    provides_samples = o.provides_samples;
    output_buffer = std::move(o.output_buffer);
    live = std::exchange(o.live, false);
  }
  return *this;
}

// Stops at the largest 32-bit value instead of wrapping: 4294967 kbps gives 4294967000, but
// 4294968 kbps would be 4294968000 and gives 4294967295.
std::uint32_t bits_per_second(std::uint32_t kbps) {
  const std::uint64_t bps = std::uint64_t{kbps} * 1000;
  return bps > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(bps);
}

// Takes the rate in thousandths of a frame per second and reduces it over 1000 by the greatest
// common divisor: 59940 has the divisor 20 and gives 2997/50, and 60000 gives 60/1. Zero is raised
// to 1, so the result is 1/1000 and the numerator is never zero.
std::pair<std::uint32_t, std::uint32_t> frame_rate_fraction(std::uint32_t frame_rate_mhz) {
  const std::uint32_t r = std::max<std::uint32_t>(frame_rate_mhz, 1);
  std::uint32_t a = r;
  std::uint32_t b = 1000;
  while (b != 0) a = std::exchange(b, a % b);
  return {r / a, 1000 / a};
}

// Describes the NV12 input and the compressed output alike, so size, rate and colour agree on both
// sides and only the subtype differs. The first failure skips the remaining attributes and is
// returned, which can leave the type partly filled.
HResult describe_video_type(MfMediaType& type, const Guid& subtype, const EncoderConfig& config) {
  const auto [num, den] = frame_rate_fraction(config.frame_rate_mhz);
  HResult hr = type.set_guid(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  if (!failed(hr)) hr = type.set_guid(MF_MT_SUBTYPE, subtype);
  if (!failed(hr)) hr = type.set_uint64(MF_MT_FRAME_SIZE, pack_2u32(config.width, config.height));
  if (!failed(hr)) hr = type.set_uint64(MF_MT_FRAME_RATE, pack_2u32(num, den));
  if (!failed(hr)) hr = type.set_uint64(MF_MT_PIXEL_ASPECT_RATIO, pack_2u32(1, 1));
  if (!failed(hr)) hr = type.set_uint32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  if (!failed(hr)) hr = type.set_uint32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709);
  if (!failed(hr)) hr = type.set_uint32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
  if (!failed(hr)) hr = type.set_uint32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709);
  if (!failed(hr)) hr = type.set_uint32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709);
  return hr;
}

// Tries each property on its own and records the outcome, so one refusal does not stop the others
// or fail the creation.
std::vector<PropertyResult> set_codec_api(CodecApi& api, std::uint32_t bitrate_kbps) {
  std::vector<PropertyResult> results;
  auto set = [&](const Guid& property, Variant value, std::string name) {
    const HResult hr = api.set_value(property, value);
    value.clear();
    results.push_back({std::move(name), !failed(hr)});
    return !failed(hr);
  };
  set(CODECAPI_AVLowLatencyMode, Variant::boolean(true), "low-latency mode");
  // Low-delay VBR is tried only after CBR was refused, so the report then lists both attempts.
  if (!set(CODECAPI_AVEncCommonRateControlMode, Variant::ui4(eAVEncCommonRateControlMode_CBR), "CBR")) {
    set(CODECAPI_AVEncCommonRateControlMode, Variant::ui4(eAVEncCommonRateControlMode_LowDelayVBR), "low-delay VBR");
  }
  set(CODECAPI_AVEncCommonMeanBitRate, Variant::ui4(bits_per_second(bitrate_kbps)), "bitrate");
  set(CODECAPI_AVEncMPVDefaultBPictureCount, Variant::ui4(0), "B-frames off");
  set(CODECAPI_AVEncMPVGOPSize, Variant::ui4(0xFFFF), "long GOP");
  // With a GOP of 0xFFFF, 65535 frames, regular keyframes are about 18 minutes apart at 60 frames
  // per second. Other keyframes have to be forced.
  return results;
}

// Only asks and sets nothing. Any result other than S_OK counts as not supported, even another
// success code.
std::vector<PropertyResult> optional_features(CodecApi& api) {
  const std::pair<Guid, const char*> features[] = {
      {CODECAPI_AVEncVideoGradualIntraRefresh, "gradual intra refresh"},
      {CODECAPI_AVEncVideoIntraLayerPrediction, "intra layer prediction"},
      {CODECAPI_AVEncSliceGenerationMode, "slice generation mode"},
      {CODECAPI_AVEncSliceControlMode, "slice control mode"},
      {CODECAPI_AVEncSliceControlSize, "slice control size"},
  };
  std::vector<PropertyResult> results;
  for (const auto& [guid, name] : features) results.push_back({name, api.is_supported(guid) == S_OK});
  return results;
}

// Keeps the given order within each group, for example "accepted: low-latency mode, bitrate;
// refused: CBR". create_encoder replaces the two labels when it prints the optional features, so a
// change of wording here must be made there too.
std::string properties_report(const std::vector<PropertyResult>& properties) {
  std::string accepted;
  std::string refused;
  for (const auto& p : properties) {
    std::string& group = p.accepted ? accepted : refused;
    if (!group.empty()) group += ", ";
    group += p.name;
  }
  std::string report;
  if (!accepted.empty()) report = "accepted: " + accepted;
  if (!refused.empty()) {
    if (!report.empty()) report += "; ";
    report += "refused: " + refused;
  }
  return report.empty() ? "no properties set" : report;
}

std::expected<ComPtr<MfMediaType>, base::TextError> nv12_media_type(const EncoderConfig& config) {
  auto type = mf_create_media_type();
  if (!type) return std::unexpected(error("MFCreateMediaType failed: ", type.error()));
  // A call that succeeds but hands back no object is reported as E_POINTER, here and in
  // create_encoder, so the pointer is not used further on.
  if (!*type) return std::unexpected(error("MFCreateMediaType failed: ", E_POINTER));
  const HResult hr = describe_video_type(**type, MFVideoFormat_NV12, config);
  if (failed(hr)) return std::unexpected(error("cannot describe NV12 frames: ", hr));
  return *type;
}

std::expected<void, base::TextError> set_nv12_input(MfTransform& transform, const EncoderConfig& config) {
  auto type = nv12_media_type(config);
  if (!type) return std::unexpected(type.error());
  // The result is kept because it is the error reported if none of the encoder's own types works
  // either.
  const HResult first = transform.set_input_type(0, *type, 0);
  if (!failed(first)) return {};
  // Falls back to the types the encoder offers, taking the NV12 ones and writing the stream's
  // values over them before trying each. The list ends when the encoder returns an error for the
  // next index.
  for (std::uint32_t i = 0;; ++i) {
    auto offered = transform.get_input_available_type(0, i);
    if (!offered) return std::unexpected(error("the encoder refused NV12 input: ", first));
    if (!*offered) continue;
    auto subtype = (*offered)->get_guid(MF_MT_SUBTYPE);
    if (!subtype || *subtype != MFVideoFormat_NV12) continue;
    if (failed(describe_video_type(**offered, MFVideoFormat_NV12, config))) continue;
    if (!failed(transform.set_input_type(0, *offered, 0))) return {};
  }
}

// Reads what the encoder states about its current output type, so that type must be set before the
// call. If the stream information cannot be read, the encoder's fields stay as they were.
std::expected<void, base::TextError> refresh_output_info(HardwareEncoder& encoder) {
  auto info = encoder.transform->get_output_stream_info(0);
  if (!info) return std::unexpected(error("GetOutputStreamInfo failed: ", info.error()));
  encoder.output_buffer_size = info->size;
  // Either flag is enough: an encoder that can provide samples is treated like one that always
  // does.
  encoder.provides_samples =
      (info->flags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
  std::optional<base::Bytes> header;
  if (auto type = encoder.transform->get_output_current_type(0); type && *type) {
    if (auto size = (*type)->get_blob_size(MF_MT_MPEG_SEQUENCE_HEADER); size && *size > 0) {
      base::Bytes blob(*size);
      if (auto read = (*type)->get_blob(MF_MT_MPEG_SEQUENCE_HEADER, blob); read && *read > 0) {
        blob.resize(*read);
        header = std::move(blob);
      }
    }
  }
  // Assigned even when no header was found, so that one from an earlier output type does not stay
  // behind.
  encoder.sequence_header = std::move(header);
  return {};
}

// Can be called repeatedly: the first call clears live, and later ones return at once. The stream
// is ended before the transform and then the activation are shut down. Results of the messages are
// ignored, since the release goes on in any case. The references themselves stay until the object
// is destroyed or assigned to.
void release_encoder(HardwareEncoder& encoder) {
  if (!std::exchange(encoder.live, false)) return;
  if (encoder.transform) {
    encoder.transform->process_message(MftMessage::NotifyEndOfStream, nullptr);
    encoder.transform->process_message(MftMessage::NotifyEndStreaming, nullptr);
    if (auto shutdown = encoder.transform->query_shutdown(); shutdown && *shutdown) (*shutdown)->shutdown();
  }
  if (encoder.activation) encoder.activation->shutdown_object();
}

std::expected<HardwareEncoder, base::TextError> create_encoder(const EncoderCandidate& candidate,
                                                               const EncoderConfig& config,
                                                               const ComPtr<MfDxgiDeviceManager>& manager,
                                                               const base::Logger& log) {
  // Created before the activation, so every early return below shuts the candidate down. As the
  // first local it is also destroyed last, after the local references to the transform are gone.
  ActivationGuard guard(candidate.activation);
  auto activated = candidate.activation->activate_object();
  if (!activated) return std::unexpected(error("ActivateObject failed: ", activated.error()));
  if (!*activated) return std::unexpected(error("ActivateObject failed: ", E_POINTER));
  ComPtr<MfTransform> transform = *activated;

  auto attributes = transform->get_attributes();
  if (!attributes) return std::unexpected(error("GetAttributes failed: ", attributes.error()));
  if (!*attributes) return std::unexpected(error("GetAttributes failed: ", E_POINTER));
  // Media Foundation keeps an asynchronous transform locked until the caller sets this attribute,
  // and a locked one refuses most calls. It therefore comes before the device and the media types.
  if (HResult hr = (*attributes)->set_uint32(MF_TRANSFORM_ASYNC_UNLOCK, 1); failed(hr)) {
    return std::unexpected(error("cannot unlock the asynchronous encoder: ", hr));
  }
  if (auto aware = (*attributes)->get_uint32(MF_SA_D3D11_AWARE); !aware || *aware == 0) {
    return std::unexpected(error("the encoder cannot take Direct3D 11 textures"));
  }
  std::vector<PropertyResult> properties;
  // A refusal here is only noted in the report and does not end the creation.
  properties.push_back({"MF_LOW_LATENCY", !failed((*attributes)->set_uint32(MF_LOW_LATENCY, 1))});

  // Has to come before the media types, so the encoder knows its GPU device when it judges them.
  if (HResult hr = transform->process_message(MftMessage::SetD3DManager, manager); failed(hr)) {
    return std::unexpected(error("the encoder refused the GPU device: ", hr));
  }

  ComPtr<CodecApi> codec_api;
  // The codec interface is optional. Without it the encoder still runs, but the report lists its
  // controls as refused and the bit rate is set only through the output type.
  if (auto api = transform->query_codec_api(); api && *api) codec_api = *api;
  if (codec_api) {
    for (auto& p : set_codec_api(*codec_api, config.bitrate_kbps)) properties.push_back(std::move(p));
  } else {
    properties.push_back({"ICodecAPI (rate control, GOP, keyframes)", false});
  }
  const std::string& name = candidate.name;
  log.log("encoder {}: properties {}", name, properties_report(properties));
  if (codec_api) {
    std::string features = properties_report(optional_features(*codec_api));
    replace_all(features, "refused:", "not supported:");
    replace_all(features, "accepted:", "supported:");
    log.log("encoder {}: optional features, not used: {}", name, features);
  }

  auto output = mf_create_media_type();
  if (!output) return std::unexpected(error("MFCreateMediaType failed: ", output.error()));
  if (!*output) return std::unexpected(error("MFCreateMediaType failed: ", E_POINTER));
  const Guid& subtype = codec_subtype(config.codec);
  if (HResult hr = describe_video_type(**output, subtype, config); failed(hr)) {
    return std::unexpected(error("cannot describe the output: ", hr));
  }
  if (HResult hr = (*output)->set_uint32(MF_MT_AVG_BITRATE, bits_per_second(config.bitrate_kbps)); failed(hr)) {
    return std::unexpected(error(hresult_text(hr)));
  }
  // AV1 gets no profile attribute, so the choice is left to the encoder.
  std::optional<std::uint32_t> profile;
  if (config.codec == protocol::VideoCodec::h264) profile = eAVEncH264VProfile_High;
  if (config.codec == protocol::VideoCodec::hevc) profile = eAVEncH265VProfile_Main_420_8;
  if (profile) {
    if (HResult hr = (*output)->set_uint32(MF_MT_MPEG2_PROFILE, *profile); failed(hr)) {
      return std::unexpected(error(hresult_text(hr)));
    }
  }
  // The output type goes first because Media Foundation encoders generally accept an input type
  // only once the output is known.
  if (HResult hr = transform->set_output_type(0, *output, 0); failed(hr)) {
    return std::unexpected(error(fmt::format("the encoder refused {} {}x{}: ", host_core::codec_name(config.codec),
                                             config.width, config.height),
                                 hr));
  }
  if (auto input = set_nv12_input(*transform, config); !input) return std::unexpected(input.error());
  // Sets the mean bit rate again now that both media types are in place. The result is not
  // checked, as the output type already carries the same rate.
  if (codec_api) {
    Variant v = Variant::ui4(bits_per_second(config.bitrate_kbps));
    codec_api->set_value(CODECAPI_AVEncCommonMeanBitRate, v);
    v.clear();
  }
  auto events = transform->query_event_generator();
  if (!events) return std::unexpected(error("the encoder has no event generator: ", events.error()));
  if (!*events) return std::unexpected(error("the encoder has no event generator: ", E_POINTER));

  HardwareEncoder encoder;
  encoder.name = name;
  encoder.transform = transform;
  encoder.events = *events;
  encoder.activation = candidate.activation;
  encoder.codec_api = codec_api;
  // The size and the sample flag are only starting values; refresh_output_info below replaces them
  // or the creation fails.
  encoder.output_buffer_size = 0;
  encoder.provides_samples = true;
  encoder.live = true;
  // The live flag is set just before, with no return in between, so exactly one owner is
  // responsible for the shutdown. A failure below destroys the local encoder, and its destructor
  // releases it.
  guard.dismiss();  // from here on release_encoder shuts it down
  if (auto refreshed = refresh_output_info(encoder); !refreshed) return std::unexpected(refreshed.error());
  if (HResult hr = transform->process_message(MftMessage::NotifyBeginStreaming, nullptr); failed(hr)) {
    return std::unexpected(error("BEGIN_STREAMING failed: ", hr));
  }
  // An asynchronous transform begins to ask for input after this message, so it is sent last, when
  // everything else is set up.
  if (HResult hr = transform->process_message(MftMessage::NotifyStartOfStream, nullptr); failed(hr)) {
    return std::unexpected(error("START_OF_STREAM failed: ", hr));
  }
  return encoder;
}

}  // namespace lumaro::encode
