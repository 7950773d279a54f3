/*
 * Checks the ownership rules of the handover and what each session's devices receive when input is
 * granted, refused or lifted. A fake clock moves the hold time without waiting. The fixture gives
 * two injectors one shared handover and a separate recording device each, so a test can send input
 * from either side and compare both call lists. Refused input also returns success, so the tests
 * look at the recorded calls and the owner, not at the result.
 */
#include "lumaro/input/input_handover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <variant>

#include "input_sim_fixture.h"
#include "lumaro/test_support/fake_clock.h"

namespace lumaro::input {
namespace {

using namespace std::chrono_literals;
using host_core::ContactRecord;
using host_core::ContactState;
using host_core::InjectResult;
using host_core::PenKind;
using host_core::PenRecord;
using test_support::FakeClock;
using Claim = InputHandover::Claim;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Frame {
  std::vector<ContactRecord> contacts;
  bool operator==(const Frame&) const = default;
};
using Call = std::variant<Frame, PenRecord>;

// One session's own devices: keeps what reached them.
class Devices final : public host_core::InputInjector {
 public:
  // Keeps a reference, so the vector must outlive the injector that owns this object.
  explicit Devices(std::vector<Call>& calls) : calls_(calls) {}
  std::size_t max_touch_contacts() const override { return 10; }
  InjectResult inject_touch(std::uint64_t, std::span<const ContactRecord> contacts) override {
    calls_.emplace_back(Frame{{contacts.begin(), contacts.end()}});
    return {};
  }
  InjectResult inject_pen(const PenRecord& pen) override {
    calls_.emplace_back(pen);
    return {};
  }

 private:
  std::vector<Call>& calls_;
};

ContactRecord c(std::uint32_t id, ContactState state, bool primary = false, std::int32_t x = 0) {
  ContactRecord r;
  r.pointer_id = id;
  r.x = x;
  r.primary = primary ? 1 : 0;
  // The contact's state travels in its tag byte.
  r.tag = static_cast<std::uint8_t>(state);
  return r;
}

PenRecord p(PenKind kind, std::int32_t x = 0, std::uint16_t pressure = 0) {
  PenRecord r;
  r.kind = kind;
  r.x = x;
  r.pressure = pressure;
  return r;
}

TEST(InputHandoverClaims, FollowTheOwnerAndTheHoldTime) {
  FakeClock clock{1h};
  InputHandover handover(clock);
  EXPECT_EQ(handover.new_session_id(), 1u);
  EXPECT_EQ(handover.new_session_id(), 2u);
  EXPECT_TRUE(handover.claim(1, Claim::take));  // nobody owned them
  EXPECT_FALSE(handover.claim(2, Claim::take));
  EXPECT_FALSE(handover.claim(2, Claim::release));
  // With the take at 0 ms, 1499 ms is still within the hold time and 1500 ms is the first instant
  // at which another session is granted.
  clock.advance(1499ms);
  EXPECT_FALSE(handover.claim(2, Claim::take));  // the refusal did not move the owner's instant
  clock.advance(1ms);
  EXPECT_TRUE(handover.claim(2, Claim::take));
  EXPECT_EQ(handover.owner(), 2u);
  EXPECT_TRUE(handover.claim(2, Claim::release));
  EXPECT_EQ(handover.owner(), std::nullopt);
  EXPECT_TRUE(handover.claim(1, Claim::take));
  handover.leave(2);  // not the owner: nothing changes
  EXPECT_EQ(handover.owner(), 1u);
  handover.leave(1);
  EXPECT_EQ(handover.owner(), std::nullopt);
}

class HandoverTest : public ::testing::Test {
 protected:
  FakeClock clock{1h};
  std::shared_ptr<InputHandover> handover = std::make_shared<InputHandover>(clock);
  // Declared before the injectors so that they are destroyed after them, as the recording devices
  // refer to these vectors.
  std::vector<Call> a_calls;
  std::vector<Call> b_calls;
  // Optional, so that a test can drop one session's injector early. This one is built first and
  // gets the lower session id.
  std::optional<HandoverInjector> a{std::in_place, std::make_unique<Devices>(a_calls), handover};
  std::optional<HandoverInjector> b{std::in_place, std::make_unique<Devices>(b_calls), handover};

