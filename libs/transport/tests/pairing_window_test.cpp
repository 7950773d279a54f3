/*
 * Tests the life of a pairing code in PairingWindow: opening, expiry, tries, cooldown, consumption
 * and the limits on settings. The fixture supplies a clock that moves only when a test advances it
 * and a counter in place of random numbers, so times and codes are exact. An attempt begins with
 * take_try and ends with either record_failure or consume, and observer events are kept as text
 * for comparison. The last test uses real threads to check that the observer is called without the
 * state lock held.
 */
#include "lumaro/transport/pairing_window.h"

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth_test_support.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using Instant = PairingWindow::Instant;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using test::describe;
using test::memory_keyring;

class PairingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { make(PairingSettings{}); }

  // Replaces only the window. The clock, the draw count and the recorded events carry over, so a
  // test that calls this twice goes on with the next code number.
  void make(PairingSettings settings) {
    PairingWindow::Options options;
    // Reads the member at each call, so advancing now_ takes effect on the window's next look at
    // the time.
    options.clock = [this] { return now_; };
    // Codes 100001, 100002, ... so that every draw is recognisable.
    options.random = [this](std::span<std::uint8_t> out) {
      // The number goes out as four big-endian bytes. The first draw gives 100001, which is also
      // the text of the code.
      const std::uint32_t x = 100000 + ++draws_;
      base::store_be<std::uint32_t>(std::span<std::uint8_t, 4>(out.data(), 4), x);
    };
    window_ = PairingWindow::create("Studio PC", 0x1122334455667788ULL, memory_keyring(), settings, options);
    window_->set_observer([this](const PairingEvent& e) { events_.push_back(describe(e)); });
  }

  // A failed exchange as the pairing exchange reports it.
  FailureOutcome fail_once() {
    // A failure belongs to a try taken before it, so a code must be open when this is called.
    EXPECT_TRUE(window_->take_try().has_value());
    return window_->record_failure();
  }

  Instant now_ = Instant(1000h);
  std::uint32_t draws_ = 0;
  std::shared_ptr<PairingWindow> window_;
  std::vector<std::string> events_;
};

TEST_F(PairingWindowTest, OpeningTwiceShowsTheSameCodeWithLessTimeLeft) {
  const PairingCode first = window_->open();
  EXPECT_EQ(first.as_str(), "100001");
  // Opening again neither draws a code nor restarts its lifetime: 300 - 100 leaves 200 seconds.
  // The observer is still told, with the shorter time.
  now_ += 100s;
  const PairingCode again = window_->open();
  EXPECT_EQ(again, first);
  auto current = window_->current();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->remaining, nanoseconds(200s));
  EXPECT_THAT(events_, ::testing::ElementsAre("shown 100001 300s", "shown 100001 200s"));
  EXPECT_EQ(window_->state().codes_drawn, 1u);
}

TEST_F(PairingWindowTest, AnExpiredCodeIsClosedOnTheNextLook) {
  window_->open();
  // Exactly the full lifetime already counts as expired. No timer runs; the window notices when it
  // is next asked.
  now_ += 300s;
  EXPECT_FALSE(window_->current().has_value());
  EXPECT_FALSE(window_->take_try().has_value());
  // Renewing after expiry draws a new code.
  EXPECT_EQ(window_->open().as_str(), "100002");
}

TEST_F(PairingWindowTest, CloseTellsTheObserverOnlyWhenACodeWasOpen) {
  window_->close();
  EXPECT_TRUE(events_.empty());
  window_->open();
  window_->close();
  EXPECT_FALSE(window_->current().has_value());
  EXPECT_THAT(events_, ::testing::ElementsAre("shown 100001 300s", "closed"));
}

TEST_F(PairingWindowTest, UnpairedDeviceOpensACodeOnlyWhenTheWindowIsClosed) {
  EXPECT_EQ(window_->request_for_unpaired("Tab"), UnpairedAnswer::PairingRequired);
  now_ += 10s;
  // The second device gets the same answer from the code already open, without a new draw or
  // event.
  EXPECT_EQ(window_->request_for_unpaired("Pad"), UnpairedAnswer::PairingRequired);
  EXPECT_THAT(events_, ::testing::ElementsAre("shown 100001 300s Tab"));
  EXPECT_EQ(window_->state().codes_drawn, 1u);
}

TEST_F(PairingWindowTest, WithoutAutoOpenAnUnpairedDeviceFindsItClosed) {
  PairingSettings s;
  s.auto_open = false;
  make(s);
  EXPECT_EQ(window_->request_for_unpaired("Tab"), UnpairedAnswer::PairingClosed);
  EXPECT_EQ(window_->state().codes_drawn, 0u);
}

