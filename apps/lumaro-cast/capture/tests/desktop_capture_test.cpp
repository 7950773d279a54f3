/*
 * Checks the desktop capture against a simulated computer whose monitors, duplication events, call
 * faults and clock the tests control. A typical test loads a scenario, opens the first monitor and
 * a capture on it, queues events with script() and then looks at what acquire() gives: pixels,
 * times, errors, log lines and call counts. Events have to be queued before the acquisition that
 * is to meet them. A wait moves the simulated clock, so exact times can be compared. Reading the
 * log also empties it, so a check covers the lines since the previous one.
 */
#include "lumaro/capture/desktop_capture.h"

#include <gtest/gtest.h>

#include <thread>

#include "lumaro/capture/display_keeper.h"
#include "lumaro/platform/power_sim.h"
#include "sim_fixture.h"

namespace lumaro::capture {
namespace {

using namespace std::chrono_literals;
using host_core::PipelineError;
using platform::sim::DuplicationEvent;
using platform::sim::Picture;
using platform::sim::PointerShapeData;
using test::SimTest;

// Pixels are written 0xAARRGGBB, both for colour_shape() and in what pixel() returns.
constexpr std::uint32_t WHITE = 0xFFFFFFFF;
constexpr std::uint32_t BLACK = 0xFF000000;
constexpr std::uint32_t RED = 0xFFFF0000;

const char* const DARK_MONITOR = R"(
adapter description="Sim GPU" luid=0x1234:0
output name="\\\\.\\DISPLAY1" width=64 height=48 content=none
)";

// A w x h colour shape of one opaque colour (0xAARRGGBB).
PointerShapeData colour_shape(std::uint32_t w, std::uint32_t h, std::uint32_t argb, std::int32_t hot_x = 0,
                              std::int32_t hot_y = 0) {
  PointerShapeData s;
  s.type = 2;
  s.width = w;
  s.height = h;
  s.pitch = w * 4;
  s.hot_x = hot_x;
  s.hot_y = hot_y;
  s.bytes.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < s.bytes.size(); i += 4) {
    // The lowest byte is blue, which gives the BGRA order of the desktop image: RED is stored as
    // 00 00 FF FF.
    s.bytes[i] = static_cast<std::uint8_t>(argb);
    s.bytes[i + 1] = static_cast<std::uint8_t>(argb >> 8);
    s.bytes[i + 2] = static_cast<std::uint8_t>(argb >> 16);
    s.bytes[i + 3] = static_cast<std::uint8_t>(argb >> 24);
  }
  return s;
}

class DesktopCaptureTest : public SimTest {
 protected:
  // A null slot makes the capture draw the pointer into its frames; with a slot, the shapes go
  // there and the frames stay without a pointer. origin_ is the zero of the frames' times, taken
  // just before opening so that tests can count from there. The scenario has to be loaded before
  // the monitor can be opened.
  void start(const char* scenario, host_core::SharedPointerShapeSlot slot = nullptr) {
    load(scenario);
    open_first_monitor();
    origin_ = time_->now();
    auto capture = open_capture(device_, monitor_, origin_, std::move(slot), environment());
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    capture_.emplace(std::move(*capture));
  }

  // Clock and counter belong to the same simulated computer, so waits and present times agree. The
  // clock is passed as a plain pointer and has to live longer than the capture.
  CaptureEnvironment environment() {
    return CaptureEnvironment{time_.get(), platform::duplication::sim::sim_performance_counter(computer_),
                              log_.logger()};
  }

  void script(DuplicationEvent event) { computer_->script(first_monitor_id(), std::move(event)); }

  CaptureOutcome acquire(host_core::Duration timeout = 10ms) { return capture_->acquire_frame(timeout); }

  // The frame of an outcome that must have one.
  static CapturedFrame frame_of(const CaptureOutcome& outcome) {
    // The error text is streamed only when the check fails, so error() is not called on a good
    // outcome. Success without a frame is reported as a failure too, and the empty frame returned
    // then lets the test go on.
    EXPECT_TRUE(outcome.has_value()) << outcome.error().text();
    if (!outcome || !*outcome) {
      ADD_FAILURE() << "no frame";
      return {};
    }
    return **outcome;
  }
  // False for an error as well, so a lost capture cannot pass for a time-out.
  static bool no_frame(const CaptureOutcome& outcome) { return outcome.has_value() && !outcome->has_value(); }

  static std::uint32_t pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
    return platform::graphics::sim::texture_pixel(f.texture, x, y);
  }

  host_core::Instant origin_{};
  std::optional<DesktopCapture> capture_;
};

