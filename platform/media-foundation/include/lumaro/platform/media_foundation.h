// The media facility: what the encoding code needs of Media Foundation, shaped after its calls
// and failure points. Transforms are found by category, flags and media types (mft_enum_ex) as
// activation objects; an activated encoder transform is configured through attributes, media
// types, messages and its codec interface, and driven asynchronously through its events (need
// input, have output) with process_input / process_output on samples. Samples carry buffers,
// a time, a duration and attributes; the video sample allocator hands out samples over NV12
// GPU surfaces of a DXGI device manager's device.
//
// References: objects are held by std::shared_ptr (a COM reference); a pooled sample goes back
// to its allocator when its last reference is dropped. Failures are HRESULTs; a call that can
// succeed without an object gives a null pointer, which callers check as the system's do.
//
// Threads: attribute stores, samples and buffers take their own lock; a transform may be
// called from one thread at a time while its own work thread posts events.
//
// Which transforms exist is the installed TransformCatalog's (none by default):
// lm_media_foundation_linux installs encoders over libavcodec, lm_media_foundation_sim
// scriptable encoders. Failures of the layer's own calls can be injected through a fault hook
// keyed by the call's name (set_mf_fault_hook; the simulated computer's table in _sim).
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/base/live_count.h"
#include "lumaro/platform/graphics.h"
#include "lumaro/platform/win32.h"

