// The desktop app built with an identity-service configuration (lumaro-identity-test), pointed at
// the identity stand-in on this namespace's loopback through KIVO_FIREBASE_EMULATOR: the settings
// page signs in by e-mail link and by password through the identity service, and the window
// keeps answering while a sign-out waits for account.bin's lock. The program's fixture is the
// one of the app's other end-to-end tests.
#include <sys/file.h>

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "lumaro/account/loopback_listener.h"
#include "lumaro/base/json.h"
#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/identity_stand_in.h"
#include "lumaro/test_support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using namespace lumaro::desktop_app_test;
using lumaro::base::JsonValue;
using lumaro::test_support::IdentityStandIn;
using lumaro::test_support::read_file_text;

// The build's configuration of lumaro-identity-test (tests/desktop-app/CMakeLists.txt).
constexpr std::string_view API_KEY = "test-key";
constexpr std::string_view SIGN_IN_PAGE = "https://kivo.example.com/signin";

std::string sign_in_answer(std::string_view uid, std::string_view email) {
  return JsonValue::object({{"localId", uid}, {"email", email}, {"refreshToken", "refresh-" + std::string(uid)},
                            {"idToken", "id-" + std::string(uid)}})
      .compact();
}

class LumaroIdentityApp : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    extra_env_.push_back("KIVO_FIREBASE_EMULATOR=" + std::to_string(stand_in_.port()) + "," +
                         std::to_string(stand_in_.port()));
    // Every sign-in is followed by a refresh.
    for (int i = 0; i < 3; ++i)
      stand_in_.answer_token(IdentityStandIn::json(200, R"({"id_token":"id-again","refresh_token":"refresh-again"})"));
  }

  std::filesystem::path data_folder() const { return root_ / "local" / "LumaroApp"; }

  // The hook of `app` once its page is up; none (and a failure) when it did not come.
  std::optional<Hook> page_of(pid_t app) {
    auto hook = app > 0 ? connect_hook(app) : std::nullopt;
    if (!hook) {
      ADD_FAILURE() << read_file_text(output());
      return std::nullopt;
    }
    wait_for_the_page(*hook);
    if (HasFatalFailure()) return std::nullopt;
    return hook;
  }

  // The calls of `path` so far, waiting up to 20 s for the first.
  std::vector<IdentityStandIn::Call> calls_of(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::vector<IdentityStandIn::Call> calls;
      for (auto& call : stand_in_.calls())
        if (call.path == path) calls.push_back(std::move(call));
      if (!calls.empty() || std::chrono::steady_clock::now() > deadline) return calls;
      std::this_thread::sleep_for(50ms);
    }
  }

  IdentityStandIn stand_in_;
};

