/*
 * Runs a hardware video encoder, an asynchronous Media Foundation transform, turning captured
 * textures into encoded frames. open_session_encoder picks an encoder on the wanted adapter and
 * joins it with an NV12 surface pool and a video processor. After that the work is event driven:
 * pump_encoder collects the encoder's requests for input and its finished output, and submit_frame
 * may pass in one picture for each request, so a pump has to come before the first submit. The two
 * share the request count, the queues of timestamps and the stall clock under state_mutex. The
 * capacity functions wrap opening with a count of open encoders and a time window that follows a
 * failure, and probe_codecs opens throwaway sessions to see which codecs work.
 */
#include "lumaro/encode/session_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumaro/encode/annexb.h"
#include "lumaro/platform/win32.h"
#include "lumaro/host_core/stream_choice.h"

namespace lumaro::encode {

namespace {

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;
using namespace lumaro::platform::media_foundation;
using host_core::Duration;
using host_core::Instant;
using host_core::PipelineError;

base::TextError error(std::string text) { return base::TextError{std::move(text)}; }
base::TextError error(std::string_view prefix, HResult hr) {
  return base::TextError{std::string(prefix) + hresult_text(hr)};
}

// Records the encoder's first failure and gives the frame loop's error.
PipelineError fail(SessionEncoder& e, std::string text, EncoderFailureKind kind) {
  // Later failures are often consequences of the first, so the stored one is not overwritten. The
  // returned error still carries the text of the current failure.
  if (!e.first_failure) e.first_failure = EncoderFailure{text, kind};
  return PipelineError::encoder(fmt::format("encoder {}: {}", e.encoder.name, text));
}

// Only the two events that drive the data flow are told apart; pump_encoder skips Other.
enum class EventKind { NeedInput, HaveOutput, Other };

// One event without waiting; nothing when none is queued.
std::expected<std::optional<EventKind>, std::string> next_event(SessionEncoder& e) {
  auto event = e.encoder.events->get_event(MF_EVENT_FLAG_NO_WAIT);
  // An empty queue is the normal end of a drain, not a failure, so it becomes an empty optional
  // inside a successful result.
  if (!event && event.error() == MF_E_NO_EVENTS_AVAILABLE) return std::nullopt;
  if (!event) return std::unexpected("GetEvent failed: " + hresult_text(event.error()));
  if (!*event) return std::unexpected("GetEvent failed: " + hresult_text(E_POINTER));
  auto type = (*event)->get_type();
  if (!type) return std::unexpected("event without a type: " + hresult_text(type.error()));
  auto status = (*event)->get_status();
  if (!status) return std::unexpected("event without a status: " + hresult_text(status.error()));
  // An event of any type can carry a failed status, so the status is checked as well as the type.
  if (failed(*status) || *type == MEError) {
    return std::unexpected("the encoder reported an error: " + hresult_text(*status));
  }
  if (*type == METransformNeedInput) return EventKind::NeedInput;
  if (*type == METransformHaveOutput) return EventKind::HaveOutput;
  return EventKind::Other;
}

struct RawOutput {
  base::Bytes bytes;
  // In units of 100 ns, as Media Foundation counts time. Empty when the sample has no time, and
  // handle_output then goes by submission order.
  std::optional<std::int64_t> time;
  // Unknown means the sample lacks the attribute, which is different from the encoder saying the
  // picture is not a clean point.
  CleanPoint clean_point = CleanPoint::Unknown;
};

enum class TakeStatus { Output, NeedMoreInput, StreamChange };

// output is meaningful only when status is Output.
struct Taken {
  TakeStatus status = TakeStatus::NeedMoreInput;
  RawOutput output;
};

// One ProcessOutput call.
std::expected<Taken, std::string> take_output(SessionEncoder& e) {
  // Some encoders allocate their own output samples; for the others the caller has to supply a
  // sample with a large enough buffer. When the encoder provides them, out.sample stays null on
  // the way in.
  HardwareEncoder& enc = e.encoder;
  MftOutputDataBuffer out;
  out.stream_id = 0;
  if (!enc.provides_samples) {
    // The output size, or 8 MiB when the encoder names none. One buffer of that size is kept
    // and reused for every output instead of allocating it again each time.
    const std::uint32_t size = enc.output_buffer_size ? enc.output_buffer_size : UNSIZED_OUTPUT_BUFFER;
    // The size can change after a stream change refreshes the output info, so a kept buffer of
    // another size is replaced.
    if (!enc.output_buffer || enc.output_buffer->max_length() != size) {
      enc.output_buffer.reset();
      auto buffer = mf_create_memory_buffer(size);
      if (!buffer) return std::unexpected("MFCreateMemoryBuffer failed: " + hresult_text(buffer.error()));
      if (!*buffer) return std::unexpected("MFCreateMemoryBuffer failed: " + hresult_text(E_POINTER));
      enc.output_buffer = *buffer;
    }
    // The reused buffer still has the length of the previous output.
    enc.output_buffer->set_current_length(0);
    // Only the buffer is reused. A new sample each time starts without a time or attributes, so
    // the last picture's clean point cannot be read as this one's.
    auto sample = mf_create_sample();
    if (!sample) return std::unexpected("MFCreateSample failed: " + hresult_text(sample.error()));
    if (!*sample) return std::unexpected("MFCreateSample failed: " + hresult_text(E_POINTER));
    if (HResult hr = (*sample)->add_buffer(enc.output_buffer); failed(hr)) {
      return std::unexpected("AddBuffer failed: " + hresult_text(hr));
    }
    out.sample = *sample;
  }
  std::uint32_t status = 0;
  const HResult hr = enc.transform->process_output(0, out, status);
  // ProcessOutput may hand back a collection of events that the caller has to release. Nothing
  // here reads it.
  out.events.reset();
  if (hr == MF_E_TRANSFORM_STREAM_CHANGE) return Taken{TakeStatus::StreamChange, {}};
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return Taken{TakeStatus::NeedMoreInput, {}};
  if (failed(hr)) return std::unexpected("ProcessOutput failed: " + hresult_text(hr));
  // A success without a sample has nothing to deliver and is treated like a request for more
  // input.
  if (!out.sample) return Taken{TakeStatus::NeedMoreInput, {}};

  auto buffer = out.sample->convert_to_contiguous_buffer();
  if (!buffer) return std::unexpected("ConvertToContiguousBuffer failed: " + hresult_text(buffer.error()));
  if (!*buffer) return std::unexpected("ConvertToContiguousBuffer failed: " + hresult_text(E_POINTER));
  auto locked = (*buffer)->lock();
  if (!locked) return std::unexpected("IMFMediaBuffer::Lock failed: " + hresult_text(locked.error()));
  RawOutput raw;
  // The bytes are copied because the locked memory is valid only until unlock, and the next call
  // may write into the same buffer.
  raw.bytes.assign(locked->data, locked->data + locked->current_length);
  (*buffer)->unlock();
  if (auto t = out.sample->get_sample_time()) raw.time = *t;
  if (auto cp = out.sample->get_uint32(MFSampleExtension_CleanPoint)) {
    raw.clean_point = *cp ? CleanPoint::Set : CleanPoint::Clear;
  }
  return Taken{TakeStatus::Output, std::move(raw)};
}

// take_output, renegotiating the output type once on a stream change.
std::expected<std::optional<RawOutput>, std::string> drain_output(SessionEncoder& e) {
  auto taken = take_output(e);
  if (!taken) return std::unexpected(taken.error());
  if (taken->status == TakeStatus::Output) return std::move(taken->output);
  if (taken->status == TakeStatus::NeedMoreInput) return std::nullopt;
  // The transform gives no more output until a new type is set. Its first available type, index 0,
  // is accepted as it stands.
  auto type = e.encoder.transform->get_output_available_type(0, 0);
  if (!type) return std::unexpected("GetOutputAvailableType failed: " + hresult_text(type.error()));
  if (!*type) return std::unexpected("GetOutputAvailableType failed: " + hresult_text(E_POINTER));
  if (HResult hr = e.encoder.transform->set_output_type(0, *type, 0); failed(hr)) {
    return std::unexpected("SetOutputType after a stream change failed: " + hresult_text(hr));
  }
  // take_output sizes its buffer from the recorded output info, so this has to be refreshed before
  // the second attempt.
  if (auto refreshed = refresh_output_info(e.encoder); !refreshed) return std::unexpected(refreshed.error().text());
  auto again = take_output(e);
  if (!again || again->status != TakeStatus::Output) return std::nullopt;
  return std::move(again->output);
}

// Matches one output to the frame that was submitted for it, updates the stall clock and the
// forced keyframe queue, and queues the result for pump_encoder. The caller holds state_mutex.
void handle_output(SessionEncoder& e, RawOutput raw, Instant now) {
  // Output counts as progress, so a running stall clock starts again from now. A stopped clock
  // stays stopped.
  if (e.stall_since) e.stall_since = now;
  std::uint64_t pts = 0;
  if (raw.time) {
    // Converts 100 ns units back to the microseconds given to submit_frame: 166660 becomes 16666.
    // A negative time is clamped to 0 before the unsigned cast.
    pts = *raw.time < 0 ? 0 : static_cast<std::uint64_t>(*raw.time) / 10;
    auto it = std::find(e.submitted.begin(), e.submitted.end(), pts);
    if (it != e.submitted.end()) {
      // Frames queued before the match are dropped too, as the encoder has moved past them. With
      // 100, 200 and 300 queued, an output for 200 leaves only 300. Left in place, they would keep
      // the inside count above zero and let the stall clock run on.
      e.submitted.erase(e.submitted.begin(), it + 1);
    } else if (!e.submitted.empty()) {
      // No queued frame has this time, yet one output still stands for one input, so the oldest
      // entry goes and the count stays in step.
      e.submitted.pop_front();
    }
  } else if (!e.submitted.empty()) {
    pts = e.submitted.front();
    e.submitted.pop_front();
  }
  InspectedFrame frame = inspect_bitstream(e.config.codec, std::move(raw.bytes), raw.clean_point,
                                           e.encoder.sequence_header);
  // Output without picture data is not delivered. Its submitted entry is already gone, but a
  // forced keyframe stays pending and is checked against the next output that has bytes.
  if (frame.bytes.empty()) return;
  // The first output at or past a forced timestamp settles it. With 100 and 300 forced, an output
  // at 200 removes 100 and keeps 300. Several requests settled by one delta frame count as one
  // miss.
  if (!e.forced.empty() && e.forced.front() <= pts) {
    while (!e.forced.empty() && e.forced.front() <= pts) e.forced.pop_front();
    if (!frame.keyframe) {
      ++e.missed_keyframes;
      e.log.log("encoder {}: warning: a frame forced to be a keyframe came out as a delta frame ({} so far)",
                e.encoder.name, e.missed_keyframes);
    }
  }
  e.ready.push_back(transport::EncodedFrame{std::move(frame.bytes), pts, frame.keyframe});
}

}  // namespace

std::string_view encoder_failure_kind_text(EncoderFailureKind kind) {
  switch (kind) {
    case EncoderFailureKind::Stalled: return "stalled";
    case EncoderFailureKind::KeyframeRefused: return "keyframe refused";
    case EncoderFailureKind::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "failed";
}

std::string EncoderStall::text() const {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return fmt::format("encoder made no progress for {:.1f} s ({} frames inside, {} of {} input surfaces free)", seconds,
                     frames_inside, free_surfaces, total_surfaces);
}

// Takes over the encoder, pool and device handles. The clock is kept as a pointer and has to
// outlive the session.
SessionEncoder::SessionEncoder(HardwareEncoder enc, SurfacePool p, ComPtr<MfDxgiDeviceManager> manager,
                               capture::GraphicsDevice d, EncoderConfig c, base::Logger l,
                               host_core::MonotonicClock& clk)
    : encoder(std::move(enc)),
      pool(std::move(p)),
      device_manager(std::move(manager)),
      device(std::move(d)),
      config(c),
      log(std::move(l)),
      clock(&clk) {}

// Also runs for a session that has been moved from, as happens to the local one in
// open_session_encoder, so release_encoder has to accept an encoder whose members were moved out.
SessionEncoder::~SessionEncoder() { release_encoder(encoder); }

// The mutex is held through a pointer, which lets a session move by default. No other thread may
// be using the source during the move.
SessionEncoder::SessionEncoder(SessionEncoder&&) noexcept = default;

std::expected<std::optional<transport::EncodedFrame>, PipelineError> SessionEncoder::pump(Duration wait) {
  return pump_encoder(*this, wait);
}

std::expected<void, PipelineError> SessionEncoder::submit(const host_core::SourceFrame& frame, std::uint64_t pts_us,
                                                          bool keyframe) {
  // The pointer form of any_cast gives null for another type instead of throwing, which makes a
  // wrong image an ordinary encoder failure.
  const auto* image = std::any_cast<capture::CapturedFrame>(&frame.image);
  if (!image) return std::unexpected(fail(*this, "the frame holds no captured image", EncoderFailureKind::Failed));
  return submit_frame(*this, *image, pts_us, keyframe);
}

std::expected<void, base::TextError> SessionEncoder::set_mean_bitrate(std::uint32_t bits_per_second) {
  return encode::set_mean_bitrate(*this, bits_per_second);
}

std::expected<SessionEncoder, base::TextError> open_session_encoder(const capture::GraphicsDevice& device,
                                                                    std::uint64_t adapter_luid,
                                                                    const EncoderConfig& config,
                                                                    const SourceFormat& source,
                                                                    const base::Logger& log,
                                                                    host_core::MonotonicClock& clock) {
  auto created = mf_create_dxgi_device_manager();
  if (!created) return std::unexpected(error("MFCreateDXGIDeviceManager failed: ", created.error()));
  if (!created->manager) return std::unexpected(error("MFCreateDXGIDeviceManager returned nothing"));
  ComPtr<MfDxgiDeviceManager> manager = created->manager;
  // The manager has to be tied to the device before an encoder or a surface pool is created with
  // it. The reset token proves the call comes from the manager's creator.
  if (HResult hr = manager->reset_device(device.device, created->reset_token); failed(hr)) {
    return std::unexpected(error("IMFDXGIDeviceManager::ResetDevice failed: ", hr));
  }
  auto candidates = enum_encoders(config.codec);
  if (!candidates) return std::unexpected(candidates.error());

  std::optional<HardwareEncoder> opened;
  std::vector<std::string> notes;
  for (const auto& candidate : *candidates) {
    // Only a candidate known to sit on another adapter is skipped. One that names no adapter is
    // still tried.
    if (candidate.adapter_luid && *candidate.adapter_luid != adapter_luid) continue;
    auto encoder = create_encoder(candidate, config, manager, log);
    if (encoder) {
      opened = std::move(*encoder);
      break;
    }
    // Each refusal is kept, so that if no candidate opens the error can list every reason. Empty
    // notes mean nothing was even tried on this adapter.
    notes.push_back(candidate.name + ": " + encoder.error().text());
  }
  const std::string_view codec = host_core::codec_name(config.codec);
  if (!opened) {
    if (notes.empty()) return std::unexpected(error(fmt::format("no hardware {} encoder on this GPU", codec)));
    return std::unexpected(
        error(fmt::format("no {} encoder accepted the settings ({})", codec, fmt::join(notes, "; "))));
  }
  auto pool = create_surface_pool(manager, config, SESSION_SURFACES);
  if (!pool) {
    // No SessionEncoder owns the encoder yet, so it has to be released by hand. From the
    // construction below onwards the destructor does it, including on the early return.
    release_encoder(*opened);
    return std::unexpected(pool.error());
  }
  SessionEncoder session(std::move(*opened), std::move(*pool), manager, device, config, log, clock);
  if (auto ready = ensure_processor(session, source.width, source.height, source.dxgi_format); !ready) {
    return std::unexpected(ready.error());
  }
  return session;
}

// Makes sure a converter exists from the given source size to the encoder's fixed size. The old
// processor and its views stay in place if making the new one fails.
std::expected<void, base::TextError> ensure_processor(SessionEncoder& e, std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t format) {
  if (e.processor && e.processor->source_width == width && e.processor->source_height == height) return {};
  const auto [num, den] = frame_rate_fraction(e.config.frame_rate_mhz);
  auto made = create_video_processor(e.device, format, width, height, e.config.width, e.config.height, num, den);
  if (!made) return std::unexpected(made.error());
  // The cached views were created from the old processor and cannot be used with its replacement.
  // submit_frame creates them again as surfaces come round.
  e.output_views.clear();
  e.processor = std::move(*made);
  return {};
}

// Returns the next encoded frame, or nothing once the wait is over. The events are drained before
// the deadline is looked at, so a zero wait still makes one full pass.
std::expected<std::optional<transport::EncodedFrame>, PipelineError> pump_encoder(SessionEncoder& e, Duration wait) {
  host_core::MonotonicClock& clock = *e.clock;
  const Instant deadline = host_core::saturating_add(clock.now(), wait);
  std::unique_lock lock(*e.state_mutex);
  for (;;) {
    // Every pending event.
    for (;;) {
      auto event = next_event(e);
      if (!event) return std::unexpected(fail(e, event.error(), EncoderFailureKind::Failed));
      if (!*event) break;
      if (**event == EventKind::NeedInput) {
        // The requests are counted rather than acted on, because the encoder may ask for several
        // frames before one arrives. submit_frame uses them up.
        ++e.input_requests;
      } else if (**event == EventKind::HaveOutput) {
        auto output = drain_output(e);
        if (!output) return std::unexpected(fail(e, output.error(), EncoderFailureKind::Failed));
        if (*output) handle_output(e, std::move(**output), clock.now());
      }
    }
    // One frame is returned per call. Others stay in ready, and the next call returns them without
    // waiting, after draining new events.
    if (!e.ready.empty()) {
      transport::EncodedFrame frame = std::move(e.ready.front());
      e.ready.pop_front();
      return frame;
    }
    // Stall check.
    const Instant now = clock.now();
    const std::uint64_t inside = e.submitted.size();
    // If the count of free surfaces cannot be read it is taken as 0, so the stall clock runs
    // instead of being cleared.
    const std::uint64_t free = free_surfaces(e.pool).value_or(0);
    // The encoder is idle only when it holds no frames and a surface is free. Otherwise the clock
    // starts at the first pass that sees this, and only output or a return to idle holds off the
    // failure.
    if (inside == 0 && free > 0) {
      e.stall_since.reset();
    } else {
      if (!e.stall_since) e.stall_since = now;
      if (now - *e.stall_since >= e.stall_limit) {
        const EncoderStall stall{inside, free, e.pool.count, now - *e.stall_since};
        return std::unexpected(fail(e, stall.text(), EncoderFailureKind::Stalled));
      }
    }
    // Checked after the stall test, so that callers using short or zero waits still get a stall
    // reported.
    if (now >= deadline) return std::nullopt;
    // Waits in slices of at most 500 microseconds, so a frame submitted meanwhile and the stall
    // limit are both noticed soon.
    const Instant until = std::min<Instant>(deadline, host_core::saturating_add(now, std::chrono::microseconds(500)));
    // submit_frame needs the same mutex, so it must not be held while waiting.
    lock.unlock();
    // On real time the wait ends as soon as the encoder queues an event.
    if (e.drains_concurrently()) {
      e.encoder.events->wait_for_event(until - now);
    } else {
      clock.sleep_until(until);
    }
    lock.lock();
  }
}

// Converts one picture into a pool surface and passes it to the encoder. Calls must not overlap:
// the request is checked before the lock is dropped for the conversion and used up only
// afterwards, and the conversion uses the processor without the lock.
std::expected<void, PipelineError> submit_frame(SessionEncoder& e, const capture::CapturedFrame& image,
                                                std::uint64_t pts, bool keyframe) {
  std::unique_lock lock(*e.state_mutex);
  // An asynchronous transform refuses input it has not asked for, so this is caught before a
  // surface is taken.
  if (e.input_requests == 0) {
    return std::unexpected(fail(e, "a frame was submitted before the encoder asked for one", EncoderFailureKind::Failed));
  }
  // The request applies to the next input, so it has to be set before process_input below.
  if (keyframe) {
    if (auto forced = force_keyframe(e); !forced) {
      return std::unexpected(fail(e, "cannot force a keyframe: " + forced.error().text(),
                                  EncoderFailureKind::KeyframeRefused));
    }
  }
  if (auto ready = ensure_processor(e, image.width, image.height, image.format); !ready) {
    return std::unexpected(fail(e, ready.error().text(), EncoderFailureKind::Failed));
  }
  auto surface = take_surface(e.pool);
  if (!surface) return std::unexpected(fail(e, surface.error().text(), EncoderFailureKind::Failed));
  // No error but no surface means all of them are in use. The caller is expected to submit only
  // when one is free.
  if (!*surface) {
    return std::unexpected(
        fail(e, "a frame was submitted while the encoder held every input surface", EncoderFailureKind::Failed));
  }
  Nv12Surface& s = **surface;
  ComPtr<D3dVideoProcessorOutputView> view;
  // The pool's surfaces come round again, so one view is kept for each. The subresource is part of
  // the key because several surfaces may be slices of one texture.
  for (const auto& entry : e.output_views) {
    if (entry.texture == s.texture && entry.subresource == s.subresource) {
      view = entry.view;
      break;
    }
  }
  if (!view) {
    if (!e.processor) return std::unexpected(fail(e, "the video processor is not set up", EncoderFailureKind::Failed));
    auto made = create_output_view(*e.processor, s.texture, s.subresource);
    if (!made) return std::unexpected(fail(e, made.error().text(), EncoderFailureKind::Failed));
    view = *made;
    e.output_views.push_back({s.texture, view, s.subresource});
  }
  // The conversion writes the taken surface, which the pump does not touch: the drain goes on.
  lock.unlock();
  auto converted = convert_frame(*e.processor, image.texture, view);
  // Sends the queued conversion to the GPU before the encoder is given the surface.
  if (converted) e.device.context->flush();
  lock.lock();
  if (!converted) return std::unexpected(fail(e, converted.error().text(), EncoderFailureKind::Failed));
  constexpr std::uint64_t MAX_TIME = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Microseconds to 100 ns units, limited to the largest signed value so that the multiplication
  // cannot overflow. handle_output divides by 10 to find the same pts again.
  const std::int64_t time = static_cast<std::int64_t>(pts > MAX_TIME / 10 ? MAX_TIME : pts * 10);
  if (HResult hr = s.sample->set_sample_time(time); failed(hr)) {
    return std::unexpected(fail(e, "SetSampleTime failed: " + hresult_text(hr), EncoderFailureKind::Failed));
  }
  // One second is 10,000,000 units and the rate is in thousandths of a hertz, hence the 10^10. A
  // rate of 60000 gives 166666 units, about 16.7 ms. The minimum of 1 avoids a division by zero.
  const std::int64_t duration = 10'000'000'000LL / std::max<std::uint32_t>(e.config.frame_rate_mhz, 1);
  if (HResult hr = s.sample->set_sample_duration(duration); failed(hr)) {
    return std::unexpected(fail(e, "SetSampleDuration failed: " + hresult_text(hr), EncoderFailureKind::Failed));
  }
  if (HResult hr = e.encoder.transform->process_input(0, s.sample, 0); failed(hr)) {
    return std::unexpected(fail(e, "ProcessInput failed: " + hresult_text(hr), EncoderFailureKind::Failed));
  }
  // The request is used up, and the pts queued, only after the encoder has accepted the frame. An
  // earlier failure leaves the counts as they were.
  --e.input_requests;
  // The stall clock runs only while frames are inside: a frame entering an empty encoder starts
  // it afresh, whatever time passed since the last output.
  if (e.submitted.empty()) e.stall_since.reset();
  e.submitted.push_back(pts);
  if (keyframe) e.forced.push_back(pts);
  // Drops this reference to the sample, which then lives only as long as others, such as the
  // encoder, still hold it.
  s.sample.reset();
  return {};
}

// The value is in bits per second, unlike the kilobits that probe_codecs puts in the
// configuration.
std::expected<void, base::TextError> set_mean_bitrate(SessionEncoder& e, std::uint32_t bps) {
  if (!e.encoder.codec_api) return std::unexpected(error("the encoder has no ICodecAPI"));
  Variant v = Variant::ui4(bps);
  const HResult hr = e.encoder.codec_api->set_value(CODECAPI_AVEncCommonMeanBitRate, v);
  v.clear();
  if (failed(hr)) return std::unexpected(error("MeanBitRate failed: ", hr));
  return {};
}

// Takes no lock itself: submit_frame calls it with state_mutex already held. An encoder without
// ICodecAPI cannot do this, which probe_codecs reports as unsupported.
std::expected<void, base::TextError> force_keyframe(SessionEncoder& e) {
  if (!e.encoder.codec_api) return std::unexpected(error("the encoder has no ICodecAPI"));
  Variant v = Variant::ui4(1);
  const HResult hr = e.encoder.codec_api->set_value(CODECAPI_AVEncVideoForceKeyFrame, v);
  v.clear();
  if (failed(hr)) return std::unexpected(error("ForceKeyFrame failed: ", hr));
  return {};
}

// S_OK means the device is still working. Any other code is the reason it was lost, returned as
// text.
std::expected<void, base::TextError> device_removed_reason(const ComPtr<D3dDevice>& device) {
  const HResult hr = device->get_device_removed_reason();
  if (hr == S_OK) return {};
  return std::unexpected(error(hresult_text(hr)));
}

// ---- Capacity --------------------------------------------------------------------------------

namespace {

// The caller holds the capacity mutex. An expired window is cleared here when someone asks, so no
// timer is needed; at exactly WINDOW it has already ended.
bool window_live(EncoderCapacity& c, Instant now) {
  if (!c.window) return false;
  if (now - c.window->since >= EncoderCapacity::WINDOW) {
    c.window.reset();
    return false;
  }
  return true;
}

void remove_failures(EncoderCapacity& c, protocol::VideoCodec codec, const DeviceKey& key) {
  std::erase_if(c.failures, [&](const EncoderCapacity::Failure& f) { return f.codec == codec && f.device_key == key; });
}

}  // namespace

std::expected<OpenedSessionEncoder, SessionEncoderFailure> create_session_encoder(
    const std::shared_ptr<EncoderCapacity>& capacity, const DeviceKey& key, protocol::VideoCodec codec, Instant now,
    const capture::GraphicsDevice& device, std::uint64_t adapter_luid, const EncoderConfig& config,
    const SourceFormat& source, const base::Logger& log, host_core::MonotonicClock& clock) {
  // Opening can be slow, so it runs before the mutex is taken and other sessions can open or close
  // meanwhile. The counts below are those found afterwards.
  auto opened = open_session_encoder(device, adapter_luid, config, source, log, clock);
  std::lock_guard lock(capacity->mutex);
  if (opened) {
    ++capacity->open_encoders;
    remove_failures(*capacity, codec, key);
    // More encoders are now open than when the window began, so the limit it recorded is
    // disproved. A window begun at 2 survives a return from 1 to 2 and ends when a third opens.
    if (window_live(*capacity, now) && capacity->window->open_at_start < capacity->open_encoders) {
      capacity->window.reset();
    }
    return OpenedSessionEncoder{std::move(*opened), capacity};
  }
  SessionEncoderFailure failure{opened.error().text(), false, 0};
  // With no other encoder open, the failure cannot come from encoders counted here, so it is not
  // reported as a limit.
  if (capacity->open_encoders == 0) {
    remove_failures(*capacity, codec, key);
    return std::unexpected(std::move(failure));
  }
  const bool known = std::any_of(capacity->failures.begin(), capacity->failures.end(),
                                 [&](const auto& f) { return f.codec == codec && f.device_key == key; });
  // The first failure for this codec and device while others are open is taken as a limit. With 2
  // open, it starts a window at 2 and reports at_limit with that number.
  if (!known) {
    capacity->failures.push_back({codec, key});
    capacity->window = EncoderCapacity::Window{capacity->open_encoders, now};
    failure.at_limit = true;
    failure.open_encoders = capacity->open_encoders;
    return std::unexpected(std::move(failure));
  }
  // A second failure in a row is reported as an ordinary one. The record is removed, so a third
  // would be taken as a limit again.
  remove_failures(*capacity, codec, key);
  return std::unexpected(std::move(failure));
}

void release_encoder_slot(EncoderCapacity& c) {
  std::lock_guard lock(c.mutex);
  const std::uint64_t before = c.open_encoders;
  if (c.open_encoders > 0) --c.open_encoders;
  // A count of 1 or 0 before the release means none is open now, so a window about too many open
  // encoders no longer applies.
  if (before < 2) c.window.reset();
}

// Gives the number of encoders that were open when the window began, or nothing when no window is
// running.
std::optional<std::uint64_t> busy_window(EncoderCapacity& c, Instant now) {
  std::lock_guard lock(c.mutex);
  if (!window_live(c, now)) return std::nullopt;
  return c.window->open_at_start;
}

bool may_open_encoder(EncoderCapacity& c, Instant now) {
  std::lock_guard lock(c.mutex);
  if (!window_live(c, now)) return true;
  // During a window, opening is allowed only below the count at which it failed: begun at 2, it
  // refuses with 2 open and allows with 1.
  return c.open_encoders < c.window->open_at_start;
}

// ---- Probing ---------------------------------------------------------------------------------

std::vector<ProbeResult> probe_codecs(const capture::GraphicsDevice& device, std::uint64_t adapter_luid,
                                      std::uint32_t monitor_width, std::uint32_t monitor_height,
                                      std::uint32_t bitrate_kbps, std::span<const protocol::VideoCodec> codecs,
                                      const base::Logger& log) {
  std::vector<ProbeResult> results;
  for (protocol::VideoCodec codec : codecs) {
    const StreamSize size = probe_stream_size(monitor_width, monitor_height);
    const EncoderConfig config{size.width, size.height, 60000, bitrate_kbps, codec};
    const SourceFormat source{monitor_width, monitor_height, dxgi_format::B8G8R8A8_UNORM};
    // Opens the session directly, so probes do not touch the capacity counts. The session is
    // destroyed at the end of each round, which releases its encoder before the next codec is
    // tried.
    auto opened = open_session_encoder(device, adapter_luid, config, source, log);
    if (!opened) {
      results.push_back({codec, false, opened.error().text()});
      continue;
    }
    // Opening is not enough: a codec passes only if its encoder also accepts a forced keyframe. No
    // frame is encoded to check the result.
    if (auto forced = force_keyframe(*opened); forced) {
      results.push_back({codec, true, opened->encoder.name});
    } else {
      results.push_back({codec, false,
                         fmt::format("{} cannot force keyframes ({}), so a client could not recover a lost picture",
                                     opened->encoder.name, forced.error().text())});
    }
  }
  return results;
}

}  // namespace lumaro::encode