namespace lumaro::platform::media_foundation {

// ---- Identifiers ----------------------------------------------------------------------------

// A private identifier of this layer: the family prefix with `n` in the last bytes.
constexpr win32::Guid layer_guid(std::uint16_t family, std::uint16_t n) {
  return win32::Guid{
      0x4C4D4600u,
      family,
      0x4D46,
      {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}};
}

// Categories, major types and subtypes.
inline constexpr win32::Guid MFT_CATEGORY_VIDEO_ENCODER = layer_guid(1, 1);
inline constexpr win32::Guid MFMediaType_Video = layer_guid(2, 1);
inline constexpr win32::Guid MFVideoFormat_NV12 = layer_guid(3, 103);
inline constexpr win32::Guid MFVideoFormat_H264 = layer_guid(3, 264);
inline constexpr win32::Guid MFVideoFormat_HEVC = layer_guid(3, 265);
inline constexpr win32::Guid MFVideoFormat_AV1 = layer_guid(3, 1);

// Attribute keys.
inline constexpr win32::Guid MF_MT_MAJOR_TYPE = layer_guid(4, 1);
inline constexpr win32::Guid MF_MT_SUBTYPE = layer_guid(4, 2);
inline constexpr win32::Guid MF_MT_FRAME_SIZE = layer_guid(4, 3);
inline constexpr win32::Guid MF_MT_FRAME_RATE = layer_guid(4, 4);
inline constexpr win32::Guid MF_MT_PIXEL_ASPECT_RATIO = layer_guid(4, 5);
inline constexpr win32::Guid MF_MT_INTERLACE_MODE = layer_guid(4, 6);
inline constexpr win32::Guid MF_MT_YUV_MATRIX = layer_guid(4, 7);
inline constexpr win32::Guid MF_MT_VIDEO_NOMINAL_RANGE = layer_guid(4, 8);
inline constexpr win32::Guid MF_MT_VIDEO_PRIMARIES = layer_guid(4, 9);
inline constexpr win32::Guid MF_MT_TRANSFER_FUNCTION = layer_guid(4, 10);
inline constexpr win32::Guid MF_MT_AVG_BITRATE = layer_guid(4, 11);
inline constexpr win32::Guid MF_MT_MPEG2_PROFILE = layer_guid(4, 12);
inline constexpr win32::Guid MF_MT_MPEG_SEQUENCE_HEADER = layer_guid(4, 13);
inline constexpr win32::Guid MFT_ENUM_ADAPTER_LUID = layer_guid(4, 20);
inline constexpr win32::Guid MFT_FRIENDLY_NAME_Attribute = layer_guid(4, 21);
inline constexpr win32::Guid MF_TRANSFORM_ASYNC = layer_guid(4, 22);
inline constexpr win32::Guid MF_TRANSFORM_ASYNC_UNLOCK = layer_guid(4, 23);
inline constexpr win32::Guid MF_SA_D3D11_AWARE = layer_guid(4, 24);
inline constexpr win32::Guid MF_LOW_LATENCY = layer_guid(4, 25);
inline constexpr win32::Guid MF_SA_D3D11_BINDFLAGS = layer_guid(4, 26);
inline constexpr win32::Guid MF_SA_D3D11_USAGE = layer_guid(4, 27);
inline constexpr win32::Guid MFSampleExtension_CleanPoint = layer_guid(4, 30);

// Codec interface properties.
inline constexpr win32::Guid CODECAPI_AVLowLatencyMode = layer_guid(5, 1);
inline constexpr win32::Guid CODECAPI_AVEncCommonRateControlMode = layer_guid(5, 2);
inline constexpr win32::Guid CODECAPI_AVEncCommonMeanBitRate = layer_guid(5, 3);
inline constexpr win32::Guid CODECAPI_AVEncMPVDefaultBPictureCount = layer_guid(5, 4);
inline constexpr win32::Guid CODECAPI_AVEncMPVGOPSize = layer_guid(5, 5);
inline constexpr win32::Guid CODECAPI_AVEncVideoForceKeyFrame = layer_guid(5, 6);
inline constexpr win32::Guid CODECAPI_AVEncVideoGradualIntraRefresh = {
    0x8F347DEE, 0xCB0D, 0x49BA, {0xB4, 0x62, 0xDB, 0x69, 0x27, 0xEE, 0x21, 0x01}};
inline constexpr win32::Guid CODECAPI_AVEncVideoIntraLayerPrediction = {
    0xD3AF46B8, 0xBF47, 0x44BB, {0xA2, 0x83, 0x69, 0xF0, 0xB0, 0x22, 0x8F, 0xF9}};
inline constexpr win32::Guid CODECAPI_AVEncSliceGenerationMode = {
    0x8A6BC67F, 0x9497, 0x4286, {0xB4, 0x6B, 0x02, 0xDB, 0x8D, 0x60, 0xED, 0xBC}};
inline constexpr win32::Guid CODECAPI_AVEncSliceControlMode = {
    0xE9E782EF, 0x5F18, 0x44C9, {0xA9, 0x0B, 0xE9, 0xC3, 0xC2, 0xC1, 0x7B, 0x0B}};
inline constexpr win32::Guid CODECAPI_AVEncSliceControlSize = {
    0x92F51DF3, 0x07A5, 0x4172, {0xAE, 0xFE, 0xC6, 0x9C, 0xA3, 0xB6, 0x0E, 0x35}};

// Enumeration values.
inline constexpr std::uint32_t MFT_ENUM_FLAG_SYNCMFT = 0x1;
inline constexpr std::uint32_t MFT_ENUM_FLAG_ASYNCMFT = 0x2;
inline constexpr std::uint32_t MFT_ENUM_FLAG_HARDWARE = 0x4;
inline constexpr std::uint32_t MFT_ENUM_FLAG_SORTANDFILTER = 0x40;
inline constexpr std::uint32_t MFVideoInterlace_Progressive = 2;
inline constexpr std::uint32_t MFVideoTransferMatrix_BT709 = 1;
inline constexpr std::uint32_t MFNominalRange_16_235 = 2;
inline constexpr std::uint32_t MFVideoPrimaries_BT709 = 2;
inline constexpr std::uint32_t MFVideoTransFunc_709 = 5;
inline constexpr std::uint32_t eAVEncH264VProfile_High = 100;
inline constexpr std::uint32_t eAVEncH265VProfile_Main_420_8 = 1;
inline constexpr std::uint32_t eAVEncCommonRateControlMode_CBR = 0;
inline constexpr std::uint32_t eAVEncCommonRateControlMode_PeakConstrainedVBR = 1;
inline constexpr std::uint32_t eAVEncCommonRateControlMode_UnconstrainedVBR = 2;
inline constexpr std::uint32_t eAVEncCommonRateControlMode_Quality = 3;
inline constexpr std::uint32_t eAVEncCommonRateControlMode_LowDelayVBR = 4;
inline constexpr std::uint32_t MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
inline constexpr std::uint32_t MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES = 0x200;
inline constexpr std::uint32_t MF_EVENT_FLAG_NO_WAIT = 0x1;

// Event types.
inline constexpr std::uint32_t MEError = 1;
inline constexpr std::uint32_t METransformNeedInput = 601;
inline constexpr std::uint32_t METransformHaveOutput = 602;
inline constexpr std::uint32_t METransformDrainComplete = 603;

// ---- Fault injection --------------------------------------------------------------------------

// Answers, for the call named `op`, the failure to give (0: succeed without handing out an
// object, where the call can), or nothing. The hook is process-wide; none by default.
using MfFaultHook = std::function<std::optional<win32::HResult>(std::string_view op)>;
void set_mf_fault_hook(MfFaultHook hook);
std::optional<win32::HResult> mf_fault(std::string_view op);

// ---- Attributes ---------------------------------------------------------------------------------

class MfUnknown {
 public:
  virtual ~MfUnknown() = default;
};

// IMFAttributes: a keyed store of typed values. Getters fail with MF_E_ATTRIBUTENOTFOUND for a
// missing key and MF_E_INVALIDTYPE for a value of another type.
class MfAttributes {
 public:
  using Value = std::variant<std::uint32_t, std::uint64_t, win32::Guid, std::u16string, std::vector<std::uint8_t>,
                             std::shared_ptr<MfUnknown>>;