TEST_F(LumaroIdentityApp, TheSettingsPageSignsInThroughTheIdentityServiceByEmailLinkAndByPassword) {
  stand_in_.answer_accounts("sendOobCode", IdentityStandIn::json(200, "{}"));
  stand_in_.answer_accounts("signInWithEmailLink", IdentityStandIn::json(200, sign_in_answer("uid-1", "ada@example.com")));
  stand_in_.answer_accounts("signInWithPassword", IdentityStandIn::json(200, sign_in_answer("uid-2", "bob@example.com")));
  const pid_t app = start_app({});
  auto hook = page_of(app);
  ASSERT_TRUE(hook);
  const auto page_text = [&] { return hook->ok("eval return document.body.innerText;").compact(); };
  EXPECT_EQ(hook->wait_in_page("(await window.__LUMARO_SHELL__.core.invoke('account_state'))?.backend"),
            JsonValue("firebase"));
  ASSERT_EQ(hook->wait_in_page("(t => t ? (t.click(), true) : false)(document.getElementById('nav-settings'))"),
            JsonValue(true));
  ASSERT_TRUE(shows(*hook, "Signing in is optional: KIVO works fully without an account.")) << page_text();
  EXPECT_FALSE(page_text().contains("This is a test sign-in"));

  // E-mail link: the identity service gets the continue address; a browser opening the link
  // reaches the app's listener, and the app signs in with the link's code.
  ASSERT_TRUE(type_into(*hook, "Email address", " Ada@Example.com ")) << page_text();
  ASSERT_TRUE(press(*hook, "Send sign-in link")) << page_text();
  EXPECT_TRUE(shows(*hook, "We sent a sign-in link to ada@example.com. Open it on this computer to sign in."))
      << page_text();
  const auto sent = calls_of(IdentityStandIn::accounts_path("sendOobCode"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, std::string(API_KEY));
  auto body = lumaro::base::parse_json(sent[0].body);
  ASSERT_TRUE(body && body->find("continueUrl") && body->find("continueUrl")->as_string()) << sent[0].body;
  const std::string continue_url = *body->find("continueUrl")->as_string();
  EXPECT_EQ(*body->find("email")->as_string(), "ada@example.com");
  ASSERT_TRUE(continue_url.starts_with(std::string(SIGN_IN_PAGE) + "?port=")) << continue_url;
  const std::string query = continue_url.substr(SIGN_IN_PAGE.size() + 1);
  const std::string port = query.substr(5, query.find('&') - 5);
  const std::string state = query.substr(query.find("&state=") + 7);
  auto opened = lumaro::account::loopback_get("http://127.0.0.1:" + port + "/?oobCode=oob-1&state=" + state);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->status_line, "HTTP/1.1 200 OK");
  ASSERT_TRUE(shows(*hook, "Signed in as ada@example.com")) << page_text();
  const auto link_sign_in = calls_of(IdentityStandIn::accounts_path("signInWithEmailLink"));
  ASSERT_EQ(link_sign_in.size(), 1u);
  EXPECT_EQ(link_sign_in[0].body, R"({"email":"ada@example.com","oobCode":"oob-1"})");
  EXPECT_GT(std::filesystem::file_size(data_folder() / "account.bin"), 0u);
  ASSERT_TRUE(press(*hook, "Sign out")) << page_text();
  ASSERT_TRUE(shows(*hook, "Signing in is optional: KIVO works fully without an account.")) << page_text();

  // Password.
  ASSERT_TRUE(type_into(*hook, "Email address", "bob@example.com")) << page_text();
  ASSERT_TRUE(type_into(*hook, "Password", "secret-words")) << page_text();
  ASSERT_TRUE(press(*hook, "Sign in")) << page_text();
  ASSERT_TRUE(shows(*hook, "Signed in as bob@example.com")) << page_text();
  const auto password = calls_of(IdentityStandIn::accounts_path("signInWithPassword"));
  ASSERT_EQ(password.size(), 1u);
  EXPECT_EQ(password[0].key, std::string(API_KEY));
  EXPECT_EQ(password[0].body, R"({"email":"bob@example.com","password":"secret-words","returnSecureToken":true})");
  // The refresh that follows a sign-in goes to the secure-token service with the session's token.
  const auto refreshes = calls_of(IdentityStandIn::token_path());
  ASSERT_FALSE(refreshes.empty());
  EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&refresh_token=refresh-uid-1");

  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(app, 40s), 0) << read_file_text(output());
  const std::string logs = log_files_text(root_ / "local") + read_file_text(output());
  EXPECT_TRUE(logs.contains("account: signed in")) << logs;
  for (const char* secret : {"refresh-uid-", "id-uid-", "oob-1", "secret-words", "test-key"})
    EXPECT_FALSE(logs.contains(secret)) << secret;

  // The session comes back at the next start, from account.bin.
  const pid_t again = start_app({});
  ASSERT_GT(again, 0);
  auto second = connect_hook(again);
  ASSERT_TRUE(second) << read_file_text(output());
  EXPECT_EQ(second->wait_in_page("(await window.__LUMARO_SHELL__.core.invoke('account_state'))?.email"),
            JsonValue("bob@example.com"));
  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(again, 40s), 0) << read_file_text(output());
}

TEST_F(LumaroIdentityApp, TheWindowAnswersWhileASignOutWaitsForTheAccountFile) {
  stand_in_.answer_accounts("signInWithPassword", IdentityStandIn::json(200, sign_in_answer("uid-3", "cy@example.com")));
  const pid_t app = start_app({});
  auto hook = page_of(app);
  ASSERT_TRUE(hook);
  const std::string shell = "window.__LUMARO_SHELL__.core";
  EXPECT_EQ(hook->wait_in_page("(await " + shell + ".invoke('account_sign_in_password',"
                               " {email: 'cy@example.com', password: 'pw'})) === 'ok'"),
            JsonValue(true));
  ASSERT_EQ(hook->wait_in_page("(await " + shell + ".invoke('account_state'))?.status === 'signedIn'"), JsonValue(true));

  // Another program holds account.bin's lock: the sign-out waits for it (up to 10 s) off the
  // window's thread, and the page's commands and scripts go on being answered meanwhile.
  const auto lock_path = data_folder() / "account.bin.lock";
  lumaro::base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock.valid());
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  ASSERT_EQ(hook->ok("eval window.signedOut = false; " + shell +
                     ".invoke('account_sign_out').then(() => { window.signedOut = true; }); return true;"),
            JsonValue(true));
  const auto asked = std::chrono::steady_clock::now();
  const JsonValue during = hook->ok("eval const v = await " + shell +
                                    ".invoke('account_state'); return [window.signedOut, v.status];");
  const auto round_trip = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(during.compact(), R"([false,"signedOut"])");
  EXPECT_LT(round_trip, 5s);
  ASSERT_EQ(::flock(lock.get(), LOCK_UN), 0);
  EXPECT_EQ(hook->wait_in_page("window.signedOut"), JsonValue(true));

  EXPECT_EQ(start_again({"--quit"}), 0);
  EXPECT_EQ(wait_app_exit(app, 40s), 0) << read_file_text(output());
  const std::string logs = log_files_text(root_ / "local") + read_file_text(output());
  EXPECT_TRUE(logs.contains("account: signed out")) << logs;
  EXPECT_FALSE(logs.contains("could not be stored")) << logs;
}

}  // namespace

int main(int argc, char** argv) { return run_in_private_network(argc, argv); }
