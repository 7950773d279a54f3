// EncoderTransform: an asynchronous hardware-style encoder transform over a codec back end, as
// both implementations of the media layer offer them. It keeps the transform's side of the
// conversation: attributes (asynchronous unlock, Direct3D 11 awareness, low latency), the device
// manager, output then NV12 input types, the codec interface's properties, the event queue
// (one need-input event per input slot, one have-output event per encoded frame, an error
// event when the codec fails), input samples held until they are encoded, output samples with
// time, duration and clean-point flag, and stream changes.
//
// What a particular encoder accepts and how it misbehaves is its EncoderTransformOptions; the
// live switches (stall, stream change, injected failures) and the counters are in the shared
// EncoderTransformControl, which the activation hands to every transform it makes.
//
// Threads: the transform's calls come from one thread at a time; with `worker_thread` the codec
// runs on a thread of its own ("mf-encoder"), otherwise inside process_input. Events, queues and
// the control take the transform's one lock; the codec is never called under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/platform/d3d11_video.h"
#include "lumaro/platform/media_foundation.h"

namespace lumaro::platform::media_foundation {

// How the codec is to encode, taken from the types and the codec interface at begin streaming.
struct EncoderSettings {
  win32::Guid subtype;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Rational frame_rate{60, 1};
  std::uint32_t bitrate_bps = 0;                    // MF_MT_AVG_BITRATE, then the mean bit rate property
  std::optional<std::uint32_t> rate_control_mode;   // eAVEncCommonRateControlMode_*
  std::optional<std::uint32_t> b_frames;
  std::optional<std::uint32_t> gop_size;
  bool low_latency = false;
  std::optional<std::uint32_t> profile;             // MF_MT_MPEG2_PROFILE
};

// One frame for the codec: the NV12 planes of an input surface, valid while `keep` is held.
struct Nv12Frame {
  Nv12Planes planes;
  std::int64_t time = 0;      // 100-ns units
  std::int64_t duration = 0;  // 100-ns units
  std::shared_ptr<void> keep; // holds the input sample (and with it the surface)
};

struct EncodedUnit {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
  std::int64_t time = 0;
  std::int64_t duration = 0;
};

// The codec behind a transform. Called from one thread at a time (the work thread).
class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  virtual win32::HResult open(const EncoderSettings& settings) = 0;
  // Encodes `frame` (as a keyframe when asked); gives what came out (possibly older frames).
  virtual std::expected<std::vector<EncodedUnit>, win32::HResult> encode(const Nv12Frame& frame, bool keyframe) = 0;
  // A new mean bit rate for the following frames.
  virtual win32::HResult set_bitrate(std::uint32_t bps) = 0;
  virtual void close() = 0;
};

enum class CleanPointMark : std::uint8_t {
  Set,       // MFSampleExtension_CleanPoint written as the frame's keyframe flag
  Omitted,   // never written
  Inverted,  // written as the opposite of the keyframe flag
};

struct EncoderTransformOptions {
  win32::Guid subtype = MFVideoFormat_H264;
  std::uint32_t max_width = 8192;
  std::uint32_t max_height = 8192;
  bool d3d11_aware = true;
  bool refuse_low_latency_attribute = false;
  bool refuse_d3d_manager = false;
  bool has_codec_api = true;
  std::set<win32::Guid> refused_properties;     // SetValue fails with E_INVALIDARG
  std::set<std::uint32_t> refused_rate_modes;   // rate-control modes refused
  std::set<win32::Guid> supported_features;     // IsSupported answers S_OK
  bool accepts_exact_nv12 = true;               // otherwise only its own offered NV12 type
  std::vector<win32::Guid> offered_input_subtypes{MFVideoFormat_NV12};
  bool refuses_output_type = false;
  bool provides_samples = true;
  std::uint32_t output_buffer_size = 0;         // cbSize
  bool stamps_output = true;
  CleanPointMark clean_point = CleanPointMark::Set;
  bool honours_keyframe_requests = true;
  bool has_event_generator = true;
  bool has_shutdown = true;
  bool worker_thread = false;
  std::uint32_t input_slots = 1;
  std::vector<std::uint8_t> sequence_header;     // MF_MT_MPEG_SEQUENCE_HEADER of the output type
};

// Live switches and counters shared by the transforms of one registered encoder.
struct EncoderTransformControl {
  std::mutex mutex;
  bool stall = false;                             // hold inputs, encode nothing
  bool stream_change_pending = false;             // the next output first reports a stream change
  std::vector<std::uint8_t> next_sequence_header; // the header after that stream change
  std::optional<win32::HResult> fail_process_output;  // the next ProcessOutput fails with this
  std::optional<win32::HResult> fail_process_input;   // the next ProcessInput fails with this
  std::optional<win32::HResult> fail_encode;          // the next encode fails (posted as MEError)
  std::optional<win32::HResult> error_event;          // post one MEError with this status
  bool drop_outputs = false;                      // encoded frames vanish (no event)
  // Counters.
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;
  std::uint64_t keyframes_forced = 0;
  std::uint64_t bitrate_changes = 0;
  std::uint32_t last_bitrate_bps = 0;
  std::uint64_t transforms_made = 0;
  std::uint64_t transforms_alive = 0;
  std::uint64_t samples_held = 0;                 // input samples inside the transforms now
  std::uint64_t shutdowns = 0;
  std::vector<MftMessage> messages;
};