  virtual ~MfAttributes() = default;

  virtual win32::HResult set_uint32(const win32::Guid& key, std::uint32_t value);
  virtual win32::HResult set_uint64(const win32::Guid& key, std::uint64_t value);
  virtual win32::HResult set_guid(const win32::Guid& key, const win32::Guid& value);
  virtual win32::HResult set_string(const win32::Guid& key, std::u16string_view value);
  virtual win32::HResult set_blob(const win32::Guid& key, std::span<const std::uint8_t> value);
  virtual win32::HResult set_unknown(const win32::Guid& key, std::shared_ptr<MfUnknown> value);
  virtual std::expected<std::uint32_t, win32::HResult> get_uint32(const win32::Guid& key) const;
  virtual std::expected<std::uint64_t, win32::HResult> get_uint64(const win32::Guid& key) const;
  virtual std::expected<win32::Guid, win32::HResult> get_guid(const win32::Guid& key) const;
  virtual std::expected<std::uint32_t, win32::HResult> get_blob_size(const win32::Guid& key) const;
  // GetBlob into `out`: the bytes written; MF_E_BUFFERTOOSMALL when `out` is too small.
  virtual std::expected<std::uint32_t, win32::HResult> get_blob(const win32::Guid& key,
                                                                std::span<std::uint8_t> out) const;
  // GetAllocatedString: nothing when the call succeeded without a string.
  virtual std::expected<std::optional<std::u16string>, win32::HResult> get_allocated_string(
      const win32::Guid& key) const;
  virtual std::expected<std::shared_ptr<MfUnknown>, win32::HResult> get_unknown(const win32::Guid& key) const;
  virtual win32::HResult delete_item(const win32::Guid& key);
  virtual void delete_all_items();
  virtual std::size_t count() const;
  // Copies every item into `target`.
  virtual win32::HResult copy_all_items(MfAttributes& target) const;

