// Compiled into both forms of the desktop account: with the fake backend (development) the test
// approval signs a shown code in; in the release form there is no fake, so it answers false and
// the account is not configured.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account_fixture.h"

namespace lumaro::desktop::account {
namespace {

TEST(DevelopmentCommand, TestApprovalOnlyWithTheFakeBackend) {
  AccountFixture f;
  f.start();
  auto service = f.account->service();
  ASSERT_NE(service, nullptr);
  const auto first = f.next_event();
  if constexpr (FAKE_BACKEND_BUILT) {
    EXPECT_EQ(first, R"({"backend":"fake","status":"signedOut","email":null,"error":null,"notice":null,"link":null})");
    ASSERT_EQ(service->start_link(), std::nullopt);
    f.wait_event_with(R"("status":"linkShown")");
    EXPECT_EQ(service->test_approve("tester@example.com"), true);
    EXPECT_EQ(service->test_approve("tester@example.com"), false);  // nothing else waits
  } else {
    EXPECT_EQ(first,
              R"({"backend":"notConfigured","status":"signedOut","email":null,"error":null,"notice":null,"link":null})");
    EXPECT_EQ(service->start_link(), SignInError::notConfigured);
    EXPECT_EQ(service->sign_in_with_password("tester@example.com", "any"), SignInError::notConfigured);
    EXPECT_EQ(service->test_approve("tester@example.com"), std::nullopt);
  }
}

}  // namespace
}  // namespace lumaro::desktop::account