class EncoderTransform final : public MfTransform,
                               public CodecApi,
                               public MfMediaEventGenerator,
                               public MfShutdown,
                               public std::enable_shared_from_this<EncoderTransform> {
 public:
  EncoderTransform(EncoderTransformOptions options, std::unique_ptr<EncoderBackend> backend,
                   std::shared_ptr<EncoderTransformControl> control);
  ~EncoderTransform() override;

  // MfTransform
  graphics::ComResult<MfAttributes> get_attributes() override;
  win32::HResult process_message(MftMessage message, const graphics::ComPtr<MfDxgiDeviceManager>& manager) override;
  win32::HResult set_input_type(std::uint32_t stream, const graphics::ComPtr<MfMediaType>& type,
                                std::uint32_t flags) override;
  win32::HResult set_output_type(std::uint32_t stream, const graphics::ComPtr<MfMediaType>& type,
                                 std::uint32_t flags) override;
  graphics::ComResult<MfMediaType> get_input_available_type(std::uint32_t stream, std::uint32_t index) override;
  graphics::ComResult<MfMediaType> get_output_available_type(std::uint32_t stream, std::uint32_t index) override;
  graphics::ComResult<MfMediaType> get_output_current_type(std::uint32_t stream) override;
  std::expected<MftOutputStreamInfo, win32::HResult> get_output_stream_info(std::uint32_t stream) override;
  win32::HResult process_input(std::uint32_t stream, const graphics::ComPtr<MfSample>& sample,
                               std::uint32_t flags) override;
  win32::HResult process_output(std::uint32_t flags, MftOutputDataBuffer& buffer, std::uint32_t& status) override;
  graphics::ComResult<CodecApi> query_codec_api() override;
  graphics::ComResult<MfMediaEventGenerator> query_event_generator() override;
  graphics::ComResult<MfShutdown> query_shutdown() override;
  // CodecApi
  win32::HResult set_value(const win32::Guid& api, const Variant& value) override;
  std::expected<Variant, win32::HResult> get_value(const win32::Guid& api) override;
  win32::HResult is_supported(const win32::Guid& api) override;
  // MfMediaEventGenerator
  graphics::ComResult<MfMediaEvent> get_event(std::uint32_t flags) override;
  bool wait_for_event(std::chrono::nanoseconds timeout) override;
  // MfShutdown
  win32::HResult shutdown() override;

  // Runs held inputs through the codec when the control no longer stalls (synchronous mode).
  void resume();

 private:
  struct Input {
    graphics::ComPtr<MfSample> sample;
    Nv12Planes planes;
    std::shared_ptr<void> hold;  // counts the sample as held until the codec is done with it
    std::uint64_t index = 0;
  };
  struct Output {
    EncodedUnit unit;
  };

  bool unlocked() const;
  void post_locked(std::uint32_t type, win32::HResult status);
  void settings_from_types_locked();
  // Encodes held inputs while not stalled; called without the lock.
  void drain_inputs();
  void encode_one(Input input);
  void worker_main(std::stop_token stop);
  graphics::ComPtr<MfMediaType> current_output_type_locked() const;

  const EncoderTransformOptions options_;
  std::unique_ptr<EncoderBackend> backend_;
  const std::shared_ptr<EncoderTransformControl> control_;
  std::shared_ptr<MfAttributes> attributes_;

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  bool shut_down_ = false;
  bool streaming_ = false;
  bool opened_ = false;
  graphics::ComPtr<MfDxgiDeviceManager> manager_;
  graphics::ComPtr<MfMediaType> output_type_;
  graphics::ComPtr<MfMediaType> input_type_;
  bool output_type_needed_ = false;  // after a stream change, until SetOutputType
  bool stream_change_reported_ = false;
  std::vector<std::uint8_t> sequence_header_;
  std::map<win32::Guid, Variant> properties_;
  EncoderSettings settings_;
  std::optional<std::uint32_t> pending_bitrate_;
  std::set<std::uint64_t> forced_inputs_;
  std::uint32_t open_requests_ = 0;
  std::uint64_t inputs_received_ = 0;
  std::deque<Input> inputs_;
  bool encoding_ = false;  // the codec is busy with an input outside the lock
  std::deque<Output> outputs_;
  std::deque<std::pair<std::uint32_t, win32::HResult>> events_;
  base::LiveCount<EncoderTransform> live_;
  std::jthread worker_;
};

// An activation object for an encoder: its attributes (friendly name, adapter LUID ...) and a
// maker of its transform. activate_object makes the transform once and answers it again until
// shutdown_object, which shuts it down and forgets it.
class EncoderActivation final : public MfActivate {
 public:
  using Maker = std::function<std::expected<std::shared_ptr<EncoderTransform>, win32::HResult>()>;
  explicit EncoderActivation(Maker maker) : maker_(std::move(maker)) {}
  graphics::ComResult<MfTransform> activate_object() override;
  win32::HResult shutdown_object() override;

 private:
  std::mutex activation_mutex_;
  Maker maker_;
  std::shared_ptr<EncoderTransform> transform_;
};

// A catalog of registered encoders: each entry makes a fresh activation object per enumeration
// and is listed for the video encoder category when its output subtype matches (NV12 input).
class EncoderCatalog final : public TransformCatalog {
 public:
  struct Entry {
    win32::Guid subtype;
    std::function<graphics::ComPtr<MfActivate>()> make;  // may give null (an empty entry)
  };
  explicit EncoderCatalog(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  std::expected<std::vector<graphics::ComPtr<MfActivate>>, win32::HResult> enumerate(
      const win32::Guid& category, std::uint32_t flags, const std::optional<MftRegisterTypeInfo>& input,
      const std::optional<MftRegisterTypeInfo>& output) override;

 private:
  std::vector<Entry> entries_;
};

}  // namespace lumaro::platform::media_foundation