 protected:
  // Stores `value` under `key`; derived stores may refuse (return a failure) first.
  win32::HResult put(const win32::Guid& key, Value value);
  std::optional<Value> find(const win32::Guid& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<win32::Guid, Value> values_;
};

// IMFMediaType.
class MfMediaType : public MfAttributes {};

// MFCreateAttributes / MFCreateMediaType.
graphics::ComResult<MfAttributes> mf_create_attributes(std::uint32_t initial_size);
graphics::ComResult<MfMediaType> mf_create_media_type();

// Packing of two 32-bit values into one attribute (MFSetAttributeSize / MFSetAttributeRatio).
constexpr std::uint64_t pack_2u32(std::uint32_t high, std::uint32_t low) {
  return (std::uint64_t{high} << 32) | low;
}
constexpr std::uint32_t high_u32(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }
constexpr std::uint32_t low_u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// ---- Buffers and samples ------------------------------------------------------------------------

class MfDxgiBuffer;
class Mf2DBuffer;

struct LockedBuffer {
  std::uint8_t* data = nullptr;
  std::uint32_t max_length = 0;
  std::uint32_t current_length = 0;
};

// IMFMediaBuffer.
class MfMediaBuffer {
 public:
  virtual ~MfMediaBuffer() = default;
  virtual std::expected<LockedBuffer, win32::HResult> lock() = 0;
  virtual win32::HResult unlock() = 0;
  virtual std::expected<std::uint32_t, win32::HResult> get_current_length() const = 0;
  virtual win32::HResult set_current_length(std::uint32_t length) = 0;
  virtual std::uint32_t max_length() const = 0;
  // QueryInterface for IMFDXGIBuffer / IMF2DBuffer; E_NOINTERFACE for a memory buffer.
  virtual graphics::ComResult<MfDxgiBuffer> query_dxgi_buffer() { return std::unexpected(win32::E_NOINTERFACE); }
  virtual graphics::ComResult<Mf2DBuffer> query_2d_buffer() { return std::unexpected(win32::E_NOINTERFACE); }

 private:
  base::LiveCount<MfMediaBuffer> live_;
};

// IMFDXGIBuffer: the texture (and its subresource) behind a GPU buffer.
class MfDxgiBuffer {
 public:
  virtual ~MfDxgiBuffer() = default;
  virtual graphics::ComResult<graphics::D3dTexture2D> get_resource() = 0;
  virtual std::expected<std::uint32_t, win32::HResult> get_subresource_index() = 0;
};

// IMF2DBuffer.
class Mf2DBuffer {
 public:
  virtual ~Mf2DBuffer() = default;
  virtual std::expected<std::uint32_t, win32::HResult> get_contiguous_length() = 0;
};

// MFCreateMemoryBuffer.
graphics::ComResult<MfMediaBuffer> mf_create_memory_buffer(std::uint32_t max_length);

// IMFSample: buffers, a time and a duration (100-ns units) and attributes.
class MfSample : public MfAttributes {
 public:
  virtual win32::HResult set_sample_time(std::int64_t time);
  virtual std::expected<std::int64_t, win32::HResult> get_sample_time() const;  // MF_E_NO_SAMPLE_TIMESTAMP
  virtual win32::HResult set_sample_duration(std::int64_t duration);
  virtual std::expected<std::int64_t, win32::HResult> get_sample_duration() const;
  virtual win32::HResult add_buffer(graphics::ComPtr<MfMediaBuffer> buffer);
  virtual graphics::ComResult<MfMediaBuffer> get_buffer_by_index(std::uint32_t index) const;
  virtual std::uint32_t buffer_count() const;
  virtual win32::HResult remove_all_buffers();
  // One buffer: that buffer; several: a new memory buffer with their bytes in order.
  virtual graphics::ComResult<MfMediaBuffer> convert_to_contiguous_buffer();

