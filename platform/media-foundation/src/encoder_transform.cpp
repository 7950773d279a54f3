/*
 * Implements an asynchronous Media Foundation video encoder transform over a pluggable backend,
 * plus the activation object and catalog through which callers obtain it. A caller unlocks the
 * transform, sets the output type and then the input type, begins streaming, and sends
 * start-of-stream to receive the first input requests. Samples enter through process_input, wait
 * in inputs_, pass through encode_one on either a worker thread or the caller's thread, and leave
 * as units in outputs_ announced by events. Transform state is guarded by mutex_, while the shared
 * control block has its own mutex for counters and injected behaviour. Where both are needed,
 * mutex_ is taken first, and backend open, encode and close calls run with mutex_ released.
 */
#include "lumaro/platform/encoder_transform.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lumaro/base/thread.h"
#include "surface_access.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;

namespace lumaro::platform::media_foundation {

namespace {

// Marks the NV12 types a transform offers itself.
constexpr Guid OFFERED_TYPE_MARK = layer_guid(6, 1);

// Transform attributes that may refuse the low-latency attribute.
class TransformAttributes final : public MfAttributes {
 public:
  explicit TransformAttributes(bool refuse_low_latency) : refuse_low_latency_(refuse_low_latency) {}
  HResult set_uint32(const Guid& key, std::uint32_t value) override {
    // Refusing just this key lets the rest of the store work normally, so a caller that treats low
    // latency as optional can carry on.
    if (key == MF_LOW_LATENCY && refuse_low_latency_) return E_NOTIMPL;
    return MfAttributes::set_uint32(key, value);
  }