// Follows one capture through black start, pointer shape, image, move, hiding, lost access and
// reopening. The steps build on each other, since the same texture carries the picture from one to
// the next, so their order matters.
TEST_F(DesktopCaptureTest, ScriptedRunWithThePointerDrawn) {
  start(DARK_MONITOR);
  EXPECT_TRUE(log_.take().empty());
  EXPECT_TRUE(capture_->draws_pointer());

  // Nothing was ever presented: the first frame is black, of the duplication's mode size.
  auto black = capture_->first_desktop_frame();
  ASSERT_TRUE(black.has_value());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"capture: no desktop image yet (monitor off or a static screen); "
                                                  "starting with a black 64x48 frame"});
  EXPECT_EQ(black->width, 64u);
  EXPECT_EQ(black->height, 48u);
  EXPECT_EQ(black->format, 87u);
  EXPECT_FALSE(black->has_present_time);
  EXPECT_EQ(pixel(*black, 0, 0), BLACK);
  EXPECT_EQ(pixel(*black, 63, 47), BLACK);
  auto again = capture_->first_desktop_frame();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->texture, black->texture);
  EXPECT_TRUE(log_.take().empty());

  // The new duplication reports the pointer first; without a shape there is nothing to draw.
  EXPECT_TRUE(no_frame(acquire()));
  const auto before_wait = time_->now();
  EXPECT_TRUE(no_frame(acquire()));  // nothing new: the time-out passes
  EXPECT_EQ(time_->now() - before_wait, 10ms);

  // A shape over the black frame: pointer-only frame with the pointer drawn.
  script(DuplicationEvent::cursor_shape(colour_shape(4, 4, RED)));
  time_->advance(1ms);
  CapturedFrame f = frame_of(acquire());
  EXPECT_EQ(f.texture, black->texture);
  EXPECT_EQ(pixel(f, 0, 0), RED);
  EXPECT_EQ(pixel(f, 3, 3), RED);
  // The 4 x 4 shape at the origin covers 0 to 3 in each direction, so (4, 4) lies just outside.
  EXPECT_EQ(pixel(f, 4, 4), BLACK);
  EXPECT_TRUE(f.has_present_time);
  // No image was presented here, so the frame takes its capture time as its present time.
  EXPECT_EQ(f.present_us, f.captured_us);
  // The timed-out wait took 10 ms and advance() added 1 ms; the other simulated calls took no
  // time.
  EXPECT_EQ(f.captured_us, 11000u);

  // A new image: copied, pointer drawn into it.
  script(DuplicationEvent::present(Picture::filled(64, 48, WHITE)));
  f = frame_of(acquire());
  EXPECT_EQ(pixel(f, 0, 0), RED);
  EXPECT_EQ(pixel(f, 10, 10), WHITE);

  // A pointer-only update: restored where it was, drawn where it is, no trail.
  script(DuplicationEvent::move_cursor(20, 10));
  f = frame_of(acquire());
  EXPECT_EQ(pixel(f, 0, 0), WHITE);
  EXPECT_EQ(pixel(f, 20, 10), RED);
  // At (20, 10) the shape covers x 20 to 23 and y 10 to 13, so x 24 shows the image again.
  EXPECT_EQ(pixel(f, 23, 13), RED);
  EXPECT_EQ(pixel(f, 24, 10), WHITE);

  // The same place again: nothing to redraw.
  script(DuplicationEvent::move_cursor(20, 10));
  EXPECT_TRUE(no_frame(acquire()));

  // The same shape again at the same place is a new generation, hence a frame.
  const auto generation = capture_->shape_generation();
  script(DuplicationEvent::cursor_shape(colour_shape(4, 4, RED)));
  f = frame_of(acquire());
  EXPECT_EQ(capture_->shape_generation(), generation + 1);

  // Hidden: the area is restored.
  script(DuplicationEvent::show_cursor(false));
  f = frame_of(acquire());
  EXPECT_EQ(pixel(f, 20, 10), WHITE);
  EXPECT_FALSE(capture_->last_patch().has_value());

  // Access lost: CaptureLost, then the reopened duplication delivers the image again.
  script(DuplicationEvent::error(platform::win32::DXGI_ERROR_ACCESS_LOST));
  auto lost = acquire();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), PipelineError::capture_lost());
  ASSERT_TRUE(capture_->reopen_duplication().has_value());
  f = frame_of(acquire());
  EXPECT_EQ(f.texture, black->texture);  // same size and format: the texture is reused
  EXPECT_EQ(pixel(f, 20, 10), WHITE);
  EXPECT_TRUE(log_.take().empty());
  EXPECT_EQ(computer_->calls(platform::graphics::sim::DROPPED_CALL), 0u);
}

