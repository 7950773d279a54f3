/*
 * Runs the session encoder against simulated hardware encoders with injected faults and a
 * controllable clock. A typical test installs encoder specs, opens an encoder, waits until it asks
 * for input, submits a BGRA texture and pumps for the output. Frame times travel beside the
 * picture in the `submitted` and `forced` queues, so many checks look at what is left in them. The
 * specs shape behaviour before the open, while the shared `control` object changes or inspects a
 * running encoder. Later tests cover the arithmetic of the probe size, the count of open encoders
 * with its busy window, and codec probing.
 */
#include "lumaro/encode/session_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encode_fixture.h"
#include "lumaro/encode/annexb.h"

namespace lumaro::encode {
namespace {

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;
using namespace lumaro::platform::media_foundation;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::EncodeSimTest;
using test::LUID_A;
using test::LUID_B;
using test::sim_spec;

class SessionEncoderTest : public EncodeSimTest {
 protected:
  // Submits one frame at `pts` and pumps until its output came.
  transport::EncodedFrame round_trip(SessionEncoder& e, std::uint64_t pts, bool keyframe = false) {
    // A submit is an error until the encoder has asked for a frame, so the wait has to come first.
    await_input(e);
    auto t = bgra(e.config.width, e.config.height);
    auto submitted = submit_frame(e, frame_of(t), pts, keyframe);
    // The streamed `error()` is evaluated only when the check fails, so a successful result is
    // never asked for its error.
    EXPECT_TRUE(submitted.has_value()) << submitted.error().text();
    // Two layers come back: the outer one tells whether the encoder failed, the inner one whether
    // a frame was ready. A pump can succeed without a frame.
    auto out = pump_encoder(e, 0ms);
    EXPECT_TRUE(out.has_value()) << out.error().text();
    EXPECT_TRUE(out->has_value());
    return out->value_or(transport::EncodedFrame{});
  }
};

// The encoder bound to the other adapter is passed over although it is listed first. The one
// without a LUID cannot be ruled out, so it is tried, and here it wins over the matching encoder
// listed after it.
TEST_F(SessionEncoderTest, PicksTheAdapterFirstEncoderAndTriesOnesWithoutLuid) {
  auto no_luid = sim_spec(u"Anywhere", 0);
  no_luid.luid_form = platform::media_foundation::sim::LuidForm::Absent;
  install({sim_spec(u"Other GPU", LUID_B), no_luid, sim_spec(u"This GPU", LUID_A)});
  auto e = open();
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(e->encoder.name, "Anywhere");
  // Installing replaces the earlier list. Without the encoder that has no LUID, the matching one
  // is chosen.
  install({sim_spec(u"Other GPU", LUID_B), sim_spec(u"This GPU", LUID_A)});
  auto second = open();
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->encoder.name, "This GPU");
}

// Two different failures: candidates existed but all refused, or there was no candidate for this
// adapter. The first text names each encoder tried with its reason, and "Elsewhere" is missing
// from it because an encoder of another adapter is not tried.
TEST_F(SessionEncoderTest, OpenFailureTexts) {
  auto refusing = sim_spec(u"Only");
  refusing.options.refuses_output_type = true;
  install({refusing, sim_spec(u"Elsewhere", LUID_B)});
  auto e = open();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(),
            "no h264 encoder accepted the settings (Only: the encoder refused h264 64x48: The data specified for the "
            "media type is invalid, inconsistent, or not supported by this object. (0xC00D36B4))");
  install({sim_spec(u"Elsewhere", LUID_B)});
  auto none = open();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no hardware h264 encoder on this GPU");
}