 private:
  bool refuse_low_latency_;
};

// Holds an input sample while the transform or its codec needs it.
struct SampleHold {
  ComPtr<MfSample> sample;
  std::shared_ptr<EncoderTransformControl> control;
  SampleHold(ComPtr<MfSample> s, std::shared_ptr<EncoderTransformControl> c)
      : sample(std::move(s)), control(std::move(c)) {
    std::lock_guard lock(control->mutex);
    ++control->samples_held;
  }
  ~SampleHold() {
    std::lock_guard lock(control->mutex);
    --control->samples_held;
  }
  SampleHold(const SampleHold&) = delete;
  SampleHold& operator=(const SampleHold&) = delete;
};

// Detaches the stored type from the caller's object, so attributes changed there after negotiation
// do not alter the transform's state.
ComPtr<MfMediaType> copy_type(const MfMediaType& type) {
  auto copy = std::make_shared<MfMediaType>();
  type.copy_all_items(*copy);
  return copy;
}

// Lists the codec properties that set_value can take; is_supported uses the same list, which keeps
// the two answers in step.
bool is_property(const Guid& api) {
  return api == CODECAPI_AVLowLatencyMode || api == CODECAPI_AVEncCommonRateControlMode ||
         api == CODECAPI_AVEncCommonMeanBitRate || api == CODECAPI_AVEncMPVDefaultBPictureCount ||
         api == CODECAPI_AVEncMPVGOPSize || api == CODECAPI_AVEncVideoForceKeyFrame;
}

}  // namespace

// Substitutes a fresh control block when none is passed, so the other methods can use control_
// without a null check. MF_TRANSFORM_ASYNC announces the asynchronous model, which obliges the
// caller to set the unlock attribute before streaming calls are accepted.
EncoderTransform::EncoderTransform(EncoderTransformOptions options, std::unique_ptr<EncoderBackend> backend,
                                   std::shared_ptr<EncoderTransformControl> control)
    : options_(std::move(options)),
      backend_(std::move(backend)),
      control_(control ? std::move(control) : std::make_shared<EncoderTransformControl>()),
      attributes_(std::make_shared<TransformAttributes>(options_.refuse_low_latency_attribute)) {
  attributes_->set_uint32(MF_TRANSFORM_ASYNC, 1);
  attributes_->set_uint32(MF_SA_D3D11_AWARE, options_.d3d11_aware ? 1 : 0);
  sequence_header_ = options_.sequence_header;
  std::lock_guard lock(control_->mutex);
  ++control_->transforms_made;
  ++control_->transforms_alive;
}

EncoderTransform::~EncoderTransform() {
  // The worker runs on this object's members, so it has to be joined before they are destroyed. If
  // shutdown was already called, this returns at once.
  shutdown();
  std::lock_guard lock(control_->mutex);
  --control_->transforms_alive;
}

bool EncoderTransform::unlocked() const {
  // A missing attribute counts as locked, the same as a value of zero.
  auto v = attributes_->get_uint32(MF_TRANSFORM_ASYNC_UNLOCK);
  return v && *v != 0;
}

// The caller must hold mutex_. All waiters are woken because the worker and event readers share
// wake_, and waking a single one could pick the thread that has no use for this event.
void EncoderTransform::post_locked(std::uint32_t type, HResult status) {
  events_.emplace_back(type, status);
  wake_.notify_all();
}

ComResult<MfAttributes> EncoderTransform::get_attributes() {
  if (auto f = mf_fault("IMFTransform::GetAttributes")) {
    // A fault value of S_OK stands for success with a null pointer, which lets a caller's handling
    // of that odd result be exercised.
    if (*f == S_OK) return ComPtr<MfAttributes>();
    return std::unexpected(*f);
  }
  return attributes_;
}

HResult EncoderTransform::process_message(MftMessage message, const ComPtr<MfDxgiDeviceManager>& manager) {
  std::unique_lock lock(mutex_);
  if (shut_down_) return MF_E_SHUTDOWN;
  if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
  {
    std::lock_guard c(control_->mutex);
    // Recorded before the switch, so a message that is refused below still appears in the log; one
    // sent while locked or after shutdown does not.
    control_->messages.push_back(message);
  }
  switch (message) {
    case MftMessage::SetD3DManager:
      if (options_.refuse_d3d_manager || !options_.d3d11_aware) return MF_E_UNSUPPORTED_D3D_TYPE;
      manager_ = manager;
      return S_OK;
    case MftMessage::NotifyBeginStreaming: {
      if (!output_type_ || !input_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
      if (streaming_) return S_OK;
      if (!opened_) {
        settings_from_types_locked();
        const EncoderSettings settings = settings_;
        // Opening runs without mutex_ so that a slow backend does not block the other methods. It
        // works from a local copy of the settings because settings_ may change meanwhile.
        lock.unlock();
        const HResult hr = backend_->open(settings);
        lock.lock();
        // A failed open leaves opened_ and streaming_ false, so the caller can send the message
        // again to retry.
        if (failed(hr)) return hr;
        opened_ = true;
      }
      streaming_ = true;
      if (options_.worker_thread && !worker_.joinable()) {
        worker_ = std::jthread([this](std::stop_token stop) { worker_main(stop); });
      }
      return S_OK;
    }
    case MftMessage::NotifyStartOfStream:
      if (!streaming_) return MF_E_INVALIDREQUEST;
      // Each request is a credit for one process_input call. With input_slots at 2, two events are
      // posted and two samples are accepted; a third gets MF_E_NOTACCEPTING unless encode_one has
      // taken a sample off the queue and returned a credit.
      for (std::uint32_t i = 0; i < options_.input_slots; ++i) {
        ++open_requests_;
        post_locked(METransformNeedInput, S_OK);
      }
      return S_OK;
    case MftMessage::NotifyEndOfStream:
      return S_OK;
    case MftMessage::NotifyEndStreaming:
      streaming_ = false;
      return S_OK;
    case MftMessage::CommandFlush:
      inputs_.clear();
      outputs_.clear();
      return S_OK;
    case MftMessage::CommandDrain:
      post_locked(METransformDrainComplete, S_OK);
      return S_OK;
  }
  return E_INVALIDARG;
}

// Checks the whole type before storing anything, so a refused type leaves the previous one in
// force.
HResult EncoderTransform::set_output_type(std::uint32_t stream, const ComPtr<MfMediaType>& type, std::uint32_t) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return MF_E_SHUTDOWN;
  if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!type) return E_POINTER;
  if (options_.refuses_output_type) return MF_E_INVALIDMEDIATYPE;
  auto major = type->get_guid(MF_MT_MAJOR_TYPE);
  auto subtype = type->get_guid(MF_MT_SUBTYPE);
  auto size = type->get_uint64(MF_MT_FRAME_SIZE);
  auto rate = type->get_uint64(MF_MT_FRAME_RATE);
  // Frame size and rate are mandatory here, which is what allows later code to dereference them
  // from output_type_ without checking.
  if (!major || *major != MFMediaType_Video || !subtype || *subtype != options_.subtype || !size || !rate) {
    return MF_E_INVALIDMEDIATYPE;
  }
  // Size packs the width in the upper 32 bits and the height in the lower 32, and the rate packs
  // numerator over denominator in the same way. For 1920x1080, high_u32 gives 1920 and low_u32
  // gives 1080.
  const std::uint32_t w = high_u32(*size);
  const std::uint32_t h = low_u32(*size);
  // NV12 stores one chroma pair per 2x2 block of pixels, so both dimensions must be even: 1280x720
  // passes within the limits, 1279x720 does not.
  if (w < 2 || h < 2 || w % 2 || h % 2 || w > options_.max_width || h > options_.max_height) {
    return MF_E_INVALIDMEDIATYPE;
  }
  if (high_u32(*rate) == 0 || low_u32(*rate) == 0) return MF_E_INVALIDMEDIATYPE;
  if (output_type_ && streaming_) {
    // Only a renegotiation after a stream change may keep the size.
    auto old = output_type_->get_uint64(MF_MT_FRAME_SIZE);
    if (!old || *old != *size) return MF_E_INVALIDMEDIATYPE;
  }
  output_type_ = copy_type(*type);
  // The header is kept apart in sequence_header_ and added to copies handed out, so a header
  // supplied by the caller must not linger in the stored type.
  output_type_->delete_item(MF_MT_MPEG_SEQUENCE_HEADER);
  // Ends the pause that a stream change puts on process_output.
  output_type_needed_ = false;
  return S_OK;
}