TEST_F(PairingWindowTest, ThreeWrongCodesCloseTheWindowAndStartTheCooldown) {
  ASSERT_EQ(window_->request_for_unpaired("Tab"), UnpairedAnswer::PairingRequired);
  struct Case {
    std::uint8_t tries_left;
    bool closed;
  };
  // A code allows three tries, and only the failure that uses the last one reports that it closed
  // the window.
  const Case cases[] = {{2, false}, {1, false}, {0, true}};
  for (const Case& c : cases) {
    const FailureOutcome outcome = fail_once();
    EXPECT_EQ(outcome.tries_left, c.tries_left);
    EXPECT_EQ(outcome.closed, c.closed);
  }
  EXPECT_FALSE(window_->current().has_value());
  EXPECT_EQ(window_->state().cooldown_left, nanoseconds(60s));

  // One second short of the 60-second cooldown, so an unpaired device still cannot open a code.
  // The next step reaches 60 exactly, and it can.
  now_ += 59s;
  EXPECT_EQ(window_->request_for_unpaired("Tab"), UnpairedAnswer::PairingClosed);
  EXPECT_EQ(window_->state().codes_drawn, 1u);

  now_ += 1s;
  EXPECT_EQ(window_->request_for_unpaired("Tab"), UnpairedAnswer::PairingRequired);
  EXPECT_EQ(window_->state().codes_drawn, 2u);
}

TEST_F(PairingWindowTest, TheUserCanOpenDuringTheCooldown) {
  window_->request_for_unpaired("Tab");
  for (int i = 0; i < 3; ++i) fail_once();
  // The cooldown holds back only automatic opening. An explicit open draws a new code and ends the
  // cooldown at once.
  EXPECT_EQ(window_->open().as_str(), "100002");
  EXPECT_FALSE(window_->state().cooldown_left.has_value());
}

TEST_F(PairingWindowTest, NineFailuresStopAutomaticOpeningUntilTheUserOpens) {
  for (int code = 0; code < 3; ++code) {
    ASSERT_EQ(window_->request_for_unpaired("Tab"), UnpairedAnswer::PairingRequired) << code;
    for (int i = 0; i < 3; ++i) fail_once();
    // Longer than the 60-second cooldown, so the refusal after the loop can only come from the
    // total of 3 x 3 = 9 failures.
    now_ += 61s;
  }
  EXPECT_EQ(window_->state().failures, 9u);
  EXPECT_EQ(window_->request_for_unpaired("Tab"), UnpairedAnswer::PairingClosed);

  window_->open();
  // Opening by hand resets the total, and that is what lets a device open a code again below.
  EXPECT_EQ(window_->state().failures, 0u);
  window_->close();
  EXPECT_EQ(window_->request_for_unpaired("Tab"), UnpairedAnswer::PairingRequired);
}

TEST_F(PairingWindowTest, AFailureOnAClosedWindowStillCountsAndCoolsDown) {
  window_->open();
  auto attempt = window_->take_try();
  ASSERT_TRUE(attempt.has_value());
  // Closed while the exchange is still under way. Its failure must not be lost: it counts and
  // starts a cooldown, but closed is false because this failure did not close anything.
  window_->close();
  const FailureOutcome outcome = window_->record_failure();
  EXPECT_EQ(outcome.tries_left, 0);
  EXPECT_FALSE(outcome.closed);
  EXPECT_EQ(window_->state().failures, 1u);
  EXPECT_TRUE(window_->state().cooldown_left.has_value());
}

TEST_F(PairingWindowTest, ConsumeOutcomes) {
  struct Case {
    const char* name;
    // Gets the window and the clock, so a case can change either between taking the try and
    // consuming it.
    std::function<void(PairingWindow&, Instant&)> between;  // runs after the try was taken
    ConsumeOutcome expected;
  };
  // A token is good only for the code it was taken on, and only while that code is open. A newer
  // code does not revive it.
  const Case cases[] = {
      {"still valid", [](PairingWindow&, Instant&) {}, ConsumeOutcome::Closed},
      {"expired", [](PairingWindow&, Instant& now) { now += 300s; }, ConsumeOutcome::NoLongerValid},
      {"closed", [](PairingWindow& w, Instant&) { w.close(); }, ConsumeOutcome::NoLongerValid},
      {"another code drawn",
       [](PairingWindow& w, Instant&) {
         w.close();
         w.open();
       },
       ConsumeOutcome::NoLongerValid},
  };
  for (const Case& c : cases) {
    SetUp();
    window_->open();
    fail_once();  // a failure before the success, to see the count reset
    auto attempt = window_->take_try();
    ASSERT_TRUE(attempt.has_value()) << c.name;
    c.between(*window_, now_);
    EXPECT_EQ(window_->consume(attempt->token), c.expected) << c.name;
    if (c.expected == ConsumeOutcome::Closed) {
      EXPECT_FALSE(window_->current().has_value()) << c.name;
      // The success wipes the failure recorded before it.
      EXPECT_EQ(window_->state().failures, 0u) << c.name;
    }
  }
}