 private:
  mutable std::mutex sample_mutex_;
  std::optional<std::int64_t> time_;
  std::optional<std::int64_t> duration_;
  std::vector<graphics::ComPtr<MfMediaBuffer>> buffers_;
  base::LiveCount<MfSample> live_;
};

// MFCreateSample.
graphics::ComResult<MfSample> mf_create_sample();

// ---- Device manager and sample allocator ---------------------------------------------------------

// IMFDXGIDeviceManager: hands the session's device to the encoder and the allocator.
class MfDxgiDeviceManager : public MfUnknown {
 public:
  virtual win32::HResult reset_device(const graphics::ComPtr<graphics::D3dDevice>& device,
                                      std::uint32_t reset_token) = 0;
  // The device set by the last reset (null before).
  virtual graphics::ComPtr<graphics::D3dDevice> device() const = 0;
};

struct CreatedDeviceManager {
  std::uint32_t reset_token = 0;
  graphics::ComPtr<MfDxgiDeviceManager> manager;  // may be null on success
};

// MFCreateDXGIDeviceManager.
std::expected<CreatedDeviceManager, win32::HResult> mf_create_dxgi_device_manager();

// IMFVideoSampleAllocatorCallback: the free count of the allocator's pool.
class MfVideoSampleAllocatorCallback {
 public:
  virtual ~MfVideoSampleAllocatorCallback() = default;
  virtual std::expected<std::int32_t, win32::HResult> get_free_sample_count() = 0;
};

// IMFVideoSampleAllocatorEx: a fixed pool of samples over NV12 surfaces of the manager's device.
// A sample goes back to the pool when its last reference is dropped.
class MfVideoSampleAllocatorEx {
 public:
  virtual ~MfVideoSampleAllocatorEx() = default;
  virtual graphics::ComResult<MfVideoSampleAllocatorCallback> query_callback() = 0;
  virtual win32::HResult set_direct_x_manager(const graphics::ComPtr<MfDxgiDeviceManager>& manager) = 0;
  virtual win32::HResult initialize_sample_allocator_ex(std::uint32_t initial_samples, std::uint32_t max_samples,
                                                        const graphics::ComPtr<MfAttributes>& attributes,
                                                        const graphics::ComPtr<MfMediaType>& media_type) = 0;
  // MF_E_SAMPLEALLOCATOR_EMPTY when every sample is in use.
  virtual graphics::ComResult<MfSample> allocate_sample() = 0;
  virtual win32::HResult uninitialize_sample_allocator() = 0;
};

// MFCreateVideoSampleAllocatorEx.
graphics::ComResult<MfVideoSampleAllocatorEx> mf_create_video_sample_allocator_ex();

// ---- Events ----------------------------------------------------------------------------------

// IMFMediaEvent.
class MfMediaEvent {
 public:
  virtual ~MfMediaEvent() = default;
  virtual std::expected<std::uint32_t, win32::HResult> get_type() const = 0;
  virtual std::expected<win32::HResult, win32::HResult> get_status() const = 0;
};

// IMFMediaEventGenerator.
class MfMediaEventGenerator {
 public:
  virtual ~MfMediaEventGenerator() = default;
  // With MF_EVENT_FLAG_NO_WAIT: MF_E_NO_EVENTS_AVAILABLE when none is queued.
  virtual graphics::ComResult<MfMediaEvent> get_event(std::uint32_t flags) = 0;
  // Waits up to `timeout` for an event to be queued (BeginGetEvent and a wait for its callback);
  // true when one is, or when the generator was shut down. The event stays queued for get_event.
  virtual bool wait_for_event(std::chrono::nanoseconds timeout) = 0;
};

// A plain event, for transforms to queue.
class MfSimpleEvent final : public MfMediaEvent {
 public:
  MfSimpleEvent(std::uint32_t type, win32::HResult status) : type_(type), status_(status) {}
  std::expected<std::uint32_t, win32::HResult> get_type() const override { return type_; }
  std::expected<win32::HResult, win32::HResult> get_status() const override { return status_; }

 private:
  std::uint32_t type_;
  win32::HResult status_;
};

// IMFCollection of events that ProcessOutput may hand back.
class MfCollection {
 public:
  virtual ~MfCollection() = default;
  virtual std::uint32_t element_count() const = 0;
};

// ---- Codec interface ---------------------------------------------------------------------------

enum class VarType : std::uint16_t { Empty = 0, Bool = 11, UI4 = 19, UI8 = 21 };

// VARIANT, as far as the codec interface needs it.
struct Variant {
  VarType vt = VarType::Empty;
  std::uint64_t value = 0;  // VT_UI4 / VT_UI8 value; VT_BOOL: 0xFFFF (VARIANT_TRUE) or 0

  static Variant ui4(std::uint32_t v) { return {VarType::UI4, v}; }
  static Variant boolean(bool b) { return {VarType::Bool, b ? 0xFFFFu : 0u}; }
  void clear() { *this = Variant{}; }
  bool operator==(const Variant&) const = default;
};

// ICodecAPI.
class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual win32::HResult set_value(const win32::Guid& api, const Variant& value) = 0;
  virtual std::expected<Variant, win32::HResult> get_value(const win32::Guid& api) = 0;
  // S_OK when the property is supported; S_FALSE or E_NOTIMPL otherwise.
  virtual win32::HResult is_supported(const win32::Guid& api) = 0;
};

// ---- Transforms ------------------------------------------------------------------------------

enum class MftMessage : std::uint32_t {
  CommandFlush = 0,
  CommandDrain = 1,
  SetD3DManager = 2,
  NotifyBeginStreaming = 0x10000000,
  NotifyEndStreaming = 0x10000001,
  NotifyEndOfStream = 0x10000002,
  NotifyStartOfStream = 0x10000003,
};

struct MftOutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;  // cbSize
  std::uint32_t alignment = 0;
};