HResult EncoderTransform::set_input_type(std::uint32_t stream, const ComPtr<MfMediaType>& type, std::uint32_t) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return MF_E_SHUTDOWN;
  if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!type) return E_POINTER;
  // The output type comes first because the input frame size is checked against it.
  if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  auto subtype = type->get_guid(MF_MT_SUBTYPE);
  auto size = type->get_uint64(MF_MT_FRAME_SIZE);
  if (!subtype || *subtype != MFVideoFormat_NV12 || !size || *size != *output_type_->get_uint64(MF_MT_FRAME_SIZE)) {
    return MF_E_INVALIDMEDIATYPE;
  }
  // In this mode a hand-built NV12 type is refused. The caller has to pass back one obtained from
  // get_input_available_type, whose mark survives copying along with the other attributes.
  if (!options_.accepts_exact_nv12) {
    auto mark = type->get_uint32(OFFERED_TYPE_MARK);
    if (!mark || *mark != 1) return MF_E_INVALIDMEDIATYPE;
  }
  input_type_ = copy_type(*type);
  return S_OK;
}

ComResult<MfMediaType> EncoderTransform::get_input_available_type(std::uint32_t stream, std::uint32_t index) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return std::unexpected(MF_E_SHUTDOWN);
  if (stream != 0) return std::unexpected(MF_E_INVALIDSTREAMNUMBER);
  if (!output_type_) return std::unexpected(MF_E_TRANSFORM_TYPE_NOT_SET);
  if (index >= options_.offered_input_subtypes.size()) return std::unexpected(MF_E_NO_MORE_TYPES);
  auto type = std::make_shared<MfMediaType>();
  type->set_guid(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->set_guid(MF_MT_SUBTYPE, options_.offered_input_subtypes[index]);
  type->set_uint64(MF_MT_FRAME_SIZE, *output_type_->get_uint64(MF_MT_FRAME_SIZE));
  type->set_uint64(MF_MT_FRAME_RATE, *output_type_->get_uint64(MF_MT_FRAME_RATE));
  type->set_uint32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  type->set_uint32(OFFERED_TYPE_MARK, 1);
  return type;
}

// Needs mutex_ held and output_type_ set. Building a new copy on each call means the header is the
// current one, including one replaced by a stream change.
ComPtr<MfMediaType> EncoderTransform::current_output_type_locked() const {
  auto type = copy_type(*output_type_);
  if (!sequence_header_.empty()) type->set_blob(MF_MT_MPEG_SEQUENCE_HEADER, sequence_header_);
  return type;
}