TEST_F(SessionEncoderTest, SystemFailuresOfTheOpen) {
  struct Case {
    const char* op;
    HResult code;
    std::string text;
  };
  // A fault with a failure code makes the call fail. A fault with S_OK makes it report success
  // without a usable result, so the open has to check the returned object or the support flags as
  // well as the HRESULT.
  const Case cases[] = {
      {"MFCreateDXGIDeviceManager", E_FAIL, "MFCreateDXGIDeviceManager failed: Unspecified error. (0x80004005)"},
      {"MFCreateDXGIDeviceManager", S_OK, "MFCreateDXGIDeviceManager returned nothing"},
      {"IMFDXGIDeviceManager::ResetDevice", E_INVALIDARG,
       "IMFDXGIDeviceManager::ResetDevice failed: The parameter is incorrect. (0x80070057)"},
      {"MFCreateVideoSampleAllocatorEx", S_OK, "MFCreateVideoSampleAllocatorEx returned nothing"},
      {"InitializeSampleAllocatorEx", E_OUTOFMEMORY,
       "cannot create the NV12 surfaces: Not enough memory resources are available to complete this operation. "
       "(0x8007000E)"},
      {"CheckVideoProcessorFormat(103)", S_OK, "the GPU's video processor cannot write NV12"},
      {"CheckVideoProcessorFormat(87)", S_OK, "the GPU's video processor cannot read DXGI_FORMAT(87)"},
      {"QueryInterface(ID3D11VideoDevice)", E_NOINTERFACE,
       "the GPU has no video device: No such interface supported. (0x80004002)"},
      {"CreateVideoProcessorEnumerator", E_INVALIDARG,
       "CreateVideoProcessorEnumerator failed: The parameter is incorrect. (0x80070057)"},
  };
  auto enc = install({sim_spec(u"E")});
  for (const auto& c : cases) {
    // Faults would otherwise carry over, and an earlier step of the open could fail in place of
    // the one under test.
    computer_->clear_faults();
    computer_->inject_fault(c.op, c.code);
    auto e = open();
    ASSERT_FALSE(e.has_value()) << c.op;
    EXPECT_EQ(e.error().text(), c.text) << c.op;
    std::lock_guard lock(enc[0]->control->mutex);
    // A failed open must not leave a transform behind, however far it got. The encoders are
    // installed once, so a leak from one case would also show in the following ones.
    EXPECT_EQ(enc[0]->control->transforms_alive, 0u) << c.op;
  }
}

// Times are microseconds outside and 100 ns units on the samples, so 1234567 becomes 12345670 and
// is turned back on the way out. The second frame is 16667 us later, one frame at 60 Hz.
TEST_F(SessionEncoderTest, StampedOutputsMatchTheirInputs) {
  auto enc = install({sim_spec(u"E")});
  auto e = open();
  ASSERT_TRUE(e.has_value()) << e.error().text();
  auto first = round_trip(*e, 1234567, true);
  EXPECT_EQ(first.pts_us, 1234567u);
  EXPECT_TRUE(first.keyframe);
  EXPECT_EQ(platform::media_foundation::sim::sim_frame_time(first.bytes), 12345670);  // the sample time in 100 ns
  auto second = round_trip(*e, 1251234);
  EXPECT_EQ(second.pts_us, 1251234u);
  EXPECT_FALSE(second.keyframe);
  // Each output takes its own entry out of the queue, so nothing is left once both frames are out.
  EXPECT_TRUE(e->submitted.empty());
}

// When the output carries no time, the oldest submitted time is used. That is right only while
// outputs come in the order of the inputs.
TEST_F(SessionEncoderTest, UnstampedOutputsTakeTheSubmittedTimesInOrder) {
  auto spec = sim_spec(u"E");
  spec.options.stamps_output = false;
  // Two slots let the encoder ask for a second frame while it still holds the first, so two times
  // are queued before any output.
  spec.options.input_slots = 2;
  spec.options.clean_point = CleanPointMark::Omitted;
  auto enc = install({spec});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  // The stall keeps both frames inside. Without it the first output could come before the second
  // submit, and the order of the queue would not be tested.
  enc[0]->control->stall = true;
  await_input(*e);
  auto t = bgra(64, 48);
  ASSERT_TRUE(submit_frame(*e, frame_of(t), 100, false).has_value());
  await_input(*e);
  ASSERT_TRUE(submit_frame(*e, frame_of(t), 200, false).has_value());
  enc[0]->control->stall = false;
  auto a = pump_encoder(*e, 0ms);
  auto b = pump_encoder(*e, 0ms);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->pts_us, 100u);
  EXPECT_EQ((*b)->pts_us, 200u);
  EXPECT_TRUE((*a)->keyframe);  // the IDR slice, whatever the missing flag
  EXPECT_FALSE((*b)->keyframe);
}