// While the secure desktop is up, no duplication can be had, yet reopening reports success: the
// capture goes into a waiting state, and acquisitions give no frame until a retry gets through.
TEST_F(DesktopCaptureTest, SecureDesktopMakesTheDuplicationUnavailableUntilItGoes) {
  start(test::ONE_MONITOR);
  ASSERT_TRUE(frame_of(acquire()).texture);  // the desktop as it is

  computer_->set_secure_desktop(true);
  auto lost = acquire();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), PipelineError::capture_lost());
  ASSERT_TRUE(capture_->reopen_duplication().has_value());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"capture: duplication unavailable for now; retrying"});
  EXPECT_FALSE(capture_->duplication_open());

  for (int i = 0; i < 60; ++i) {
    const auto before = time_->now();
    EXPECT_TRUE(no_frame(acquire()));
    EXPECT_EQ(time_->now() - before, 10ms);  // each acquisition sleeps the whole time-out
  }
  EXPECT_TRUE(log_.take().empty());
  // The count includes the attempts made by start() and reopen_duplication(). The sixty waits
  // cover 600 ms, with room for retries at 250 and 500 ms, so four is the most.
  const std::uint64_t attempts = computer_->calls("DuplicateOutput1");
  EXPECT_GE(attempts, 3u);  // retried every 250 ms over 600 ms
  EXPECT_LE(attempts, 4u);

  computer_->set_secure_desktop(false);
  bool available = false;
  // Thirty waits cover 300 ms, more than the retry interval of 250 ms, so a retry has to fall
  // among them. The acquisition that gets the duplication back still returns no frame; the image
  // comes with the next one.
  for (int i = 0; i < 30 && !available; ++i) {
    EXPECT_TRUE(no_frame(acquire()));
    const auto lines = log_.take();
    if (!lines.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{"capture: duplication is available again"});
      available = true;
    }
  }
  ASSERT_TRUE(available);
  EXPECT_TRUE(frame_of(acquire()).texture);
}

// A duplication that is unavailable at opening time is no error: the capture opens and retries
// later, unlike with the failures in the test of the fallback to DuplicateOutput.
TEST_F(DesktopCaptureTest, OpeningOnTheSecureDesktopSucceedsAndRetries) {
  load(test::ONE_MONITOR);
  open_first_monitor();
  computer_->set_secure_desktop(true);
  auto capture = open_capture(device_, monitor_, time_->now(), nullptr, environment());
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"capture: duplication unavailable for now; retrying"});
  // Before any image the black frame has the monitor's size.
  auto black = capture->first_desktop_frame();
  ASSERT_TRUE(black.has_value());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"capture: no desktop image yet (monitor off or a static screen); "
                                                  "starting with a black 64x48 frame"});
}

// With a slot, shapes are converted to RGBA and put there instead of being drawn. Pointer events
// then make no frames, since the picture itself does not change.
TEST_F(DesktopCaptureTest, PointerSentApartGoesIntoTheSlotAndMakesNoFrames) {
  auto slot = std::make_shared<host_core::PointerShapeSlot>();
  start(test::ONE_MONITOR, slot);
  EXPECT_FALSE(capture_->draws_pointer());
  CapturedFrame first = frame_of(acquire());  // the desktop and the pointer at once
  const std::uint32_t desktop_pixel = pixel(first, 1, 1);

  // Three different channel values would reveal a swap of red and blue: 0xFF112233 has to arrive
  // as 11 22 33 FF.
  script(DuplicationEvent::cursor_shape(colour_shape(2, 2, 0xFF112233, -3, 1)));
  EXPECT_TRUE(no_frame(acquire()));
  auto shape = slot->current();
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->width, 2u);
  EXPECT_EQ(shape->hot_x, 0u);  // a negative hot spot becomes 0
  EXPECT_EQ(shape->hot_y, 1u);
  EXPECT_EQ((std::vector<std::uint8_t>(shape->pixels.begin(), shape->pixels.begin() + 4)),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0xFF}));  // red first

  script(DuplicationEvent::move_cursor(30, 30));
  EXPECT_TRUE(no_frame(acquire()));
  script(DuplicationEvent::present());
  CapturedFrame f = frame_of(acquire());
  EXPECT_EQ(pixel(f, 1, 1), desktop_pixel);  // the image never shows the pointer

  // A monochrome shape goes through the XOR conversion: inverting pixels become black.
  PointerShapeData mono;
  mono.type = 1;
  mono.width = 8;
  // A monochrome shape stacks its AND mask on its XOR mask, so height 2 means a pointer one pixel
  // high. A mask row is one byte for 8 pixels. A 1 in both masks inverts the screen, which a plain
  // colour image cannot express.
  mono.height = 2;
  mono.pitch = 1;
  mono.bytes = {0xFF, 0xFF};
  script(DuplicationEvent::cursor_shape(mono));
  EXPECT_TRUE(no_frame(acquire()));
  shape = slot->current();
  ASSERT_TRUE(shape);
  EXPECT_EQ((std::vector<std::uint8_t>(shape->pixels.begin(), shape->pixels.begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 255}));
  EXPECT_TRUE(log_.take().empty());

  struct Bad {
    PointerShapeData shape;
    const char* line;
  };
  PointerShapeData odd = mono;
  odd.height = 33;
  odd.bytes.assign(33, 0);
  PointerShapeData unknown = colour_shape(2, 2, RED);
  unknown.type = 3;
  PointerShapeData short_buffer = colour_shape(16, 16, RED);  // its description claims more than it delivers
  short_buffer.bytes.resize(100);
  const Bad bad[] = {
      {short_buffer, "capture: warning: the pointer shape cannot be sent: pointer shape needs 1024 bytes, the buffer "
                     "has 100"},
      {odd, "capture: warning: the pointer shape cannot be sent: a monochrome pointer has an odd height (33), not two "
            "equal masks"},
      {unknown, "capture: warning: the pointer shape cannot be sent: unknown pointer shape type 3"},
  };
  for (const Bad& b : bad) {
    // A good shape fills the slot first; without it, finding the slot empty at the end would prove
    // nothing.
    script(DuplicationEvent::cursor_shape(colour_shape(2, 2, RED)));
    EXPECT_TRUE(no_frame(acquire()));
    ASSERT_TRUE(slot->current());
    script(DuplicationEvent::cursor_shape(b.shape));
    EXPECT_TRUE(no_frame(acquire()));
    EXPECT_EQ(log_.take(), std::vector<std::string>{b.line});
    EXPECT_FALSE(slot->current());  // the device gets no shape
  }
}