ComResult<MfMediaType> EncoderTransform::get_output_available_type(std::uint32_t stream, std::uint32_t index) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return std::unexpected(MF_E_SHUTDOWN);
  if (stream != 0) return std::unexpected(MF_E_INVALIDSTREAMNUMBER);
  if (index != 0) return std::unexpected(MF_E_NO_MORE_TYPES);
  // Before negotiation the offer names just the major type and subtype. The caller must add a
  // frame size and rate, since set_output_type rejects a type without them.
  if (!output_type_) {
    auto type = std::make_shared<MfMediaType>();
    type->set_guid(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->set_guid(MF_MT_SUBTYPE, options_.subtype);
    return type;
  }
  return current_output_type_locked();
}

ComResult<MfMediaType> EncoderTransform::get_output_current_type(std::uint32_t stream) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return std::unexpected(MF_E_SHUTDOWN);
  if (stream != 0) return std::unexpected(MF_E_INVALIDSTREAMNUMBER);
  // After a stream change the old type no longer counts as current, though
  // get_output_available_type still offers it with the new header for the caller to set again.
  if (!output_type_ || output_type_needed_) return std::unexpected(MF_E_TRANSFORM_TYPE_NOT_SET);
  return current_output_type_locked();
}

std::expected<MftOutputStreamInfo, HResult> EncoderTransform::get_output_stream_info(std::uint32_t stream) {
  if (auto f = mf_fault("GetOutputStreamInfo"); f && *f != S_OK) return std::unexpected(*f);
  std::lock_guard lock(mutex_);
  if (shut_down_) return std::unexpected(MF_E_SHUTDOWN);
  if (stream != 0) return std::unexpected(MF_E_INVALIDSTREAMNUMBER);
  MftOutputStreamInfo info;
  info.flags = options_.provides_samples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
  info.size = options_.output_buffer_size;
  return info;
}

// Merges the output type, the attributes and the codec properties, with mutex_ held. Properties
// are applied last and so win: a type asking for 4000000 bits per second with a mean bitrate
// property of 6000000 yields 6000000.
void EncoderTransform::settings_from_types_locked() {
  EncoderSettings s;
  s.subtype = options_.subtype;
  if (auto size = output_type_->get_uint64(MF_MT_FRAME_SIZE)) {
    s.width = high_u32(*size);
    s.height = low_u32(*size);
  }
  if (auto rate = output_type_->get_uint64(MF_MT_FRAME_RATE)) s.frame_rate = {high_u32(*rate), low_u32(*rate)};
  if (auto bitrate = output_type_->get_uint32(MF_MT_AVG_BITRATE)) s.bitrate_bps = *bitrate;
  if (auto profile = output_type_->get_uint32(MF_MT_MPEG2_PROFILE)) s.profile = *profile;
  if (auto ll = attributes_->get_uint32(MF_LOW_LATENCY)) s.low_latency = *ll != 0;
  auto prop = [&](const Guid& g) -> std::optional<std::uint64_t> {
    auto it = properties_.find(g);
    if (it == properties_.end()) return std::nullopt;
    return it->second.value;
  };
  // Low latency is the exception to that precedence: either source can turn it on, and a property
  // of zero does not cancel the attribute.
  if (auto v = prop(CODECAPI_AVLowLatencyMode)) s.low_latency = s.low_latency || *v != 0;
  if (auto v = prop(CODECAPI_AVEncCommonRateControlMode)) s.rate_control_mode = static_cast<std::uint32_t>(*v);
  if (auto v = prop(CODECAPI_AVEncCommonMeanBitRate)) s.bitrate_bps = static_cast<std::uint32_t>(*v);
  if (auto v = prop(CODECAPI_AVEncMPVDefaultBPictureCount)) s.b_frames = static_cast<std::uint32_t>(*v);
  if (auto v = prop(CODECAPI_AVEncMPVGOPSize)) s.gop_size = static_cast<std::uint32_t>(*v);
  settings_ = s;
}