// The queue must shrink with each output even when the times disagree, or old entries would pile
// up.
TEST_F(SessionEncoderTest, OutputTimeNotSubmittedRemovesOneEntryAndKeepsItsTime) {
  install({sim_spec(u"E")});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  await_input(*e);
  auto t = bgra(64, 48);
  ASSERT_TRUE(submit_frame(*e, frame_of(t), 900, false).has_value());
  // Overwrites the entry the submit just made. Output time 900 is then unknown, so only the oldest
  // entry, 5, is removed and the frame keeps 900.
  e->submitted = {5, 6};
  auto out = pump_encoder(*e, 0ms);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->pts_us, 900u);
  EXPECT_EQ(e->submitted, (std::deque<std::uint64_t>{6}));
  // The submit appends 6, giving {5, 6, 7, 6}. The output matches the first 6, which removes it
  // and the older 5 and leaves {7, 6}. A duplicate time further back stays for its own output.
  e->submitted = {5, 6, 7};
  await_input(*e);
  ASSERT_TRUE(submit_frame(*e, frame_of(t), 6, false).has_value());
  auto matched = pump_encoder(*e, 0ms);
  ASSERT_TRUE(matched && *matched);
  EXPECT_EQ(e->submitted, (std::deque<std::uint64_t>{7, 6}));
}

// An empty output is no error and no frame, yet it uses up its submitted time. If the entry
// stayed, a later unstamped output would take the time of the dropped one.
TEST_F(SessionEncoderTest, ZeroLengthOutputIsDropped) {
  auto spec = sim_spec(u"E");
  spec.empty_output = true;
  install({spec});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  await_input(*e);
  auto t = bgra(64, 48);
  ASSERT_TRUE(submit_frame(*e, frame_of(t), 10, false).has_value());
  auto out = pump_encoder(*e, 0ms);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
  EXPECT_TRUE(e->submitted.empty());
}

TEST_F(SessionEncoderTest, ForcedKeyframesThatComeOutAsDeltaAreCountedOnce) {
  auto spec = sim_spec(u"Lazy");
  spec.options.honours_keyframe_requests = false;
  install({spec});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  // Using up this first keyframe here makes sure that a later delta frame can only mean an ignored
  // request.
  round_trip(*e, 50);  // the first frame is a keyframe anyway
  // Discards what was logged so far, so that the check below sees the warning alone.
  log_.take();
  // Two forced times are outstanding when the frame at 250 comes out as a delta. Both are earlier
  // than 250, so both are cleared, but they count as one miss: a single later keyframe would have
  // answered both.
  e->forced = {100, 200};
  auto out = round_trip(*e, 250);
  EXPECT_FALSE(out.keyframe);
  EXPECT_TRUE(e->forced.empty());
  EXPECT_EQ(e->missed_keyframes, 1u);
  EXPECT_THAT(log_.take(), ElementsAre("encoder Lazy: warning: a frame forced to be a keyframe came out as a delta "
                                       "frame (1 so far)"));
  // A request the encoder ignores: the submit forces, the output is a delta frame.
  out = round_trip(*e, 300, true);
  EXPECT_FALSE(out.keyframe);
  EXPECT_EQ(e->missed_keyframes, 2u);
}

// The encoder makes its first frame a keyframe unasked, so the counter of forced keyframes ends at
// 1, for the request at time 3 alone.
TEST_F(SessionEncoderTest, HonouredKeyframeRequestGivesAKeyframe) {
  auto enc = install({sim_spec(u"E")});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  round_trip(*e, 1);
  EXPECT_FALSE(round_trip(*e, 2).keyframe);
  EXPECT_TRUE(round_trip(*e, 3, true).keyframe);
  EXPECT_EQ(e->missed_keyframes, 0u);
  EXPECT_EQ(enc[0]->control->keyframes_forced, 1u);
}