struct MftOutputDataBuffer {
  std::uint32_t stream_id = 0;
  graphics::ComPtr<MfSample> sample;  // the caller's sample, or the transform's when it provides them
  std::uint32_t status = 0;
  graphics::ComPtr<MfCollection> events;
};

// IMFShutdown.
class MfShutdown {
 public:
  virtual ~MfShutdown() = default;
  virtual win32::HResult shutdown() = 0;
};

// IMFTransform, with QueryInterface for the interfaces an encoder offers beside it.
class MfTransform {
 public:
  virtual ~MfTransform() = default;
  virtual graphics::ComResult<MfAttributes> get_attributes() = 0;
  // `manager` is the message's parameter for SetD3DManager (null otherwise or to clear it).
  virtual win32::HResult process_message(MftMessage message, const graphics::ComPtr<MfDxgiDeviceManager>& manager) = 0;
  virtual win32::HResult set_input_type(std::uint32_t stream, const graphics::ComPtr<MfMediaType>& type,
                                        std::uint32_t flags) = 0;
  virtual win32::HResult set_output_type(std::uint32_t stream, const graphics::ComPtr<MfMediaType>& type,
                                         std::uint32_t flags) = 0;
  // MF_E_NO_MORE_TYPES past the last type.
  virtual graphics::ComResult<MfMediaType> get_input_available_type(std::uint32_t stream, std::uint32_t index) = 0;
  virtual graphics::ComResult<MfMediaType> get_output_available_type(std::uint32_t stream, std::uint32_t index) = 0;
  virtual graphics::ComResult<MfMediaType> get_output_current_type(std::uint32_t stream) = 0;
  virtual std::expected<MftOutputStreamInfo, win32::HResult> get_output_stream_info(std::uint32_t stream) = 0;
  virtual win32::HResult process_input(std::uint32_t stream, const graphics::ComPtr<MfSample>& sample,
                                       std::uint32_t flags) = 0;
  // One output buffer; `status` receives the output status flags.
  virtual win32::HResult process_output(std::uint32_t flags, MftOutputDataBuffer& buffer, std::uint32_t& status) = 0;
  virtual graphics::ComResult<CodecApi> query_codec_api() = 0;
  virtual graphics::ComResult<MfMediaEventGenerator> query_event_generator() = 0;
  virtual graphics::ComResult<MfShutdown> query_shutdown() = 0;
};

// IMFActivate: the attributes of a registered transform, and its activation.
class MfActivate : public MfAttributes {
 public:
  virtual graphics::ComResult<MfTransform> activate_object() = 0;
  virtual win32::HResult shutdown_object() = 0;
};

struct MftRegisterTypeInfo {
  win32::Guid major_type;
  win32::Guid subtype;
};

// ---- Enumeration ------------------------------------------------------------------------------

// The transforms this computer offers.
class TransformCatalog {
 public:
  virtual ~TransformCatalog() = default;
  // The activation objects that match, in the system's order; entries may be null.
  virtual std::expected<std::vector<graphics::ComPtr<MfActivate>>, win32::HResult> enumerate(
      const win32::Guid& category, std::uint32_t flags, const std::optional<MftRegisterTypeInfo>& input,
      const std::optional<MftRegisterTypeInfo>& output) = 0;
};

// Installs the process's catalog (null: no transforms at all).
void install_transform_catalog(std::shared_ptr<TransformCatalog> catalog);
std::shared_ptr<TransformCatalog> installed_transform_catalog();

// MFTEnumEx: the installed catalog's answer (the fault "MFTEnumEx" first).
std::expected<std::vector<graphics::ComPtr<MfActivate>>, win32::HResult> mft_enum_ex(const win32::Guid& category,
                                                                                     std::uint32_t flags,
                                                                                     const MftRegisterTypeInfo* input,
                                                                                     const MftRegisterTypeInfo* output);

}  // namespace lumaro::platform::media_foundation
