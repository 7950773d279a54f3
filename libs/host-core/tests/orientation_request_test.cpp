/*
 * Checks how a reported or requested orientation becomes a pending setting, and how orientations
 * are remembered per device. A device report reaches the decide callback only if the running
 * setting follows rotation and the orientation differs; the answer then waits until take_pending()
 * hands it out once. Direct requests fill the same pending slot without the callback. The memory
 * tests use separate keys and a disabled store.
 */
#include "lumaro/host_core/orientation_request.h"

#include <gtest/gtest.h>

namespace lumaro::host_core {
namespace {

constexpr OrientationSetting LANDSCAPE_FOLLOW{Orientation::landscape, true};
constexpr OrientationSetting LANDSCAPE_FIXED{Orientation::landscape, false};
constexpr OrientationSetting PORTRAIT_FOLLOW{Orientation::portrait, true};

struct Decider {
  int calls = 0;
  std::optional<OrientationSetting> answer;
  OrientationRequest::Decide fn() {
    // Captures this, so the Decider must outlive the request that holds the callback; answer is
    // read at call time.
    return [this](Orientation) {
      ++calls;
      return answer;
    };
  }
};

TEST(OrientationRequest, RotationIsFollowedOnlyWhenAsked) {
  // The decider has an answer ready, so an empty pending below shows that the fixed setting
  // blocked the report.
  Decider decider{.answer = PORTRAIT_FOLLOW};
  OrientationRequest fixed(LANDSCAPE_FIXED, decider.fn());
  fixed.device_reported(Orientation::portrait);
  EXPECT_EQ(decider.calls, 0);
  EXPECT_EQ(fixed.take_pending(), std::nullopt);

  OrientationRequest following(LANDSCAPE_FOLLOW, decider.fn());
  following.device_reported(Orientation::landscape);  // no change
  EXPECT_EQ(decider.calls, 0);
  following.device_reported(Orientation::portrait);
  EXPECT_EQ(decider.calls, 1);
  EXPECT_EQ(following.take_pending(), PORTRAIT_FOLLOW);
}

TEST(OrientationRequest, DecideMayAnswerNothing) {
  Decider decider;
  OrientationRequest request(LANDSCAPE_FOLLOW, decider.fn());
  request.device_reported(Orientation::portrait);
  EXPECT_EQ(decider.calls, 1);
  EXPECT_EQ(request.take_pending(), std::nullopt);
  // A null callback is allowed and acts like one that answers nothing.
  OrientationRequest without(LANDSCAPE_FOLLOW, nullptr);
  without.device_reported(Orientation::portrait);
  EXPECT_EQ(without.take_pending(), std::nullopt);
}

TEST(OrientationRequest, RequestingTheRunningSettingClearsThePending) {
  OrientationRequest request(LANDSCAPE_FOLLOW, nullptr);
  EXPECT_TRUE(request.request(PORTRAIT_FOLLOW));
  EXPECT_TRUE(request.request(LANDSCAPE_FIXED));  // only the follow flag differs
  // Asking for the setting already running returns false and also drops the pending
  // LANDSCAPE_FIXED from the line above.
  EXPECT_FALSE(request.request(LANDSCAPE_FOLLOW));
  EXPECT_EQ(request.take_pending(), std::nullopt);
}

TEST(OrientationRequest, PendingIsTakenOnceAndStaysDecided) {
  OrientationRequest request(LANDSCAPE_FOLLOW, nullptr);
  EXPECT_EQ(request.decided_orientation(), std::nullopt);
  request.request(PORTRAIT_FOLLOW);
  EXPECT_EQ(request.take_pending(), PORTRAIT_FOLLOW);
  EXPECT_EQ(request.take_pending(), std::nullopt);
  // Taking the pending setting does not reset the decided orientation, and reading it does not
  // consume it.
  EXPECT_EQ(request.decided_orientation(), Orientation::portrait);
  EXPECT_EQ(request.decided_orientation(), Orientation::portrait);
}

TEST(OrientationMemory, RemembersPerDevice) {
  OrientationMemory memory(true, Orientation::landscape);
  DeviceKey a{};
  DeviceKey b{};
  // The keys differ in this one element, so a lookup that ignored it would return a's portrait for
  // b.
  b[31] = 1;
  EXPECT_EQ(memory.get(a), (RememberedOrientation{Orientation::landscape, true}));
  EXPECT_EQ(memory.set(a, Orientation::portrait), (RememberedOrientation{Orientation::portrait, true}));
  EXPECT_EQ(memory.get(a).orientation, Orientation::portrait);
  EXPECT_EQ(memory.get(b).orientation, Orientation::landscape);
  memory.set(a, Orientation::landscape);
  EXPECT_EQ(memory.get(a).orientation, Orientation::landscape);
}

TEST(OrientationMemory, DisabledStoresNothing) {
  OrientationMemory memory(false, Orientation::portrait);
  OrientationStore& store = memory;
  const DeviceKey key{};
  // When disabled, set() answers nullopt and get() keeps returning the constructor's orientation,
  // with the flag false.
  EXPECT_EQ(store.set(key, Orientation::landscape), std::nullopt);
  store.reserved();
  EXPECT_EQ(store.get(key), (RememberedOrientation{Orientation::portrait, false}));
}

}  // namespace
}  // namespace lumaro::host_core
