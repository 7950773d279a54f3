// The service's sign-in flows end to end against the fake backend: the phone link with its
// approval and confirmation, the e-mail link over a real loopback listener, password sign-in
// and signing the other devices out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/account/account_service.h"
#include "lumaro/account/fake_backend.h"
#include "service_harness.h"

namespace lumaro::account {
namespace {

// The session of a signed-in service, none otherwise.
std::optional<StoredSession> signed_in_session(AccountService& service) {
  // The pointer into the state is valid only under the state mutex, so a clone leaves the
  // callback, not a reference.
  return service.shared()->with_state([](const AccountState& s) -> std::optional<StoredSession> {
    if (const auto* signed_in = std::get_if<status::SignedIn>(&s.status)) return signed_in->session.clone();
    return std::nullopt;
  });
}

using namespace std::chrono_literals;
using test::ServiceHarness;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The harness comes first because both backends take its clock. One clock drives the service's
// waits, the 3 s link delay and the 600 s request lifetime.
struct FakeFlows : ::testing::Test {
  ServiceHarness h;
  std::shared_ptr<FakeBackend> auth = std::make_shared<FakeBackend>(3s, h.clock_ptr());
  std::shared_ptr<FakeLinkBackend> links = std::make_shared<FakeLinkBackend>(600s, h.clock_ptr());