TEST_F(PairingWindowTest, TwoTriesOnOneCodeOnlyTheFirstConsumes) {
  window_->open();
  auto a = window_->take_try();
  // Taking a try does not reserve the code, so two exchanges can run on it at once. The first to
  // consume closes the window and leaves the second with nothing to consume.
  auto b = window_->take_try();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->code, b->code);
  EXPECT_EQ(window_->consume(a->token), ConsumeOutcome::Closed);
  EXPECT_EQ(window_->consume(b->token), ConsumeOutcome::NoLongerValid);
}

TEST_F(PairingWindowTest, AFixedCodeStaysOpenAndRefillsItsTries) {
  window_->set_fixed_code(*PairingCode::parse("012 345"));
  EXPECT_THAT(events_, ::testing::ElementsAre("shown 012345 forever"));
  // Two failures leave one try of three, and the success puts it back to three. Without that
  // refill the first failure of the second round would use up the last try.
  for (int round = 0; round < 3; ++round) {
    fail_once();
    fail_once();
    auto attempt = window_->take_try();
    ASSERT_TRUE(attempt.has_value());
    EXPECT_EQ(window_->consume(attempt->token), ConsumeOutcome::StaysOpen);
    EXPECT_EQ(window_->state().tries_left, 3u);
  }
  now_ += 1000h;
  auto current = window_->current();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->code.as_str(), "012345");
  EXPECT_FALSE(current->remaining.has_value());
}

TEST_F(PairingWindowTest, DurationsBeyondTheMaximumAreCutWhereTheSettingsAreTaken) {
  struct Case {
    const char* name;
    milliseconds given;
    milliseconds kept;
  };
  // Values are limited to the range from zero to the maximum: one millisecond above becomes the
  // maximum, and -5 s becomes 0.
  const Case cases[] = {
      {"largest", milliseconds::max(), MAX_PAIRING_DURATION},
      {"just above", MAX_PAIRING_DURATION + 1ms, MAX_PAIRING_DURATION},
      {"maximum", MAX_PAIRING_DURATION, MAX_PAIRING_DURATION},
      {"negative", -5s, 0ms},
      {"most negative", milliseconds::min(), 0ms},
  };
  for (const Case& c : cases) {
    PairingSettings s;
    s.code_lifetime = c.given;
    s.cooldown = c.given;
    make(s);
    EXPECT_EQ(window_->settings().code_lifetime, c.kept) << c.name;
    EXPECT_EQ(window_->settings().cooldown, c.kept) << c.name;
    window_->open();
    // The same limits must hold on this second way in, here with a window that has already been
    // opened.
    window_->set_settings(s);
    EXPECT_EQ(window_->settings().code_lifetime, c.kept) << c.name;
  }
}

TEST_F(PairingWindowTest, AHugeLifetimeNearTheClocksEndStillOpens) {
  PairingSettings s;
  s.code_lifetime = milliseconds::max();
  s.cooldown = milliseconds::max();
  make(s);
  // One second before the last instant the clock can express. Adding the lifetime directly would
  // overflow, so the expiry has to stop at the clock's end, which leaves the one second checked
  // below.
  now_ = Instant::max() - 1s;
  window_->open();
  auto current = window_->current();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->remaining, nanoseconds(1s));
  for (int i = 0; i < 3; ++i) fail_once();
  // The cooldown's end meets the same limit. An overflow into the past would end the cooldown at
  // once and let this request open a code.
  EXPECT_EQ(window_->request_for_unpaired("Tab"), UnpairedAnswer::PairingClosed);
}

TEST_F(PairingWindowTest, TheObserverRunsWithoutTheStateLock) {
  std::vector<bool> reachable;
  window_->set_observer([&](const PairingEvent&) {
    // Another thread must get the state lock while the observer runs. The probe is detached so
    // that a held lock fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> probed = done->get_future();
    // The thread owns copies of both shared pointers, because it may outlive this callback when
    // the wait below gives up.
    std::thread([window = window_, done] {
      (void)window->state();
      done->set_value();
    }).detach();
    // False after five seconds means that state() was still blocked.
    reachable.push_back(probed.wait_for(5s) == std::future_status::ready);
  });
  window_->open();
  window_->request_for_unpaired("Tab");  // open already: no event
  window_->close();
  window_->request_for_unpaired("Tab");
  // Three events: the opening, the close, and the code that the last request opens by itself.
  EXPECT_THAT(reachable, ::testing::ElementsAre(true, true, true));
}

}  // namespace
}  // namespace lumaro::transport