HResult EncoderTransform::process_input(std::uint32_t stream, const ComPtr<MfSample>& sample, std::uint32_t) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return MF_E_SHUTDOWN;
    if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    {
      std::lock_guard c(control_->mutex);
      // A one-shot failure, cleared as it is reported. It returns before a credit is spent, so the
      // caller may submit the same sample again.
      if (control_->fail_process_input) {
        const HResult hr = *control_->fail_process_input;
        control_->fail_process_input.reset();
        return hr;
      }
    }
    if (!streaming_ || open_requests_ == 0) return MF_E_NOTACCEPTING;
    if (!sample) return E_POINTER;
    auto planes = detail::sample_surface_planes(*sample);
    if (!planes) return MF_E_UNSUPPORTED_D3D_TYPE;
    // Compared with the settings the backend was opened with, as those are the dimensions it
    // expects.
    if (planes->width != settings_.width || planes->height != settings_.height) return MF_E_INVALIDMEDIATYPE;
    --open_requests_;
    Input in;
    in.sample = sample;
    in.planes = *planes;
    // Created outside the block below because its constructor locks the control mutex itself.
    in.hold = std::make_shared<SampleHold>(sample, control_);
    // Numbers accepted samples in order; set_value uses the same counter to aim a keyframe request
    // at the next one.
    in.index = inputs_received_++;
    {
      std::lock_guard c(control_->mutex);
      ++control_->inputs;
    }
    inputs_.push_back(std::move(in));
    wake_.notify_all();
  }
  // Without a worker the caller's thread does the encoding. This has to come after the scope
  // above, since drain_inputs locks mutex_ itself.
  if (!options_.worker_thread) drain_inputs();
  return S_OK;
}

void EncoderTransform::drain_inputs() {
  for (;;) {
    Input input;
    {
      std::lock_guard lock(mutex_);
      // The encoding_ flag keeps two callers, say one in process_input and one in get_event, from
      // running the backend at once. The second returns immediately, and the first finds any newly
      // queued sample on its next pass.
      if (shut_down_ || encoding_ || inputs_.empty()) return;
      {
        std::lock_guard c(control_->mutex);
        // A stall leaves samples queued; they move again when the stall is cleared and resume or
        // another draining call runs.
        if (control_->stall) return;
      }
      input = std::move(inputs_.front());
      inputs_.pop_front();
      encoding_ = true;
    }
    encode_one(std::move(input));
    std::lock_guard lock(mutex_);
    encoding_ = false;
  }
}

void EncoderTransform::worker_main(std::stop_token stop) {
  base::set_current_thread_name("mf-encoder");
  std::unique_lock lock(mutex_);
  for (;;) {
    // The stall flag lives under a different mutex and clearing it does not signal wake_, so
    // resume has to be called for the worker to look again.
    wake_.wait(lock, stop, [&] {
      if (inputs_.empty()) return false;
      std::lock_guard c(control_->mutex);
      return !control_->stall;
    });
    // A stop request ends the wait even when the queue is empty, so this test must precede the
    // access to front().
    if (stop.stop_requested() || shut_down_) return;
    Input input = std::move(inputs_.front());
    inputs_.pop_front();
    encoding_ = true;
    lock.unlock();
    encode_one(std::move(input));
    lock.lock();
    encoding_ = false;
  }
}

// Runs with mutex_ released and takes it just to collect requests and to publish results. The
// caller sets encoding_ around it, so frames reach the backend one at a time and in queue order.
void EncoderTransform::encode_one(Input input) {
  bool keyframe = false;
  std::optional<std::uint32_t> bitrate;
  std::optional<HResult> injected;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    // The request is erased even when the options ignore it, so it cannot linger.
    keyframe = forced_inputs_.erase(input.index) > 0 && options_.honours_keyframe_requests;
    bitrate = std::exchange(pending_bitrate_, std::nullopt);
    // The frame leaves the queue: ask for the next one.
    ++open_requests_;
    post_locked(METransformNeedInput, S_OK);
    std::lock_guard c(control_->mutex);
    injected = std::exchange(control_->fail_encode, std::nullopt);
  }
  // Applied here, between frames, so a bitrate change does not overlap an encode call. If several
  // changes arrive before a frame, the last one wins.
  if (bitrate) backend_->set_bitrate(*bitrate);

  Nv12Frame frame;
  frame.keep = std::move(input.hold);
  frame.planes = input.planes;
  // A sample without a time or duration is encoded with zero for the missing value. Both are read
  // before the reference to the sample is dropped below.
  frame.time = input.sample->get_sample_time().value_or(0);
  frame.duration = input.sample->get_sample_duration().value_or(0);
  input.sample.reset();

  std::expected<std::vector<EncodedUnit>, HResult> units =
      injected ? std::expected<std::vector<EncodedUnit>, HResult>(std::unexpected(*injected))
               : backend_->encode(frame, keyframe);
  // Drops this function's reference before any output is announced. If the backend kept its own,
  // the sample stays counted as held until that one goes too.
  frame.keep.reset();

  std::lock_guard lock(mutex_);
  // Shutdown may have happened while the backend was encoding; results are then discarded rather
  // than queued on a closed transform.
  if (shut_down_) return;
  if (!units) {
    post_locked(MEError, units.error());
    return;
  }
  // One input may produce no units or several, and each queued unit gets its own event. Three
  // units therefore mean three METransformHaveOutput events and three process_output calls.
  for (auto& unit : *units) {
    std::lock_guard c(control_->mutex);
    if (control_->drop_outputs) continue;
    ++control_->outputs;
    outputs_.push_back(Output{std::move(unit)});
    post_locked(METransformHaveOutput, S_OK);
  }
}