// The stall limit of 2 s applies only while frames are inside. Ten seconds of pumping an empty
// encoder pass, but five seconds with one frame held do not. That frame occupies one of the six
// input surfaces, hence "5 of 6" in the text.
TEST_F(SessionEncoderTest, IdleEncoderNeverStallsButABusyOneDoes) {
  auto enc = install({sim_spec(u"Slow")});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  auto idle = pump_encoder(*e, 10s);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(e->has_failed());
  enc[0]->control->stall = true;
  await_input(*e);
  auto t = bgra(64, 48);
  ASSERT_TRUE(submit_frame(*e, frame_of(t), 10, false).has_value());
  auto stalled = pump_encoder(*e, 5s);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().text(),
            "encoder failed: encoder Slow: encoder made no progress for 2.0 s (1 frames inside, 5 of 6 input "
            "surfaces free)");
  ASSERT_TRUE(e->first_failure.has_value());
  EXPECT_EQ(e->first_failure->kind, EncoderFailureKind::Stalled);
  EXPECT_EQ(encoder_failure_kind_text(e->first_failure->kind), "stalled");
}

// A caller that stops pumping once the last frame is out: the idle gap is no time without progress.
TEST_F(SessionEncoderTest, AnIdleGapAfterTheLastOutputIsNoStall) {
  auto enc = install({sim_spec(u"Slow")});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  auto t = bgra(64, 48);
  for (std::uint64_t pts : {10u, 20u}) {
    enc[0]->control->stall = true;
    await_input(*e);
    ASSERT_TRUE(submit_frame(*e, frame_of(t), pts, false).has_value());
    auto waiting = pump_encoder(*e, 1500ms);
    ASSERT_TRUE(waiting.has_value()) << waiting.error().text();
    EXPECT_FALSE(waiting->has_value());
    enc[0]->control->stall = false;
    auto out = pump_encoder(*e, 0ms);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->pts_us, pts);
    // Moves the clock on with nothing inside and nobody pumping. The second round then shows
    // whether this gap is counted.
    time_->advance(3s);
  }
  EXPECT_FALSE(e->has_failed());
}

// The open accepts an encoder without ICodecAPI, and only a request that needs it fails. The
// request is checked before the picture is handed over, so the encoder has received no input
// afterwards.
TEST_F(SessionEncoderTest, KeyframeWithoutCodecApiIsRefused) {
  auto spec = sim_spec(u"Bare");
  spec.options.has_codec_api = false;
  auto enc = install({spec});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  await_input(*e);
  auto t = bgra(64, 48);
  auto r = submit_frame(*e, frame_of(t), 10, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "encoder failed: encoder Bare: cannot force a keyframe: the encoder has no ICodecAPI");
  EXPECT_EQ(e->first_failure->kind, EncoderFailureKind::KeyframeRefused);
  EXPECT_EQ(enc[0]->control->inputs, 0u);
  // Called directly, these helpers return the bare reason. The prefix with the encoder's name is
  // added on the submit path, which also records the first failure.
  EXPECT_EQ(set_mean_bitrate(*e, 1000).error().text(), "the encoder has no ICodecAPI");
  EXPECT_EQ(force_keyframe(*e).error().text(), "the encoder has no ICodecAPI");
}

TEST_F(SessionEncoderTest, SubmitWithoutRequestOrSurfaceFails) {
  auto spec = sim_spec(u"E");
  // One slot more than the six surfaces of the pool. The encoder still wants a frame when the
  // surfaces run out, so the seventh submit meets the surface check and not the request check.
  spec.options.input_slots = 7;
  auto enc = install({spec});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  auto t = bgra(64, 48);
  // There is deliberately no wait before this submit.
  auto early = submit_frame(*e, frame_of(t), 1, false);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "encoder failed: encoder E: a frame was submitted before the encoder asked for one");
  enc[0]->control->stall = true;
  await_input(*e);
  // Six frames at times 10 to 15 take every surface, and the stall keeps the encoder from giving
  // one back.
  for (std::uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(submit_frame(*e, frame_of(t), 10 + i, false).has_value());
  EXPECT_EQ(*free_surfaces(e->pool), 0u);
  auto full = submit_frame(*e, frame_of(t), 20, false);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(),
            "encoder failed: encoder E: a frame was submitted while the encoder held every input surface");
  // The first failure stays.
  EXPECT_EQ(e->first_failure->text, "a frame was submitted before the encoder asked for one");
  enc[0]->control->stall = false;
  // Once the encoder runs again it lets go of its inputs, and all six surfaces return to the pool
  // even though a single pump was made.
  ASSERT_TRUE(pump_encoder(*e, 0ms).has_value());
  EXPECT_EQ(*free_surfaces(e->pool), 6u);
}

