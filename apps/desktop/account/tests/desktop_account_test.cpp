#include "lumaro/desktop/desktop_account.h"

#include <gmock/gmock.h>

#include <fstream>
#include <iterator>
#include <gtest/gtest.h>

#include "account_fixture.h"

namespace lumaro::desktop::account {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace acc = lumaro::account;

TEST(AccountView, WritesEveryKeyInOrder) {
  acc::AccountSnapshot out;
  out.backend = "notConfigured";
  out.status = "signedOut";
  EXPECT_EQ(account_view(out),
            R"({"backend":"notConfigured","status":"signedOut","email":null,"error":null,"notice":null,"link":null})");
  acc::AccountSnapshot shown;
  shown.backend = "fake";
  shown.status = "linkShown";
  shown.error = "codeExpired";
  shown.notice = acc::notice::approving;
  shown.link = acc::SnapshotLink{"012345", std::string(acc::kLinkPagePrefix) + "r.s", 1767225600123};
  EXPECT_EQ(account_view(shown), R"({"backend":"fake","status":"linkShown","email":null,"error":"codeExpired",)"
                                 R"("notice":"approving","link":{"code":"012345","qr":")" +
                                     std::string(acc::kLinkPagePrefix) + R"(r.s","expiresAtMs":1767225600123}})");
  acc::AccountSnapshot in;
  in.backend = "firebase";
  in.status = "signedIn";
  in.email = "a\"b@example.com";
  EXPECT_EQ(account_view(in),
            R"({"backend":"firebase","status":"signedIn","email":"a\"b@example.com","error":null,"notice":null,"link":null})");
}

TEST(AccountConfig, TheEmulatorVariableNeedsAConfiguration) {
  const acc::EmulatorPorts ports{1234, 5678};
  EXPECT_EQ(configured_firebase(std::nullopt, ports), std::nullopt);
  FirebaseConfig build;
  build.api_key = "k";
  auto with = configured_firebase(build, ports);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->emulator, ports);
  ::setenv("KIVO_FIREBASE_EMULATOR", "", 1);
  EXPECT_EQ(account_config()->firebase(), std::nullopt);  // this build's settings are empty
  ::unsetenv("KIVO_FIREBASE_EMULATOR");
}

TEST(AccountConfig, AConfigurationNeedsAllFourValues) {
  EXPECT_EQ(build_firebase_config(), std::nullopt);
  auto whole = firebase_config_of("k", "p", "europe-west1", "https://kivo.example.com/signin");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->api_key, "k");
  EXPECT_EQ(whole->project_id, "p");
  EXPECT_EQ(whole->region, "europe-west1");
  EXPECT_EQ(whole->continue_url, "https://kivo.example.com/signin");
  EXPECT_EQ(whole->emulator, std::nullopt);
  EXPECT_EQ(firebase_config_of("", "p", "r", "u"), std::nullopt);
  EXPECT_EQ(firebase_config_of("k", "", "r", "u"), std::nullopt);
  EXPECT_EQ(firebase_config_of("k", "p", "", "u"), std::nullopt);
  EXPECT_EQ(firebase_config_of("k", "p", "r", ""), std::nullopt);
}

TEST(AccountStart, NoServiceBeforeTheStartAndOneStartOnly) {
  AccountFixture f;
  EXPECT_EQ(f.account->service(), nullptr);
  f.start();
  auto first = f.account->service();
  ASSERT_NE(first, nullptr);
  EXPECT_THAT(f.next_event(), HasSubstr(R"("status":"signedOut")"));
  f.start();
  EXPECT_EQ(f.account->service(), first);
  EXPECT_EQ(f.events().size(), 1u);
}

TEST(AccountStart, SessionIsSealedInAccountBinAndReadAtTheNextStart) {
  if constexpr (!FAKE_BACKEND_BUILT) GTEST_SKIP() << "no fake backend in this build";
  std::string link_view;
  {
    AccountFixture f;
    f.start();
    auto service = f.account->service();
    ASSERT_EQ(service->start_link(), std::nullopt);
    link_view = f.wait_event_with(R"("status":"linkShown")");
    EXPECT_THAT(link_view, HasSubstr(std::string(R"("qr":")") + std::string(acc::kLinkPagePrefix)));
    ASSERT_EQ(service->test_approve("tester@example.com"), true);
    f.clock->advance(3s);
    EXPECT_THAT(f.wait_event_with(R"("status":"linkApproved")"), HasSubstr(R"("email":"tester@example.com")"));
    ASSERT_EQ(service->confirm_link(), std::nullopt);
    EXPECT_THAT(f.wait_event_with(R"("status":"signedIn")"), HasSubstr(R"("email":"tester@example.com","error":null)"));
    ASSERT_TRUE(f.log.wait_for("account: token: refreshed, next in 900 s"));
    ASSERT_TRUE(f.log.wait_for("account: signed in"));  // written to account.bin before this line

    // account.bin holds the session, sealed: its bytes show none of it.
    std::ifstream file(f.store_path(), std::ios::binary);
    const std::string sealed((std::istreambuf_iterator<char>(file)), {});
    EXPECT_THAT(sealed, Not(HasSubstr("tester@example.com")));

    AccountFixture again;
    std::filesystem::create_directories(again.store_path().parent_path());
    std::filesystem::copy_file(f.store_path(), again.store_path());
    ::setenv("LM_USER_KEY_DIR", (f.folder / "key").c_str(), 1);  // the same user
    again.start();
    EXPECT_THAT(again.next_event(), HasSubstr(R"("status":"signedIn","email":"tester@example.com")"));

    again.account->service()->sign_out();
    again.wait_event_with(R"("status":"signedOut")");
    auto stored = account_store(again.store_path().parent_path())->load();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(std::string((*stored)->begin(), (*stored)->end()), R"({"account":null})");
    for (const auto& line : f.log.lines()) EXPECT_THAT(line, Not(HasSubstr("fake-refresh-"))) << line;
  }
}

TEST(AccountStart, PasswordAndEmailLinkThroughTheCommands) {
  if constexpr (!FAKE_BACKEND_BUILT) GTEST_SKIP() << "no fake backend in this build";
  AccountFixture f;
  f.start();
#ifdef LUMARO_FAKE_ACCOUNT
  f.account->fake_auth()->add_test_account("ann@example.com", "s3cret-pass");
#endif
  auto service = f.account->service();
  ASSERT_EQ(service->sign_in_with_password("Ann@Example.com", "s3cret-pass"), std::nullopt);
  EXPECT_THAT(f.wait_event_with(R"("status":"signedIn")"), HasSubstr(R"("email":"ann@example.com")"));
  service->sign_out();
  f.wait_event_with(R"("status":"signedOut")");

  ASSERT_EQ(service->send_sign_in_link("ann@example.com", "Sign in", "Done", "Refused"), std::nullopt);
  f.wait_event_with(R"("status":"linkSent")");
  ASSERT_TRUE(f.log.wait_for("account: a sign-in link was sent; waiting on port "));
  f.clock->advance(3s);
  EXPECT_THAT(f.wait_event_with(R"("status":"signedIn")"), HasSubstr(R"("email":"ann@example.com")"));
  for (const auto& line : f.log.lines()) EXPECT_THAT(line, Not(HasSubstr("s3cret"))) << line;
}

}  // namespace
}  // namespace lumaro::desktop::account