HResult EncoderTransform::process_output(std::uint32_t, MftOutputDataBuffer& buffer, std::uint32_t& status) {
  status = 0;
  std::unique_lock lock(mutex_);
  if (shut_down_) return MF_E_SHUTDOWN;
  if (!unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
  if (buffer.stream_id != 0) return MF_E_INVALIDSTREAMNUMBER;
  {
    std::lock_guard c(control_->mutex);
    if (control_->fail_process_output) {
      const HResult hr = *control_->fail_process_output;
      control_->fail_process_output.reset();
      return hr;
    }
    if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    // Checked once a unit is waiting, and that unit stays queued. The caller gets the stream
    // change, sets the output type again, and then receives the unit; until then calls return
    // MF_E_TRANSFORM_TYPE_NOT_SET.
    if (control_->stream_change_pending) {
      control_->stream_change_pending = false;
      output_type_needed_ = true;
      sequence_header_ = control_->next_sequence_header;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
  }
  if (output_type_needed_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  Output out = std::move(outputs_.front());
  outputs_.pop_front();
  const bool provides = options_.provides_samples;
  // The unit now belongs to this call, so allocation and copying need not block other threads.
  lock.unlock();

  const auto& bytes = out.unit.bytes;
  ComPtr<MfSample> sample;
  if (provides) {
    sample = std::make_shared<MfSample>();
    auto mem = detail::make_memory_buffer(static_cast<std::uint32_t>(bytes.size()));
    auto locked = mem->lock();
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(locked->data, bytes.data(), bytes.size());
    mem->unlock();
    mem->set_current_length(static_cast<std::uint32_t>(bytes.size()));
    sample->add_buffer(mem);
    buffer.sample = sample;
  } else {
    sample = buffer.sample;
    if (!sample) return E_INVALIDARG;
    auto mem = sample->get_buffer_by_index(0);
    if (!mem || !*mem) return E_INVALIDARG;
    auto locked = (*mem)->lock();
    if (!locked) return locked.error();
    if (locked->max_length < bytes.size()) {
      (*mem)->unlock();
      lock.lock();
      // Returned to the front so a retry with a larger buffer gets the same unit. A 5000-byte unit
      // offered a 4096-byte buffer ends here and is still next in line.
      outputs_.push_front(std::move(out));
      return MF_E_BUFFERTOOSMALL;
    }
    if (!bytes.empty()) std::memcpy(locked->data, bytes.data(), bytes.size());
    (*mem)->unlock();
    (*mem)->set_current_length(static_cast<std::uint32_t>(bytes.size()));
  }
  // When stamping is off, a sample supplied by the caller keeps whatever time and duration it
  // already had.
  if (options_.stamps_output) {
    sample->set_sample_time(out.unit.time);
    sample->set_sample_duration(out.unit.duration);
  }
  switch (options_.clean_point) {
    case CleanPointMark::Set: sample->set_uint32(MFSampleExtension_CleanPoint, out.unit.keyframe ? 1 : 0); break;
    case CleanPointMark::Inverted: sample->set_uint32(MFSampleExtension_CleanPoint, out.unit.keyframe ? 0 : 1); break;
    case CleanPointMark::Omitted: break;
  }
  return S_OK;
}

// The returned pointer shares ownership with the whole transform while pointing at one interface,
// so holding it keeps the transform alive. The transform must already be owned by a shared_ptr, or
// shared_from_this throws. The two queries below work the same way.
ComResult<CodecApi> EncoderTransform::query_codec_api() {
  if (!options_.has_codec_api) return std::unexpected(E_NOINTERFACE);
  return std::shared_ptr<CodecApi>(shared_from_this(), static_cast<CodecApi*>(this));
}

ComResult<MfMediaEventGenerator> EncoderTransform::query_event_generator() {
  if (!options_.has_event_generator) return std::unexpected(E_NOINTERFACE);
  return std::shared_ptr<MfMediaEventGenerator>(shared_from_this(), static_cast<MfMediaEventGenerator*>(this));
}

ComResult<MfShutdown> EncoderTransform::query_shutdown() {
  if (!options_.has_shutdown) return std::unexpected(E_NOINTERFACE);
  return std::shared_ptr<MfShutdown>(shared_from_this(), static_cast<MfShutdown*>(this));
}

HResult EncoderTransform::set_value(const Guid& api, const Variant& value) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return MF_E_SHUTDOWN;
  // Tested ahead of the known-property check, so a refused property reports E_INVALIDARG while an
  // unknown one reports E_NOTIMPL.
  if (options_.refused_properties.contains(api)) return E_INVALIDARG;
  if (!is_property(api)) return E_NOTIMPL;
  if (api == CODECAPI_AVLowLatencyMode) {
    if (value.vt != VarType::Bool) return E_INVALIDARG;
  } else if (value.vt != VarType::UI4) {
    return E_INVALIDARG;
  }
  if (api == CODECAPI_AVEncCommonRateControlMode &&
      options_.refused_rate_modes.contains(static_cast<std::uint32_t>(value.value))) {
    return E_INVALIDARG;
  }
  if (api == CODECAPI_AVEncVideoForceKeyFrame) {
    if (value.value != 0) {
      // Marks the next sample to be accepted. With inputs_received_ at 3, index 3 is marked, and
      // the next process_input takes that index; samples already queued are unaffected. Repeated
      // requests before that sample lead to one keyframe.
      forced_inputs_.insert(inputs_received_);
      std::lock_guard c(control_->mutex);
      ++control_->keyframes_forced;
    }
    return S_OK;
  }
  // A keyframe request returns before this point, so it is treated as a command and get_value does
  // not report it.
  properties_[api] = value;
  // Before the backend is opened, the stored property is enough because settings_from_types_locked
  // reads it. Afterwards the value is left for encode_one to apply ahead of the next frame.
  if (api == CODECAPI_AVEncCommonMeanBitRate && opened_) {
    pending_bitrate_ = static_cast<std::uint32_t>(value.value);
    settings_.bitrate_bps = static_cast<std::uint32_t>(value.value);
    std::lock_guard c(control_->mutex);
    ++control_->bitrate_changes;
    control_->last_bitrate_bps = static_cast<std::uint32_t>(value.value);
  }
  return S_OK;
}

std::expected<Variant, HResult> EncoderTransform::get_value(const Guid& api) {
  std::lock_guard lock(mutex_);
  auto it = properties_.find(api);
  if (it == properties_.end()) return std::unexpected(E_INVALIDARG);
  return it->second;
}

// The explicit feature list is consulted first and overrides a refusal. S_FALSE is a success code,
// so callers need to compare with S_OK instead of testing for failure.
HResult EncoderTransform::is_supported(const Guid& api) {
  if (options_.supported_features.contains(api)) return S_OK;
  if (is_property(api) && !options_.refused_properties.contains(api)) return S_OK;
  return S_FALSE;
}

ComResult<MfMediaEvent> EncoderTransform::get_event(std::uint32_t flags) {
  // Without a worker, this is another chance to encode samples left in the queue, and it must
  // happen before mutex_ is taken.
  if (!options_.worker_thread) drain_inputs();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (shut_down_) return std::unexpected(MF_E_SHUTDOWN);
    {
      std::lock_guard c(control_->mutex);
      // Turns an error placed in the control block into an ordinary event, once. It joins the end
      // of the queue, so events posted earlier are delivered first.
      if (control_->error_event) {
        post_locked(MEError, *control_->error_event);
        control_->error_event.reset();
      }
    }
    if (!events_.empty()) {
      // The binding copies the pair, so its values remain valid after the pop.
      auto [type, status] = events_.front();
      events_.pop_front();
      return std::make_shared<MfSimpleEvent>(type, status);
    }
    if (flags & MF_EVENT_FLAG_NO_WAIT) return std::unexpected(MF_E_NO_EVENTS_AVAILABLE);
    wake_.wait(lock);
  }
}

// Reports whether get_event has something to return, without consuming it. Shutdown also counts as
// true, so the caller goes on to get_event and sees MF_E_SHUTDOWN instead of waiting out the
// timeout.
bool EncoderTransform::wait_for_event(std::chrono::nanoseconds timeout) {
  if (!options_.worker_thread) drain_inputs();
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, timeout, [&] {
    if (shut_down_ || !events_.empty()) return true;
    std::lock_guard c(control_->mutex);
    return control_->error_event.has_value();
  });
}