// Keeps two kinds of failure apart: a shape that is not read leaves the previous one in place,
// while one that was read but cannot be converted, as in the test before, empties the slot.
TEST_F(DesktopCaptureTest, ShapeSizeLimit) {
  auto slot = std::make_shared<host_core::PointerShapeSlot>();
  start(test::ONE_MONITOR, slot);
  ASSERT_TRUE(frame_of(acquire()).texture);

  // Exactly 4194304 bytes (1024 x 1024 colour) is read.
  script(DuplicationEvent::cursor_shape(colour_shape(1024, 1024, RED)));
  EXPECT_TRUE(no_frame(acquire()));
  auto shape = slot->current();
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->width, 1024u);

  // One byte more is refused before anything is read, and the old shape stays.
  PointerShapeData oversize = colour_shape(1024, 1024, WHITE);
  oversize.bytes.push_back(0);
  // An unchanged count shows that the size alone led to the refusal, without a read.
  const std::uint64_t reads = computer_->calls("GetFramePointerShape");
  script(DuplicationEvent::cursor_shape(oversize));
  EXPECT_TRUE(no_frame(acquire()));
  EXPECT_EQ(log_.take(), std::vector<std::string>{"capture: warning: the pointer shape is 4194305 bytes, more than "
                                                  "4194304; keeping the previous pointer shape"});
  EXPECT_EQ(slot->current(), shape);
  EXPECT_EQ(computer_->calls("GetFramePointerShape"), reads);

  computer_->inject_fault("GetFramePointerShape", platform::win32::E_FAIL);
  script(DuplicationEvent::cursor_shape(colour_shape(2, 2, WHITE)));
  EXPECT_TRUE(no_frame(acquire()));
  EXPECT_EQ(log_.take(), std::vector<std::string>{"capture: warning: GetFramePointerShape failed: Unspecified error. "
                                                  "(0x80004005); keeping the previous pointer shape"});
  EXPECT_EQ(slot->current(), shape);
}

// Without a slot the capture draws the pointer itself. Three failures follow: a shape that cannot
// be converted, one that cannot be uploaded, and a failure of the drawing. The first two leave
// drawing switched on for the next shape; the third ends it.
TEST_F(DesktopCaptureTest, DrawnShapeFailuresAndADrawingFailure) {
  start(test::ONE_MONITOR);
  ASSERT_TRUE(frame_of(acquire()).texture);  // the desktop, and the pointer without a shape
  script(DuplicationEvent::cursor_shape(colour_shape(2, 2, RED)));
  CapturedFrame f = frame_of(acquire());
  EXPECT_EQ(pixel(f, 0, 0), RED);

  // A shape that cannot be converted: warned, the pointer is no longer drawn, the area restored.
  PointerShapeData odd;
  odd.type = 1;
  odd.width = 8;
  odd.height = 3;
  odd.pitch = 1;
  odd.bytes = {0, 0, 0};
  script(DuplicationEvent::cursor_shape(odd));
  // Losing the shape still makes a frame, because the red pixels of the old one have to be taken
  // out of the picture.
  f = frame_of(acquire());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"capture: warning: the pointer shape cannot be drawn: a monochrome "
                                                  "pointer has an odd height (3), not two equal masks"});
  EXPECT_NE(pixel(f, 0, 0), RED);

  // A shape that cannot be uploaded.
  computer_->inject_fault("CreateTexture2D", platform::win32::E_OUTOFMEMORY);
  script(DuplicationEvent::cursor_shape(colour_shape(2, 2, RED)));
  EXPECT_TRUE(no_frame(acquire()));  // still no shape, still no patch
  EXPECT_EQ(log_.take(), std::vector<std::string>{"capture: warning: the pointer shape cannot be drawn: cannot upload "
                                                  "the pointer shape: Not enough memory resources are available to "
                                                  "complete this operation. (0x8007000E)"});

  // A larger shape needs a larger patch texture, which cannot be made: drawing stops for good.
  computer_->inject_fault("CreateTexture2D", platform::win32::E_OUTOFMEMORY, 1, 1);
  // The last two arguments of the fault let one call pass and make the next one fail: the shape is
  // uploaded, but the patch for its 8 x 8 area is not made.
  script(DuplicationEvent::cursor_shape(colour_shape(8, 8, RED)));
  f = frame_of(acquire());  // the frame is still returned
  EXPECT_EQ(log_.take(), std::vector<std::string>{
                             "capture: warning: drawing the mouse pointer failed; it is no longer drawn: cannot create "
                             "the pointer patch: Not enough memory resources are available to complete this "
                             "operation. (0x8007000E)"});
  EXPECT_FALSE(capture_->draws_pointer());
  script(DuplicationEvent::move_cursor(30, 30));
  EXPECT_TRUE(no_frame(acquire()));
  script(DuplicationEvent::cursor_shape(colour_shape(2, 2, RED)));
  EXPECT_TRUE(no_frame(acquire()));
  EXPECT_EQ(computer_->calls(platform::graphics::sim::DROPPED_CALL), 0u);
}

