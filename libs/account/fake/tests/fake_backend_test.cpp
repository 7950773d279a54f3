/*
 * Checks both fakes directly, without the account service, on a clock the tests move by hand. The
 * tests follow tokens and link requests through their lives and pin the exact error of each
 * refused step. Later steps rely on what earlier ones left in the fakes, so their order matters.
 */
#include "lumaro/account/fake_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/test_support/fake_account_clock.h"

namespace lumaro::account {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

struct FakeBackends : ::testing::Test {
  // Declared first because both backends are built from it; advancing it moves the time for both.
  std::shared_ptr<test_support::FakeAccountClock> clock = std::make_shared<test_support::FakeAccountClock>();
  FakeBackend auth{3s, clock};
  FakeLinkBackend links{60s, clock};
};

TEST_F(FakeBackends, CustomTokensAndRefresh) {
  auto a = auth.sign_in_with_custom_token("fake-custom-token:ann@example.com");
  auto b = auth.sign_in_with_custom_token("fake-custom-token:ann@example.com");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->uid, b->uid);
  EXPECT_THAT(a->uid, StartsWith("fake-"));
  auto again = auth.sign_in_with_custom_token("fake-reissue-token:" + a->uid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid, a->uid);
  EXPECT_EQ(again->email, "ann@example.com");
  EXPECT_NE(again->refresh_token, a->refresh_token);
  // A separate backend has never seen this uid, so the same token is refused there.
  EXPECT_EQ(FakeBackend(3s).sign_in_with_custom_token("fake-reissue-token:" + a->uid), std::unexpected(AuthError::wrongLink));
  EXPECT_EQ(auth.sign_in_with_custom_token("fake-custom-token:ann@examplecom"), std::unexpected(AuthError::wrongLink));
  EXPECT_EQ(auth.sign_in_with_custom_token("other"), std::unexpected(AuthError::wrongLink));
  EXPECT_EQ(auth.refresh(*a), "fake-id-token-" + a->uid);
  // The refresh token lacks the fake prefix, which reads as an ended session.
  EXPECT_EQ(auth.refresh(StoredSession{"u", "ann@example.com", "real-token"}), std::unexpected(AuthError::sessionEnded));
  EXPECT_EQ(auth.sign_in_with_password("ann@example.com", "pw"), std::unexpected(AuthError::wrongPassword));
  EXPECT_EQ(auth.sign_in_with_email_link("ann@example.com", "code"), std::unexpected(AuthError::wrongLink));
  // Comes last, since the offline check precedes all others and would hide their answers.
  auth.set_offline(true);
  EXPECT_EQ(auth.refresh(*a), std::unexpected(AuthError::network));
}

TEST_F(FakeBackends, LinkRequestLifecycle) {
  auto started = links.start_link(LinkKind::computer);
  ASSERT_TRUE(started);
  // 16 bytes are 128 bits, at 6 bits a character 22 characters; 32 bytes are 256 bits, hence 43.
  EXPECT_EQ(started->id.request_id.size(), 22u);
  EXPECT_EQ(started->id.secret.size(), 43u);
  // Not approved yet. The refused take must leave the request alive for the steps below.
  EXPECT_EQ(links.take_link(started->id), std::unexpected(LinkError::codeUsed));
  EXPECT_EQ(links.poll_link(started->id), LinkPoll(LinkPending{}));
  EXPECT_EQ(links.poll_link(LinkId{"unknown", "x"}), LinkPoll(LinkExpired{}));
  // A known request with a wrong secret is an error, unlike the unknown request above.
  EXPECT_EQ(links.poll_link(LinkId{started->id.request_id, "x"}), std::unexpected(LinkError::refused));
  EXPECT_EQ(links.approve_link("real-id-token", started->id), std::unexpected(LinkError::unauthenticated));
  EXPECT_EQ(links.approve_link("fake-id-token-u1", started->id), LinkKind::computer);
  EXPECT_EQ(links.approve_link("fake-id-token-u1", started->id), std::unexpected(LinkError::codeUsed));
  EXPECT_EQ(links.poll_link(started->id), LinkPoll(LinkApproved{"u1@approver.invalid"}));
  EXPECT_EQ(links.take_link(started->id), "fake-custom-token:u1@approver.invalid");
  // The successful take erased the request, so it now looks like an expired one.
  EXPECT_EQ(links.take_link(started->id), std::unexpected(LinkError::codeExpired));

  auto late = links.start_link(LinkKind::device);
  ASSERT_TRUE(late);
  // Exactly the lifetime: a request is already expired at its expiry instant, not just after it.
  clock->advance(60s);
  // Skips the expired request without erasing it, so take_link below still meets the entry and its
  // expiry branch.
  EXPECT_FALSE(links.test_approve("tester@example.com"));
  EXPECT_EQ(links.take_link(late->id), std::unexpected(LinkError::codeExpired));
}

TEST_F(FakeBackends, TestApproveTakesTheNewestWaitingRequest) {
  auto first = links.start_link(LinkKind::computer);
  // Gives the requests different expiries, 60 s and 61 s. With equal ones the random request ids
  // would decide which is approved.
  clock->advance(1s);
  auto second = links.start_link(LinkKind::computer);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(links.test_approve("tester@example.com"));
  EXPECT_EQ(links.poll_link(first->id), LinkPoll(LinkPending{}));
  EXPECT_EQ(links.poll_link(second->id), LinkPoll(LinkApproved{"tester@example.com"}));
}

TEST_F(FakeBackends, DeviceCodesHaveSixDigits) {
  // About one number in ten is below 100,000, so 200 draws are practically certain to include
  // codes that need leading zeros.
  for (int i = 0; i < 200; ++i) {
    auto started = links.start_link(LinkKind::device);
    ASSERT_TRUE(started);
    ASSERT_THAT(started->code, ::testing::MatchesRegex("[0-9]{6}"));
  }
}

}  // namespace
}  // namespace lumaro::account