// Moves the worker and the queued inputs into locals under the lock, then finishes outside it. The
// worker needs mutex_ to leave its loop, so joining while holding it would deadlock. Later calls
// return S_OK without repeating the work.
HResult EncoderTransform::shutdown() {
  std::jthread worker;
  std::deque<Input> inputs;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return S_OK;
    shut_down_ = true;
    worker = std::move(worker_);
    inputs = std::move(inputs_);
    outputs_.clear();
    events_.clear();
    wake_.notify_all();
    std::lock_guard c(control_->mutex);
    ++control_->shutdowns;
  }
  if (worker.joinable()) {
    worker.request_stop();
    worker.join();
  }
  inputs.clear();
  // Comes after the join so the worker has left its last encode call before the backend is closed.
  // A backend that never opened is not closed.
  if (opened_) backend_->close();
  return S_OK;
}

void EncoderTransform::resume() {
  if (options_.worker_thread) {
    // The worker tests the stall flag while holding mutex_, so taking it here prevents the wake-up
    // from falling between that test and the wait.
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  } else {
    drain_inputs();
  }
}

ComResult<MfTransform> EncoderActivation::activate_object() {
  if (auto f = mf_fault("ActivateObject")) {
    if (*f == S_OK) return ComPtr<MfTransform>();
    return std::unexpected(*f);
  }
  std::lock_guard lock(activation_mutex_);
  // The transform is made on first use and then shared, so repeated activations return the same
  // object. A failed maker stores nothing, and the next call tries again.
  if (!transform_) {
    auto made = maker_();
    if (!made) return std::unexpected(made.error());
    transform_ = std::move(*made);
  }
  return std::static_pointer_cast<MfTransform>(transform_);
}