// The pointer shader is compiled while the capture is opened. A failure there costs only the
// pointer: the capture opens with a warning and goes on delivering the desktop.
TEST_F(DesktopCaptureTest, PointerNotDrawnWhenTheCompositorCannotBeMade) {
  load(test::ONE_MONITOR);
  open_first_monitor();
  computer_->inject_fault("D3DCompile", platform::win32::E_FAIL);
  auto capture = open_capture(device_, monitor_, time_->now(), nullptr, environment());
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"capture: warning: the mouse pointer will not be drawn: cannot "
                                                  "compile the pointer shader vs_main: Unspecified error. (0x80004005) "
                                                  "pointer.hlsl(1,1): error X1000: the compiler failed"});
  EXPECT_FALSE(capture->draws_pointer());
  computer_->script(first_monitor_id(), DuplicationEvent::cursor_shape(colour_shape(2, 2, RED)));
  auto f = capture->acquire_frame(10ms);
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_NE(platform::graphics::sim::texture_pixel((*f)->texture, 0, 0), RED);
  // Nothing would use the shape, so it is not even fetched.
  EXPECT_EQ(computer_->calls("GetFramePointerShape"), 0u);
}

// An image's present time comes from the duplication's counter value, moved onto the media clock
// that starts at origin_. It is given when it lies between that origin and now; otherwise the
// frame comes without one.
TEST_F(DesktopCaptureTest, PresentTimesComeFromTheCounter) {
  start(test::ONE_MONITOR);
  ASSERT_TRUE(frame_of(acquire()).texture);
  time_->advance(1s);
  const std::int64_t now_qpc = computer_->qpc_now();

  DuplicationEvent earlier = DuplicationEvent::present();
  earlier.qpc = now_qpc - 50'000;  // 5 ms ago at 10 MHz
  script(earlier);
  CapturedFrame f = frame_of(acquire());
  EXPECT_TRUE(f.has_present_time);
  // 50,000 ticks at 10,000,000 a second are 5 ms, or 5000 microseconds.
  EXPECT_EQ(f.captured_us - f.present_us, 5000u);

  DuplicationEvent future = DuplicationEvent::present();
  // Ten ticks are 1 microsecond ahead of the counter, and no simulated time passes before the
  // acquisition.
  future.qpc = now_qpc + 10;
  script(future);
  EXPECT_FALSE(frame_of(acquire()).has_present_time);

  DuplicationEvent before_origin = DuplicationEvent::present();
  before_origin.qpc = 1;  // older than the session: no present time on the media clock
  script(before_origin);
  EXPECT_FALSE(frame_of(acquire()).has_present_time);

  computer_->inject_fault("QueryPerformanceFrequency", platform::win32::E_FAIL);
  // Without the counter's frequency, ticks cannot be turned into time; the capture still opens and
  // delivers frames.
  auto capture = open_capture(device_, monitor_, origin_, nullptr, environment());
  ASSERT_TRUE(capture.has_value());
  auto g = capture->acquire_frame(10ms);
  ASSERT_TRUE(g.has_value() && g->has_value());
  EXPECT_FALSE((*g)->has_present_time);
}