  AccountService& start() { return h.start(links, auth); }
  // Looks only at the lines logged so far, so call it after waiting for the last line of the flow
  // under test.
  void expect_no_secrets_logged(const std::vector<std::string>& secrets) {
    for (const auto& line : h.log().lines())
      for (const auto& secret : secrets) EXPECT_THAT(line, Not(HasSubstr(secret))) << line;
  }
};

TEST_F(FakeFlows, PhoneLinkWithApprovalAndYesSignIn) {
  auto& service = start();
  ASSERT_TRUE(service.start_link().has_value());
  // The request is started on a worker thread, so the test waits for the status instead of reading
  // it straight after the command.
  ASSERT_TRUE(h.wait_status("linkShown"));
  const auto shown = service.snapshot();
  ASSERT_TRUE(shown.link);
  EXPECT_THAT(shown.link->code, ::testing::MatchesRegex("[0-9]{6}"));
  EXPECT_THAT(shown.link->qr, StartsWith(std::string(kLinkPagePrefix)));
  // Exact equality holds because nobody has advanced the clock since the request was started: 600
  // s are 600,000 ms.
  EXPECT_EQ(shown.link->expires_at_ms, static_cast<std::uint64_t>(h.clock().unix_ms()) + 600'000);
  EXPECT_EQ(shown.email, std::nullopt);
  EXPECT_TRUE(h.log().has("account: a code is shown; waiting for a signed-in device"));

  ASSERT_TRUE(links->test_approve("tester@example.com"));
  h.clock().advance(3s);  // the next poll
  ASSERT_TRUE(h.wait_status("linkApproved"));
  const auto approved = service.snapshot();
  EXPECT_EQ(approved.email, "tester@example.com");
  EXPECT_EQ(approved.link, std::nullopt);

  ASSERT_TRUE(service.confirm_link().has_value());  // "Yes, sign in"
  ASSERT_TRUE(h.wait_status("signedIn"));
  const auto signed_in = service.snapshot();
  EXPECT_EQ(signed_in.email, "tester@example.com");
  EXPECT_THAT(h.stored_text(), HasSubstr(R"("email":"tester@example.com")"));
  // The first refresh runs on the refresh thread after sign-in. Waiting for its line puts the
  // refresh under the secrets check below as well.
  ASSERT_TRUE(h.log().wait_for("account: token: refreshed, next in 900 s"));
  expect_no_secrets_logged({shown.link->code, "fake-refresh-", "fake-id-token", "fake-custom-token"});
}

TEST_F(FakeFlows, AnApprovalNotConfirmedInTimeEndsTheLink) {
  auto& service = start();
  ASSERT_TRUE(service.start_link().has_value());
  ASSERT_TRUE(h.wait_status("linkShown"));
  ASSERT_TRUE(links->test_approve("tester@example.com"));
  h.clock().advance(3s);
  ASSERT_TRUE(h.wait_status("linkApproved"));
  // The limit for the answer is 120 s, counted from the approval: at 119 s the link still stands,
  // and one more second ends it. Only 123 s have passed since the start, far below the 600 s
  // lifetime, so it is not the request itself that expired.
  h.clock().advance(119s);
  EXPECT_EQ(service.snapshot().status, "linkApproved");
  h.clock().advance(1s);
  ASSERT_TRUE(h.wait_status("signedOut"));
  EXPECT_EQ(service.snapshot().error, "codeExpired");
  EXPECT_TRUE(h.log().wait_for("account: the approval was not answered in time"));
}

TEST_F(FakeFlows, CancelWhileShownEndsTheWorkerQuietly) {
  auto& service = start();
  ASSERT_TRUE(service.start_link().has_value());
  ASSERT_TRUE(h.wait_status("linkShown"));
  // Read before cancelling, since the snapshot holds a link only while the status is linkShown.
  const std::string qr = service.snapshot().link->qr;
  service.cancel_link();
  EXPECT_EQ(service.snapshot().status, "signedOut");
  EXPECT_TRUE(h.log().has("account: the sign-in was cancelled"));
  // The link is cancelled at the service: an approval of it now finds nothing.
  auto id = parse_link_id(qr);
  ASSERT_TRUE(id);
  // Real time, because the harness clock stands still here and would never end the loop.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The cancel reaches the backend on a worker thread. Until then the first approval may succeed
  // and later ones answer codeUsed; once the request is erased the answer is wrongCode. An
  // approval does not stop the cancel from erasing it.
  while (links->approve_link("fake-id-token-u", *id) != std::unexpected(LinkError::wrongCode) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(links->approve_link("fake-id-token-u", *id), std::unexpected(LinkError::wrongCode));
  // Counts the views before one more poll interval passes: a cancelled worker must neither change
  // the status nor publish again.
  const auto views = h.view_count();
  h.clock().advance(3s);
  EXPECT_EQ(service.snapshot().status, "signedOut");
  EXPECT_EQ(h.view_count(), views);
}

TEST_F(FakeFlows, EmailLinkOverTheLoopbackListener) {
  auto& service = start();
  // Spaces and capitals are there on purpose: the service must send and later sign in with the
  // same normalised address, as the fake compares the two exactly.
  ASSERT_TRUE(service.send_sign_in_link("  Tester@Example.COM ", {"Sign in", "Done", "Refused"}).has_value());
  ASSERT_TRUE(h.wait_status("linkSent"));
  EXPECT_EQ(service.snapshot().email, "tester@example.com");
  // The fake fixes the opening time during the send, so the clock must stand still until the send
  // is done.
  ASSERT_TRUE(h.log().wait_for("account: a sign-in link was sent; waiting on port "));
  // 2.9 s is just short of the 3 s delay, so the link must still be unopened.
  h.clock().advance(2900ms);
  EXPECT_EQ(service.snapshot().status, "linkSent");
  h.clock().advance(100ms);  // the fake opens the link 3 s after sending it
  ASSERT_TRUE(h.wait_status("signedIn")) << h.log().all();
  const auto snap = service.snapshot();
  EXPECT_EQ(snap.email, "tester@example.com");
  const auto session = signed_in_session(service);
  ASSERT_TRUE(session);
  const auto* signed_in = &*session;
  EXPECT_THAT(signed_in->uid, StartsWith("fake-"));
  EXPECT_THAT(signed_in->refresh_token, StartsWith("fake-refresh-"));
  // The first two are parts of the opened address, which carries the sign-in code and state.
  expect_no_secrets_logged({"oobCode", "state=", "fake-refresh-"});
}

TEST_F(FakeFlows, EmailLinkWithAWrongCodeOrNeverOpened) {
  auto& service = start();
  // The listener gets a well-formed request whose code differs from the pending one, so the
  // refusal comes from the backend and not from the listener.
  auth->set_link_mode(FakeBackend::LinkMode::wrongCode);
  ASSERT_TRUE(service.send_sign_in_link("tester@example.com", {"t", "d", "r"}).has_value());
  ASSERT_TRUE(h.wait_status("linkSent"));
  h.clock().advance(3s);
  ASSERT_TRUE(h.wait_status("signedOut"));
  EXPECT_EQ(service.snapshot().error, "wrongLink");
  EXPECT_TRUE(h.log().wait_for("account: the sign-in link was refused (wrongLink)"));

  // The send still succeeds, but no request ever reaches the listener.
  auth->set_link_mode(FakeBackend::LinkMode::silent);
  ASSERT_TRUE(service.send_sign_in_link("tester@example.com", {"t", "d", "r"}).has_value());
  // The first half of the test logged this line once already, so the second occurrence is the one
  // to wait for.
  ASSERT_TRUE(h.log().wait_for("account: a sign-in link was sent", 2));
  // The service's default wait for an e-mail link.
  h.clock().advance(1800s);
  ASSERT_TRUE(h.log().wait_for("account: the sign-in link was not opened in time"));
  ASSERT_TRUE(h.wait_view([](const AccountSnapshot& v) { return v.error == LINK_TIMED_OUT; }));
}

TEST_F(FakeFlows, PasswordThenSignOutOthersKeepsTheAccount) {
  auth->add_test_account("ann@example.com", "correct horse");
  auto& service = start();
  ASSERT_TRUE(service.sign_in_with_password("ann@example.com", "nope-secret").has_value());
  // Waits for the error and not for a status, because signedOut was also the status before the
  // attempt.
  ASSERT_TRUE(h.wait_view([](const AccountSnapshot& v) { return v.error == "wrongPassword"; }));
  ASSERT_TRUE(service.sign_in_with_password("ann@example.com", "correct horse").has_value());
  ASSERT_TRUE(h.wait_status("signedIn"));
  // Kept for comparison: signing the others out must sign this computer in again through a reissue
  // token, which keeps the uid. A custom token would give a new one.
  const std::string uid = signed_in_session(service).value().uid;

  ASSERT_TRUE(service.sign_out_others().has_value());
  ASSERT_TRUE(h.wait_view([](const AccountSnapshot& v) { return v.notice == notice::othersSignedOut; }));
  EXPECT_TRUE(links->signed_out_others());
  EXPECT_EQ(signed_in_session(service).value().uid, uid);
  EXPECT_TRUE(h.log().wait_for("account: the other devices were signed out"));
  expect_no_secrets_logged({"correct horse", "nope-secret", "fake-refresh-", "fake-reissue"});

  service.sign_out();
  // Read without waiting, so sign_out has to clear the stored account before it returns.
  EXPECT_EQ(h.stored_text(), R"({"account":null})");
}

TEST_F(FakeFlows, ApprovingAnotherDevicesCode) {
  auth->add_test_account("ann@example.com", "pw");
  auto& service = start();
  ASSERT_TRUE(service.sign_in_with_password("ann@example.com", "pw").has_value());
  ASSERT_TRUE(h.wait_status("signedIn"));
  auto other = links->start_link(LinkKind::device);
  ASSERT_TRUE(other);
  // Puts a space in the middle, "123456" as "123 456", so approve_code must accept a code typed in
  // two groups.
  ASSERT_TRUE(service.approve_code(other->code.substr(0, 3) + " " + other->code.substr(3)).has_value());
  ASSERT_TRUE(h.wait_view([](const AccountSnapshot& v) { return v.notice == notice::deviceApproved; }));
  EXPECT_TRUE(h.log().wait_for("account: signed a device in"));
  auto polled = links->poll_link(other->id);
  ASSERT_TRUE(polled);
  // The uid of a password sign-in is random, so only the domain of the approver's address can be
  // foretold. std::get throws if the request is not approved, which fails the test.
  EXPECT_THAT(std::get<LinkApproved>(*polled).email.value_or(""), ::testing::EndsWith("@approver.invalid"));
}

}  // namespace
}  // namespace lumaro::account