// The encoder writes length-prefixed units and keeps its parameter sets in the media type. A
// client needs start codes, and needs the parameter sets in the stream before it can decode a
// keyframe, so both are added on the way out.
TEST_F(SessionEncoderTest, LengthPrefixedOutputWithHeaderInTheTypeBecomesAnnexBWithParameterSets) {
  auto spec = sim_spec(u"E");
  spec.bitstream = platform::media_foundation::sim::SimBitstream::LengthPrefixed;
  spec.parameter_sets_in_keyframes = false;
  spec.options.sequence_header = platform::media_foundation::sim::sim_parameter_sets(MFVideoFormat_H264);
  install({spec});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->encoder.sequence_header.has_value());
  auto key = round_trip(*e, 1);
  ASSERT_TRUE(key.keyframe);
  const auto units = split_nal_units(key.bytes);
  ASSERT_EQ(units.size(), 3u);
  // The low five bits of an H.264 unit header give its type: 0x67 is 7 (sequence parameter set),
  // 0x68 is 8 (picture parameter set) and 0x65 is 5 (IDR slice). The parameter sets must come
  // before the slice that uses them.
  EXPECT_EQ(units[0][0], 0x67);
  EXPECT_EQ(units[1][0], 0x68);
  EXPECT_EQ(units[2][0], 0x65);
  auto delta = round_trip(*e, 2);
  // A delta frame gets no parameter sets, only its length prefix replaced by a start code.
  EXPECT_EQ(split_nal_units(delta.bytes).size(), 1u);
  EXPECT_EQ((std::vector<std::uint8_t>(delta.bytes.begin(), delta.bytes.begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

TEST_F(SessionEncoderTest, StreamChangeRenegotiatesAndDeliversInTheSameCall) {
  auto enc = install({sim_spec(u"E")});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  round_trip(*e, 1);
  {
    // The control is shared with the encoder, so the flag and the header that belongs to it are
    // set under one lock and are seen together.
    std::lock_guard lock(enc[0]->control->mutex);
    enc[0]->control->stream_change_pending = true;
    enc[0]->control->next_sequence_header = platform::media_foundation::sim::sim_parameter_sets(MFVideoFormat_H264);
  }
  // One round trip has to take in the stream change and still deliver the frame. The caller must
  // not see the change as an empty result or an error, and the stored header is the new one
  // afterwards.
  auto out = round_trip(*e, 2);
  EXPECT_EQ(out.pts_us, 2u);
  ASSERT_TRUE(e->encoder.sequence_header.has_value());
  EXPECT_EQ(*e->encoder.sequence_header, platform::media_foundation::sim::sim_parameter_sets(MFVideoFormat_H264));
}

// Wherever the encoder breaks, the caller gets the same prefix, the step that failed and the
// system's text, and the failure is recorded as `Failed`.
TEST_F(SessionEncoderTest, EncoderErrorsEndWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(EncoderTransformControl&)> inject;
    std::string text;
  };
  const Case cases[] = {
      {"error event", [](auto& c) { c.error_event = E_FAIL; },
       "encoder failed: encoder E: the encoder reported an error: Unspecified error. (0x80004005)"},
      {"codec failure", [](auto& c) { c.fail_encode = E_OUTOFMEMORY; },
       "encoder failed: encoder E: the encoder reported an error: Not enough memory resources are available to "
       "complete this operation. (0x8007000E)"},
      {"process output", [](auto& c) { c.fail_process_output = E_UNEXPECTED; },
       "encoder failed: encoder E: ProcessOutput failed: Catastrophic failure (0x8000FFFF)"},
      {"process input", [](auto& c) { c.fail_process_input = MF_E_NOTACCEPTING; },
       "encoder failed: encoder E: ProcessInput failed: The callee is currently not accepting further input. "
       "(0xC00D36B5)"},
  };
  for (const auto& c : cases) {
    auto enc = install({sim_spec(u"E")});
    auto e = open();
    ASSERT_TRUE(e.has_value());
    // The wait comes before the injection, so that the fault strikes the frame under test and not
    // the wait.
    await_input(*e);
    {
      std::lock_guard lock(enc[0]->control->mutex);
      c.inject(*enc[0]->control);
    }
    auto t = bgra(64, 48);
    std::optional<host_core::PipelineError> failure;
    auto submitted = submit_frame(*e, frame_of(t), 5, false);
    // A refused input shows at the submit, while the other faults may show only at the pump.
    // Either place is accepted, since text and kind must be the same.
    if (!submitted) {
      failure = submitted.error();
    } else {
      auto out = pump_encoder(*e, 0ms);
      ASSERT_FALSE(out.has_value()) << c.name;
      failure = out.error();
    }
    EXPECT_EQ(failure->text(), c.text) << c.name;
    EXPECT_EQ(e->first_failure->kind, EncoderFailureKind::Failed) << c.name;
  }
}

// This encoder expects the caller to bring the output buffer but reports a size of 0, so the
// session falls back to `UNSIZED_OUTPUT_BUFFER`. The buffer is made once and kept, as a new one
// for each frame would be costly.
TEST_F(SessionEncoderTest, UnsizedOutputReusesOneBufferAndLeaksNothing) {
  auto spec = sim_spec(u"Caller buffers");
  spec.options.provides_samples = false;
  spec.options.output_buffer_size = 0;
  auto enc = install({spec});
  {
    auto e = open();
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->encoder.provides_samples);
    round_trip(*e, 1);
    const auto first_buffer = e->encoder.output_buffer;
    ASSERT_TRUE(first_buffer);
    EXPECT_EQ(first_buffer->max_length(), UNSIZED_OUTPUT_BUFFER);
    const auto created_before = computer_->calls("MFCreateMemoryBuffer");
    // Eighteen more frames, times 2 to 19, must not raise the count of created buffers.
    for (std::uint64_t pts = 2; pts < 20; ++pts) round_trip(*e, pts);
    EXPECT_EQ(computer_->calls("MFCreateMemoryBuffer"), created_before);
    EXPECT_EQ(e->encoder.output_buffer, first_buffer);
    EXPECT_EQ(*free_surfaces(e->pool), 6u);
    EXPECT_EQ(enc[0]->control->samples_held, 0u);
  }
  std::lock_guard lock(enc[0]->control->mutex);
  EXPECT_EQ(enc[0]->control->transforms_alive, 0u);
  EXPECT_EQ(enc[0]->control->samples_held, 0u);
}

// A processor is built for one source size, so a new size needs a new one. The pixel format can
// change without that, and keeping the processor avoids needless rebuilding.
TEST_F(SessionEncoderTest, SourceSizeChangeRebuildsTheProcessorButAFormatChangeDoesNot) {
  install({sim_spec(u"E")});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  round_trip(*e, 1);
  const auto* before = e->processor->processor.get();
  EXPECT_EQ(e->output_views.size(), 1u);
  // Same size, with format 88 in place of 87: the processor object stays the same.
  ASSERT_TRUE(ensure_processor(*e, 64, 48, 88).has_value());
  EXPECT_EQ(e->processor->processor.get(), before);
  await_input(*e);
  auto big = bgra(128, 96, 0xFFFFFFFF);
  ASSERT_TRUE(submit_frame(*e, frame_of(big), 2, false).has_value());
  EXPECT_NE(e->processor->processor.get(), before);
  EXPECT_EQ(e->processor->source_width, 128u);
  // The count of output views is still one after the rebuild, so views do not pile up from one
  // processor to the next.
  EXPECT_EQ(e->output_views.size(), 1u);
}

TEST_F(SessionEncoderTest, ConvertsToStudioRangeNv12) {
  install({sim_spec(u"E")});
  auto e = open();
  ASSERT_TRUE(e.has_value());
  await_input(*e);
  // Hold the encoder so that the surface keeps its picture.
  auto taken = take_surface(e->pool);
  ASSERT_TRUE(taken && *taken);
  auto view = create_output_view(*e->processor, (*taken)->texture, (*taken)->subresource);
  ASSERT_TRUE(view.has_value());
  struct Colour {
    std::uint32_t argb;
    std::uint8_t y, u, v;
  };
  for (const Colour c : {Colour{0xFFFFFFFF, 235, 128, 128}, Colour{0xFF000000, 16, 128, 128},
                         Colour{0xFFFF0000, 63, 102, 240}, Colour{0xFF0000FF, 32, 240, 118}}) {
    auto t = bgra(64, 48, c.argb);
    // The processor reads the source where it lies: no copy of the picture.
    const auto copies = computer_->calls("CopyResource");
    ASSERT_TRUE(convert_frame(*e->processor, t, *view).has_value());
    EXPECT_EQ(computer_->calls("CopyResource"), copies);
    auto planes = nv12_planes((*taken)->texture, (*taken)->subresource);
    ASSERT_TRUE(planes.has_value());
    EXPECT_EQ(planes->y[0], c.y) << std::hex << c.argb;
    // NV12 interleaves its chroma, U first, so a swapped pair would show in the red and blue
    // cases.
    EXPECT_EQ(planes->uv[0], c.u) << std::hex << c.argb;
    EXPECT_EQ(planes->uv[1], c.v) << std::hex << c.argb;
  }
}

// The size is fitted into 4096x2304, or 2304x4096 for portrait, keeping its shape, never enlarged
// beyond the minimum of 2 and rounded down to even numbers. For 4096x3000 the factor is 2304 /
// 3000 = 0.768, which gives 3145.7 and so 3144. 1440x2560 stays as it is because the box turns
// with the picture.
TEST(ProbeStreamSizeTest, Boxes) {
  struct Case {
    std::uint32_t w, h, ew, eh;
  };
  for (const Case c : {Case{1920, 1080, 1920, 1080}, Case{5120, 2880, 4096, 2304}, Case{7680, 4320, 4096, 2304},
                       Case{5120, 1440, 4096, 1152}, Case{4096, 3000, 3144, 2304}, Case{1081, 1921, 1080, 1920},
                       Case{1, 1, 2, 2}, Case{3840, 2160, 3840, 2160}, Case{1440, 2560, 1440, 2560},
                       Case{4096, 4096, 2304, 2304}, Case{2304, 4096, 2304, 4096}, Case{0, 0, 2, 2}}) {
    EXPECT_EQ(probe_stream_size(c.w, c.h), (StreamSize{c.ew, c.eh})) << c.w << "x" << c.h;
  }
}

// ---- Capacity ----

class CapacityTest : public EncodeSimTest {
 protected:
  // Opens one encoder for a device whose key differs in its first byte only. The time is passed
  // in, so tests can step through the busy window without moving the clock.
  std::expected<OpenedSessionEncoder, SessionEncoderFailure> create(std::uint8_t device, host_core::Instant now) {
    DeviceKey key{};
    key[0] = device;
    return create_session_encoder(capacity_, key, protocol::VideoCodec::h264, now, device_, LUID_A, config(),
                                  SourceFormat{64, 48, 87}, log_.logger(), *time_);
  }
  std::shared_ptr<EncoderCapacity> capacity_ = std::make_shared<EncoderCapacity>();
  host_core::Instant t0_ = host_core::Instant(1000s);
};

// A failed open while others stream is taken as a full card and starts a 30 s window that
// remembers how many were open.
TEST_F(CapacityTest, AFullCardStartsTheBusyWindowUntilAStreamEnds) {
  auto enc = install({sim_spec(u"E")});
  // Keeps the opened encoders alive, so the card stays occupied while further opens fail.
  std::vector<OpenedSessionEncoder> open;
  for (std::uint8_t d = 1; d <= 3; ++d) {
    auto s = create(d, t0_);
    ASSERT_TRUE(s.has_value());
    open.push_back(std::move(*s));
  }
  EXPECT_EQ(capacity_->open_encoders, 3u);
  // Three faults, one for each of the failing opens below.
  computer_->inject_fault("ActivateObject", E_OUTOFMEMORY, 3);
  auto fourth = create(4, t0_);
  ASSERT_FALSE(fourth.has_value());
  EXPECT_TRUE(fourth.error().at_limit);
  EXPECT_EQ(fourth.error().open_encoders, 3u);
  EXPECT_EQ(busy_window(*capacity_, t0_ + 29s), 3u);
  EXPECT_FALSE(may_open_encoder(*capacity_, t0_ + 29s));
  // The same device failing again while others stream is a failure of its own, then a full card again.
  auto again = create(4, t0_ + 1s);
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(again.error().at_limit);
  auto third = create(4, t0_ + 2s);
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().at_limit);
  // With 2 open against a limit of 3 another open is allowed at once, though the window itself
  // runs on. The failure at 2 s restarted it, so it still reports 3 at 31 s and is gone at 32 s.
  release_encoder_slot(*capacity_);
  EXPECT_TRUE(may_open_encoder(*capacity_, t0_ + 3s));
  EXPECT_EQ(busy_window(*capacity_, t0_ + 31s), 3u);
  EXPECT_FALSE(busy_window(*capacity_, t0_ + 32s).has_value());
  EXPECT_TRUE(may_open_encoder(*capacity_, t0_ + 32s));
}