// A change of size ends the duplication. After reopening, a new texture is made for the new size,
// while a frame handed out before holds on to its old texture and can still be read.
TEST_F(DesktopCaptureTest, ModeChangeReplacesTheTextureAndOldFramesKeepTheirs) {
  start(test::ONE_MONITOR);
  CapturedFrame old = frame_of(acquire());
  EXPECT_EQ(old.width, 64u);
  computer_->set_mode(first_monitor_id(), {0, 0, 80, 60});
  auto lost = acquire();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), PipelineError::capture_lost());
  ASSERT_TRUE(capture_->reopen_duplication().has_value());
  // The new size is known once the duplication is open, before an image has arrived.
  EXPECT_EQ(capture_->picture_size(), (host_core::PictureSize{80, 60}));
  CapturedFrame f = frame_of(acquire());
  EXPECT_EQ(f.width, 80u);
  EXPECT_NE(f.texture, old.texture);
  EXPECT_EQ(old.texture->get_desc().width, 64u);

  // A texture for a new size that cannot be made (the first call is the duplication's own image).
  computer_->set_mode(first_monitor_id(), {0, 0, 40, 30});
  ASSERT_FALSE(acquire().has_value());
  ASSERT_TRUE(capture_->reopen_duplication().has_value());
  computer_->inject_fault("CreateTexture2D", platform::win32::E_OUTOFMEMORY, 1, 1);
  auto failed = acquire();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "capture failed: CreateTexture2D failed: Not enough memory resources are available "
                                   "to complete this operation. (0x8007000E)");
  script(DuplicationEvent::present());
  // The failure was not a lost capture: the next acquisition makes the texture after all, without
  // reopening.
  EXPECT_EQ(frame_of(acquire()).width, 40u);
}

// Without IDXGIOutput5 there is only the older DuplicateOutput, which takes no list of formats, so
// the image keeps the monitor's own format and the capture says so in the log.
TEST_F(DesktopCaptureTest, TenBitDesktopWithoutOutput5IsCapturedAsItIs) {
  start(R"(
adapter description="Sim GPU" luid=0x1:0 output5=no
output name="\\\\.\\DISPLAY1" width=16 height=8 format=24
)");
  EXPECT_EQ(computer_->calls("DuplicateOutput1"), 0u);
  EXPECT_EQ(computer_->calls("DuplicateOutput"), 1u);
  CapturedFrame f = frame_of(acquire());
  EXPECT_EQ(f.format, 24u);
  EXPECT_EQ(log_.take(), std::vector<std::string>{
                             "capture: the desktop image has format DXGI_FORMAT(24), not BGRA; conversion may fail"});
}

// DuplicateOutput1 is told which formats the caller can take, so the image arrives in format 87,
// the BGRA one, and there is nothing to log.
TEST_F(DesktopCaptureTest, TenBitDesktopThroughOutput5IsConvertedToBgra) {
  start(R"(
adapter description="Sim GPU" luid=0x1:0
output name="\\\\.\\DISPLAY1" width=16 height=8 format=24
)");
  EXPECT_EQ(frame_of(acquire()).format, 87u);
  EXPECT_TRUE(log_.take().empty());
}

