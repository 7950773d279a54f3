// The page's account commands through the shell's command table, over the desktop account:
// nothing before the account start, then the phone link with its test approval and "Yes, sign
// in", and sign-out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "../../shell/tests/shell_fakes.h"
#include "account_fixture.h"
#include "lumaro/desktop/commands.h"

namespace lumaro::desktop::account {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Answer = std::expected<std::string, std::string>;

struct AccountCommands : ::testing::Test {
  AccountFixture f;
  test_support::TempFolder shell_folder{"lm-account-commands"};
  CommandServices services = [&] {
    CommandServices s;
    s.shell = std::make_shared<Shell>(desktop::test::test_config(shell_folder.path(),
                                                                     std::make_shared<desktop::test::FakeWindow>()));
    s.account = f.account;
    return s;
  }();

  Answer run(std::string_view name, std::string_view args = "{}") {
    std::promise<Answer> answered;
    EXPECT_TRUE(dispatch_command(services, name, args, [&](Answer a) { answered.set_value(std::move(a)); })) << name;
    return answered.get_future().get();
  }
};

TEST_F(AccountCommands, AnswerNotConfiguredBeforeTheStart) {
  EXPECT_EQ(run("account_state"), "null");
  EXPECT_EQ(run("account_approve_code", R"({"code":"123456"})"), "\"notConfigured\"");
  EXPECT_EQ(run("account_start_link"), "\"notConfigured\"");
  EXPECT_EQ(run("account_test_approve"), "false");
  EXPECT_EQ(run("account_sign_out"), "null");
}

TEST_F(AccountCommands, PhoneLinkWithTestApprovalThenSignOut) {
  if constexpr (!FAKE_BACKEND_BUILT) GTEST_SKIP() << "no fake backend in this build";
  f.start();
  auto state = run("account_state");
  ASSERT_TRUE(state);
  EXPECT_THAT(*state, ::testing::StartsWith(R"({"backend":"fake","status":"signedOut",)"));
  EXPECT_EQ(run("account_start_link"), "\"ok\"");
  f.wait_event_with(R"("status":"linkShown")");
  EXPECT_EQ(run("account_test_approve"), "true");
  f.clock->advance(3s);
  EXPECT_THAT(f.wait_event_with(R"("status":"linkApproved")"), HasSubstr(R"("email":"tester@example.com")"));
  EXPECT_EQ(run("account_confirm_link"), "\"ok\"");
  EXPECT_THAT(f.wait_event_with(R"("status":"signedIn")"), HasSubstr(R"("email":"tester@example.com")"));
  EXPECT_EQ(run("account_sign_out"), "null");
  f.wait_event_with(R"("status":"signedOut")");
  EXPECT_TRUE(f.log.has("account: signed out"));
}

}  // namespace
}  // namespace lumaro::desktop::account