  void touch_a(std::vector<ContactRecord> frame) { ASSERT_TRUE(a->inject_touch(1, frame).has_value()); }
  void touch_b(std::vector<ContactRecord> frame) { ASSERT_TRUE(b->inject_touch(1, frame).has_value()); }
};

TEST_F(HandoverTest, TheSessionThatTouchedFirstDrivesTheDevicesUntilItLifts) {
  touch_a({c(0, ContactState::down, true)});
  touch_b({c(0, ContactState::down, true)});
  touch_a({c(0, ContactState::move, true)});
  // Shorter than the hold time, and the move just before renewed the owner's instant, so the other
  // session is still refused.
  clock.advance(1s);
  touch_b({c(0, ContactState::move, true)});
  EXPECT_THAT(b_calls, IsEmpty());
  touch_a({c(0, ContactState::up, true)});  // the last lift gives the devices up
  EXPECT_EQ(handover->owner(), std::nullopt);
  touch_b({c(0, ContactState::down, true)});
  EXPECT_EQ(b_calls.size(), 1u);
  EXPECT_EQ(handover->owner(), b->session_id());
  // The down, the move and the up all reached the first session's devices.
  EXPECT_EQ(a_calls.size(), 3u);
}

TEST_F(HandoverTest, ASilentOwnerLosesTheDevicesAfterTheHoldTimeAndItsContactsAreLifted) {
  touch_a({c(0, ContactState::down, true, 10), c(1, ContactState::down, false, 20)});
  clock.advance(1500ms);
  touch_b({c(0, ContactState::down, true)});
  EXPECT_EQ(handover->owner(), b->session_id());
  a_calls.clear();
  touch_a({c(0, ContactState::move, true, 11), c(1, ContactState::move, false, 21)});
  // The cancels carry the last injected positions 10 and 20; the refused frame's 11 and 21 never
  // reach the devices.
  EXPECT_THAT(a_calls,
              ElementsAre(Call{Frame{{c(0, ContactState::cancel, true, 10), c(1, ContactState::cancel, false, 20)}}}));
  EXPECT_EQ(a->held_contacts(), 0u);
  touch_a({c(0, ContactState::move, true, 12)});  // still B's; nothing left to lift
  EXPECT_EQ(a_calls.size(), 1u);
}

TEST_F(HandoverTest, ARefusedPenInContactIsLiftedWithUpAndLeave) {
  ASSERT_TRUE(a->inject_pen(p(PenKind::hover, 5)).has_value());
  ASSERT_TRUE(a->inject_pen(p(PenKind::down, 5, 900)).has_value());
  clock.advance(2s);
  ASSERT_TRUE(b->inject_pen(p(PenKind::hover, 1)).has_value());
  a_calls.clear();
  ASSERT_TRUE(a->inject_pen(p(PenKind::move, 6, 950)).has_value());
  // The up and the leave stay at x 5 with pressure 0, although the pen was last down with 900 and
  // the refused move asked for x 6.
  EXPECT_THAT(a_calls, ElementsAre(Call{p(PenKind::up, 5)}, Call{p(PenKind::leave, 5)}));
  EXPECT_FALSE(a->pen_present());
  ASSERT_TRUE(a->inject_pen(p(PenKind::move, 7, 950)).has_value());  // no pen present: dropped
  EXPECT_EQ(a_calls.size(), 2u);
}

TEST_F(HandoverTest, AHoveringPenRefusedOnlyLeaves) {
  ASSERT_TRUE(a->inject_pen(p(PenKind::hover, 5)).has_value());
  clock.advance(2s);
  // A touch takes the devices from a pen session: one ownership covers both kinds of input.
  touch_b({c(0, ContactState::down, true)});
  a_calls.clear();
  ASSERT_TRUE(a->inject_pen(p(PenKind::hover, 6)).has_value());
  // The pen was not in contact, so no up comes before the leave.
  EXPECT_THAT(a_calls, ElementsAre(Call{p(PenKind::leave, 5)}));
}

TEST_F(HandoverTest, WithoutAPenOnlyHoverAndDownClaim) {
  // These kinds act on a pen that is already there. Without one they are dropped before any claim,
  // so the handover stays without an owner.
  for (PenKind kind : {PenKind::move, PenKind::up, PenKind::leave}) {
    ASSERT_TRUE(a->inject_pen(p(kind)).has_value());
  }
  EXPECT_THAT(a_calls, IsEmpty());
  EXPECT_EQ(handover->owner(), std::nullopt);
  ASSERT_TRUE(a->inject_pen(p(PenKind::down, 1, 10)).has_value());
  EXPECT_EQ(handover->owner(), a->session_id());
  ASSERT_TRUE(b->inject_pen(p(PenKind::hover)).has_value());  // refused: dropped
  EXPECT_THAT(b_calls, IsEmpty());
}

TEST_F(HandoverTest, APenLeaveReleasesUnlessTouchIsHeld) {
  ASSERT_TRUE(a->inject_pen(p(PenKind::hover)).has_value());
  ASSERT_TRUE(a->inject_pen(p(PenKind::leave)).has_value());
  EXPECT_EQ(handover->owner(), std::nullopt);

  touch_a({c(0, ContactState::down, true)});
  ASSERT_TRUE(a->inject_pen(p(PenKind::hover)).has_value());
  ASSERT_TRUE(a->inject_pen(p(PenKind::leave)).has_value());
  // The contact from the earlier down is still held, which turns the claim of the pen's leave into
  // a take.
  EXPECT_EQ(handover->owner(), a->session_id());
}

TEST_F(HandoverTest, TouchWithAPenPresentKeepsTheDevices) {
  ASSERT_TRUE(a->inject_pen(p(PenKind::hover)).has_value());
  touch_a({c(0, ContactState::down, true)});
  touch_a({c(0, ContactState::up, true)});  // a pen is present: a take, not a release
  EXPECT_EQ(handover->owner(), a->session_id());
}

TEST_F(HandoverTest, ThePrimaryIsTheFirstMarkedContactUntilAllAreLifted) {
  touch_a({c(4, ContactState::down), c(2, ContactState::down, true)});
  // Contact 2 was marked in the first frame and stays primary through its own up, whatever the
  // later flags say. Contact 4 does not inherit the role, so its up goes out unmarked. With
  // nothing held any more, the next frame chooses anew and takes 7.
  touch_a({c(4, ContactState::move, true), c(2, ContactState::up)});  // the relay's flag is not trusted
  touch_a({c(4, ContactState::up)});
  touch_a({c(7, ContactState::down), c(8, ContactState::down)});  // none marked: the first one
  EXPECT_THAT(a_calls, ElementsAre(Call{Frame{{c(4, ContactState::down), c(2, ContactState::down, true)}}},
                                   Call{Frame{{c(4, ContactState::move), c(2, ContactState::up, true)}}},
                                   Call{Frame{{c(4, ContactState::up)}}},
                                   Call{Frame{{c(7, ContactState::down, true), c(8, ContactState::down)}}}));
}

TEST_F(HandoverTest, DroppingTheOwnersInjectorFreesTheDevicesAtOnce) {
  touch_a({c(0, ContactState::down, true)});
  // The clock does not move here: the destructor gives the ownership up itself, so the other
  // session need not wait for the hold time.
  a.reset();
  EXPECT_EQ(handover->owner(), std::nullopt);
  touch_b({c(0, ContactState::down, true)});
  EXPECT_EQ(b_calls.size(), 1u);
}

}  // namespace
}  // namespace lumaro::input