// DuplicateOutput1 is tried first and DuplicateOutput is the fallback, so when both fail the error
// text names the fallback. The call count shows how far the opening got: 0 when the monitor has no
// IDXGIOutput1, 1 when the fallback ran.
TEST_F(DesktopCaptureTest, OpenFailuresAndTheFallbackToDuplicateOutput) {
  struct Case {
    const char* scenario;
    std::vector<std::pair<const char*, std::uint32_t>> faults;
    const char* error;  // null: opens
    std::uint64_t duplicate_output_calls;
  };
  // The sizes are a width of zero, a side of 20000, which is above Direct3D 11's limit of 16384,
  // and 16000 x 16000, which is within it but takes 1,024,000,000 bytes at 4 bytes per pixel. The
  // last one fails with a different error from the other two.
  const char* const zero = "adapter description=\"G\" luid=0x1:0\noutput name=\"Z\" width=0 height=480\n";
  const char* const huge = "adapter description=\"G\" luid=0x1:0\noutput name=\"H\" width=20000 height=20000\n";
  const char* const big = "adapter description=\"G\" luid=0x1:0\noutput name=\"B\" width=16000 height=16000\n";
  const Case cases[] = {
      {test::ONE_MONITOR,
       {{"QueryInterface(IDXGIOutput1)", platform::win32::E_NOINTERFACE}},
       "the monitor has no IDXGIOutput1: No such interface supported. (0x80004002)",
       0},
      {test::ONE_MONITOR, {{"DuplicateOutput1", platform::win32::E_INVALIDARG}}, nullptr, 1},
      {test::ONE_MONITOR, {{"QueryInterface(IDXGIOutput5)", platform::win32::E_NOINTERFACE}}, nullptr, 1},
      {test::ONE_MONITOR,
       {{"DuplicateOutput1", platform::win32::E_INVALIDARG},
        {"DuplicateOutput", platform::win32::DXGI_ERROR_UNSUPPORTED}},
       "capture failed: DuplicateOutput failed: The requested functionality is not supported by the device or the "
       "driver. (0x887A0004)",
       1},
      {zero,
       {},
       "capture failed: DuplicateOutput failed: The requested functionality is not supported by the device or the "
       "driver. (0x887A0004)",
       1},
      {huge,
       {},
       "capture failed: DuplicateOutput failed: The requested functionality is not supported by the device or the "
       "driver. (0x887A0004)",
       1},
      {big,
       {},
       "capture failed: DuplicateOutput failed: Not enough memory resources are available to complete this "
       "operation. (0x8007000E)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "opens");
    load(c.scenario);
    open_first_monitor();
    // Armed after the monitor is opened, so that they wait for open_capture().
    for (const auto& [op, code] : c.faults) computer_->inject_fault(op, code);
    auto capture = open_capture(device_, monitor_, time_->now(), nullptr, environment());
    if (c.error) {
      ASSERT_FALSE(capture.has_value());
      EXPECT_EQ(capture.error().text(), c.error);
    } else {
      ASSERT_TRUE(capture.has_value()) << capture.error().text();
      EXPECT_TRUE(capture->duplication_open());
    }
    EXPECT_EQ(computer_->calls("DuplicateOutput"), c.duplicate_output_calls);
    log_.take();
  }
}

// The black frame can fail in two places: its texture cannot be made, or the texture is there but
// the view for clearing it is not.
TEST_F(DesktopCaptureTest, ZeroSizedMonitorCannotMakeABlackFrame) {
  load("adapter description=\"G\" luid=0x1:0\noutput name=\"Z\" width=0 height=0\n");
  open_first_monitor();
  computer_->set_secure_desktop(true);  // opens as unavailable, so the black frame takes the monitor's size
  auto capture = open_capture(device_, monitor_, time_->now(), nullptr, environment());
  ASSERT_TRUE(capture.has_value());
  auto black = capture->first_desktop_frame();
  ASSERT_FALSE(black.has_value());
  EXPECT_EQ(black.error().text(), "capture failed: CreateTexture2D failed: The parameter is incorrect. (0x80070057)");
  // Code 0 is success, so the call succeeds but hands over no view.
  computer_->inject_fault("CreateRenderTargetView", 0);
  // At 8 x 8 the texture can be made, so the view is reached. The secure desktop is still on, so
  // the size again comes from monitor_.
  monitor_.width = 8;
  monitor_.height = 8;
  capture = open_capture(device_, monitor_, time_->now(), nullptr, environment());
  ASSERT_TRUE(capture.has_value());
  black = capture->first_desktop_frame();
  ASSERT_FALSE(black.has_value());
  EXPECT_EQ(black.error().text(), "capture failed: CreateRenderTargetView returned nothing");
  // The texture that was not cleared is not kept.
  black = capture->first_desktop_frame();
  ASSERT_TRUE(black.has_value());
  EXPECT_EQ(platform::graphics::sim::texture_pixel(black->texture, 0, 0), BLACK);
}

// Separates what calls for reopening from other failures. Lost access, a disconnected session,
// denied access and an invalid call become CaptureLost; the remaining codes become an error that
// tells which step failed.
TEST_F(DesktopCaptureTest, AcquisitionFailures) {
  start(test::ONE_MONITOR);
  ASSERT_TRUE(frame_of(acquire()).texture);
  struct Case {
    std::optional<std::pair<const char*, std::uint32_t>> fault;
    std::optional<std::uint32_t> scripted;
    std::string text;  // empty: CaptureLost
  };
  const Case cases[] = {
      {std::nullopt, platform::win32::DXGI_ERROR_INVALID_CALL, ""},
      {std::nullopt, platform::win32::DXGI_ERROR_SESSION_DISCONNECTED, ""},
      {std::nullopt, platform::win32::E_ACCESSDENIED, ""},
      {std::nullopt, platform::win32::DXGI_ERROR_DEVICE_RESET,
       "capture failed: AcquireNextFrame: the GPU device was lost: The GPU will not respond to more commands, because "
       "of an invalid command. (0x887A0007)"},
      {std::nullopt, platform::win32::DXGI_ERROR_DEVICE_HUNG,
       "capture failed: AcquireNextFrame failed: The GPU will not respond to more commands. (0x887A0006)"},
      {std::pair{"ReleaseFrame", platform::win32::DXGI_ERROR_ACCESS_LOST}, std::nullopt, ""},
      {std::pair{"ReleaseFrame", platform::win32::E_FAIL}, std::nullopt,
       "capture failed: ReleaseFrame failed: Unspecified error. (0x80004005)"},
      {std::pair{"QueryInterface(ID3D11Texture2D)", platform::win32::E_NOINTERFACE}, std::nullopt,
       "capture failed: the image is not a texture: No such interface supported. (0x80004002)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.fault) computer_->inject_fault(c.fault->first, c.fault->second);
    if (c.scripted) script(DuplicationEvent::error(*c.scripted));
    // Gives the steps after AcquireNextFrame a frame to fail on. Behind a scripted error it stays
    // in the queue and is used up by the loop at the end.
    script(DuplicationEvent::present());
    auto outcome = acquire();
    ASSERT_FALSE(outcome.has_value());
    if (c.text.empty()) {
      EXPECT_EQ(outcome.error(), PipelineError::capture_lost());
    } else {
      EXPECT_EQ(outcome.error().text(), c.text);
    }
    // The capture survives: it reopens and goes on.
    ASSERT_TRUE(capture_->reopen_duplication().has_value());
    while (computer_->script_length(first_monitor_id()) > 0) (void)acquire();
  }
}

// Reopening does not help against a removed device. In contrast to the secure desktop,
// reopen_duplication() reports the error here instead of waiting and retrying.
TEST_F(DesktopCaptureTest, DeviceRemovedMidCapture) {
  start(test::ONE_MONITOR);
  ASSERT_TRUE(frame_of(acquire()).texture);
  computer_->remove_devices(0, platform::win32::DXGI_ERROR_DEVICE_REMOVED);
  script(DuplicationEvent::present());
  auto outcome = acquire();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(),
            "capture failed: AcquireNextFrame: the GPU device was lost: The GPU device instance has been suspended. "
            "(0x887A0005)");
  // Reopening on the removed device fails for good.
  auto reopened = capture_->reopen_duplication();
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().text(),
            "capture failed: DuplicateOutput failed: The GPU device instance has been suspended. (0x887A0005)");
  // The last frame is still there to hand out, and nothing crashes on the way.
  EXPECT_TRUE(capture_->first_desktop_frame().has_value());
}