// With no encoder open the card cannot be full, so the failure has another cause and must not
// block later opens.
TEST_F(CapacityTest, AFailureWithNothingOpenNeverStartsAWindowAndSlotsStayAtZero) {
  install({sim_spec(u"E", LUID_B)});
  auto s = create(1, t0_);
  ASSERT_FALSE(s.has_value());
  EXPECT_FALSE(s.error().at_limit);
  EXPECT_FALSE(busy_window(*capacity_, t0_).has_value());
  // A release without a matching open leaves the count at zero instead of going below it.
  release_encoder_slot(*capacity_);
  EXPECT_EQ(capacity_->open_encoders, 0u);
}

// The window said the card was full at 1. A success that brings the count to 2 disproves this, so
// the window ends early and the remembered failures are cleared. The open itself does not consult
// the window, otherwise this attempt could not succeed.
TEST_F(CapacityTest, ASuccessfulOpenAboveTheWindowStartEndsIt) {
  install({sim_spec(u"E")});
  auto a = create(1, t0_);
  ASSERT_TRUE(a.has_value());
  computer_->inject_fault("ActivateObject", E_OUTOFMEMORY);
  ASSERT_FALSE(create(2, t0_).has_value());
  EXPECT_EQ(busy_window(*capacity_, t0_), 1u);
  auto b = create(2, t0_ + 1s);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(busy_window(*capacity_, t0_ + 1s).has_value());
  EXPECT_TRUE(capacity_->failures.empty());
}