HResult EncoderActivation::shutdown_object() {
  std::shared_ptr<EncoderTransform> transform;
  {
    std::lock_guard lock(activation_mutex_);
    // Emptying the member means a later activation builds a new transform. The old one is shut
    // down outside the lock because that may wait for its worker to finish.
    transform = std::move(transform_);
  }
  if (transform) transform->shutdown();
  return S_OK;
}

std::expected<std::vector<ComPtr<MfActivate>>, HResult> EncoderCatalog::enumerate(
    const Guid& category, std::uint32_t flags, const std::optional<MftRegisterTypeInfo>& input,
    const std::optional<MftRegisterTypeInfo>& output) {
  std::vector<ComPtr<MfActivate>> found;
  if (category != MFT_CATEGORY_VIDEO_ENCODER) return found;
  // Either flag is enough, so asking for asynchronous or hardware transforms alone still lists the
  // entries.
  if ((flags & (MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE)) == 0) return found;
  if (input && (input->major_type != MFMediaType_Video || input->subtype != MFVideoFormat_NV12)) return found;
  for (const auto& entry : entries_) {
    // An absent output filter matches every entry; a present one must match both the major type
    // and the entry's subtype.
    if (output && (output->major_type != MFMediaType_Video || output->subtype != entry.subtype)) continue;
    // An entry without a maker yields a null pointer in the list, so callers must check the
    // elements.
    found.push_back(entry.make ? entry.make() : nullptr);
  }
  return found;
}

}  // namespace lumaro::platform::media_foundation