// Parts of a millisecond are cut off, so 999,999 ns gives 0, a mere poll, and 1.5 ms gives 1. A
// negative time-out becomes 0. The 200 years are about 6.3 * 10^12 ms, above the 32-bit maximum,
// which is what comes out.
TEST(CaptureTimeout, MillisecondsSaturate) {
  EXPECT_EQ(timeout_millis(0ns), 0u);
  EXPECT_EQ(timeout_millis(999'999ns), 0u);
  EXPECT_EQ(timeout_millis(1'500'000ns), 1u);
  EXPECT_EQ(timeout_millis(10s + 5ms), 10005u);
  EXPECT_EQ(timeout_millis(std::chrono::hours(24 * 365 * 200)), 4294967295u);
  EXPECT_EQ(timeout_millis(-5ms), 0u);
}

// The first argument is the name of the failed call; it shows up in the error texts but not in
// CaptureLost, which is the same for both codes here. A code without a known system text is given
// as a bare number.
TEST(ClassifyCaptureError, LostDeviceAndOther) {
  EXPECT_EQ(classify_capture_error("AcquireNextFrame", platform::win32::DXGI_ERROR_NOT_CURRENTLY_AVAILABLE),
            PipelineError::capture_lost());
  EXPECT_EQ(classify_capture_error("AcquireNextFrame", platform::win32::DXGI_ERROR_ACCESS_DENIED),
            PipelineError::capture_lost());
  EXPECT_EQ(classify_capture_error("ReleaseFrame", platform::win32::DXGI_ERROR_DEVICE_REMOVED).text(),
            "capture failed: ReleaseFrame: the GPU device was lost: The GPU device instance has been suspended. "
            "(0x887A0005)");
  EXPECT_EQ(classify_capture_error("AcquireNextFrame", 0x12345678).text(),
            "capture failed: AcquireNextFrame failed: 0x12345678");
}

// A time-out is not an error. Zero must not wait at all, and 25 ms must pass in full when nothing
// happens.
TEST_F(DesktopCaptureTest, WaitTimeOutIsNoFrameAndZeroPolls) {
  start(test::ONE_MONITOR);
  ASSERT_TRUE(frame_of(acquire()).texture);
  auto before = time_->now();
  EXPECT_TRUE(no_frame(acquire(0ms)));
  EXPECT_EQ(time_->now(), before);
  EXPECT_TRUE(no_frame(acquire(25ms)));
  EXPECT_EQ(time_->now() - before, 25ms);
}

// The request to keep the displays on belongs to the thread that makes it, so the state is looked
// up under this thread's id, and the keeper has to be switched on and off from the same thread.
TEST_F(DesktopCaptureTest, DisplayKeeperUsesTheThreadState) {
  load(test::ONE_MONITOR);
  ExecutionStateKeeper keeper(platform::power::sim::sim_execution_state(computer_));
  ASSERT_TRUE(keeper.keep_displays_on().has_value());
  EXPECT_EQ(computer_->thread_execution_state(std::this_thread::get_id()),
            platform::power::ES_DISPLAY_REQUIRED | platform::power::ES_SYSTEM_REQUIRED);
  keeper.allow_displays_off();
  EXPECT_EQ(computer_->thread_execution_state(std::this_thread::get_id()), 0u);
  computer_->inject_fault("SetThreadExecutionState", 1);
  auto kept = keeper.keep_displays_on();
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().text(), "SetThreadExecutionState refused to keep the displays on");
}

}  // namespace
}  // namespace lumaro::capture