// ---- Probing ----

TEST_F(EncodeSimTest, ProbeReportsEachCodecInOrder) {
  auto bare = sim_spec(u"Bare HEVC", LUID_A, MFVideoFormat_HEVC);
  bare.options.has_codec_api = false;
  auto enc = install({sim_spec(u"Sim H.264"), bare});
  const protocol::VideoCodec codecs[] = {protocol::VideoCodec::av1, protocol::VideoCodec::h264,
                                         protocol::VideoCodec::hevc};
  auto results = probe_codecs(device_, LUID_A, 5120, 2880, 8000, codecs, log_.logger());
  EXPECT_THAT(results,
              ElementsAre(ProbeResult{protocol::VideoCodec::av1, false, "no hardware av1 encoder on this GPU"},
                          ProbeResult{protocol::VideoCodec::h264, true, "Sim H.264"},
                          ProbeResult{protocol::VideoCodec::hevc, false,
                                      "Bare HEVC cannot force keyframes (the encoder has no ICodecAPI), so a client "
                                      "could not recover a lost picture"}));
  std::lock_guard lock(enc[0]->control->mutex);
  EXPECT_EQ(enc[0]->control->transforms_alive, 0u);
  // The probe tries a real keyframe request on the H.264 encoder and does not just ask whether one
  // is possible. The transform is released afterwards.
  EXPECT_EQ(enc[0]->control->keyframes_forced, 1u);
}

// A healthy device gives a success. After the removal the error carries the reason the device was
// removed with, not a general text.
TEST_F(EncodeSimTest, DeviceRemovedReason) {
  EXPECT_TRUE(device_removed_reason(device_.device).has_value());
  computer_->remove_devices(0, DXGI_ERROR_DEVICE_HUNG);
  auto r = device_removed_reason(device_.device);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "The GPU will not respond to more commands. (0x887A0006)");
}

}  // namespace
}  // namespace lumaro::encode
