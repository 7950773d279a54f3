/*
 * Drives the account service through a harness that supplies the store, the auth backend, the
 * clock, the log and the worker threads, and checks what commands leave in the snapshot, the
 * store, the log and the published views. The refresh loop and the workers run on other threads,
 * so tests wait for a log line, a latch, a promise, a join or a number of clock waits before they
 * check. Tests of the schedule move the harness clock by hand instead of sleeping.
 */
#include "lumaro/account/account_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "lumaro/account/not_configured_backend.h"
#include "service_harness.h"

namespace lumaro::account {
namespace {

using namespace std::chrono_literals;
using test::sample_session;
using test::ServiceHarness;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the links half only, so a test that passes nothing else runs with the harness's own auth
// backend.
std::shared_ptr<const LinkBackend> no_links() { return not_configured_backends().links; }

TEST(AccountStart, StoredSessionSignsInAndRefreshesAtOnce) {
  ServiceHarness h;
  h.store_session(sample_session());
  auto& service = h.start(no_links());
  EXPECT_EQ(service.snapshot().status, "signedIn");
  EXPECT_EQ(service.snapshot().email, "ann@example.com");
  // The refresh runs on the loop's thread, so the call count is read only after its log line has
  // appeared.
  ASSERT_TRUE(h.log().wait_for("account: token: refreshed, next in 900 s"));
  EXPECT_EQ(h.auth().refreshes, 1);
}

// A store that cannot be read does not stop the service: it starts signed out and the cause goes
// to the log.
TEST(AccountStart, UnreadableStoreIsLoggedAndSignedOut) {
  ServiceHarness h;
  h.store().load_error = "account.bin: Permission denied";
  auto& service = h.start(no_links());
  EXPECT_EQ(service.snapshot().status, "signedOut");
  EXPECT_TRUE(h.log().has("account: the stored account could not be read (account.bin: Permission denied): signed out"));
}

TEST(AccountRefresh, BacksOffAfterFailuresAndResetsOnSuccess) {
  ServiceHarness h;
  std::atomic<bool> online{false};
  h.auth().refresh_answer = [&]() -> std::expected<std::string, AuthError> {
    if (online) return "id-token";
    return std::unexpected(AuthError::network);
  };
  h.store_session(sample_session());
  h.start(no_links());
  // Doubling 480 s would give 960 s, which the cap cuts to 900 s; the second 900 shows that the
  // cap holds on later failures.
  const int delays[] = {30, 60, 120, 240, 480, 900, 900};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    const std::string line = fmt::format("account: token: failed (network), next in {} s", delays[i]);
    // The 900 s line appears twice with the same text, so the count tells the two apart: i = 5
    // waits for one line, i = 6 for two. The loop sets its schedule before it logs, so the clock
    // may move as soon as the line is there.
    ASSERT_TRUE(h.log().wait_for(line, delays[i] == 900 ? i - 4 : 1)) << h.log().all();
    h.clock().advance(std::chrono::seconds(delays[i]) - 1ms);
    // Not due yet: no further attempt while the clock is short of the schedule.
    EXPECT_EQ(h.auth().refreshes, static_cast<int>(i + 1));
    // Switched before the last millisecond passes, so the attempt which that millisecond sets off
    // already finds the backend online.
    if (i + 1 == std::size(delays)) online = true;
    h.clock().advance(1ms);
  }
  ASSERT_TRUE(h.log().wait_for("account: token: refreshed, next in 900 s")) << h.log().all();
  EXPECT_EQ(h.service().snapshot().status, "signedIn");
}

TEST(AccountRefresh, OtherFailuresAreErrorsAndNotConfiguredWaitsForTheNextTrigger) {
  ServiceHarness h;
  std::atomic<int> answer{0};
  h.auth().refresh_answer = [&]() -> std::expected<std::string, AuthError> {
    // tooManyAttempts has no branch of its own in the loop: it is logged as "error" and backs off
    // like a network failure. notConfigured clears the schedule instead.
    return std::unexpected(answer == 0 ? AuthError::tooManyAttempts : AuthError::notConfigured);
  };
  h.store_session(sample_session());
  h.start(no_links());
  ASSERT_TRUE(h.log().wait_for("account: token: failed (error), next in 30 s"));
  answer = 1;
  h.clock().advance(30s);
  ASSERT_TRUE(h.log().wait_for("account: token: failed (notConfigured), next at the next trigger"));
  // Two hours exceed both the 900 s interval and the 3600 s idle sleep, so an attempt that was
  // still scheduled would fall due.
  h.clock().advance(7200s);
  // Read after the clock has moved, so the waits counted next come from a loop that already sees
  // the new time.
  const auto waits = h.clock().waits();
  while (h.clock().waits() < waits + 3) std::this_thread::yield();  // the thread went back to sleep
  EXPECT_EQ(h.auth().refreshes, 2);
  EXPECT_EQ(h.service().snapshot().status, "signedIn");
}

TEST(AccountRefresh, EndedSessionSignsOutAndClearsTheStore) {
  ServiceHarness h;
  // std::unexpect builds the error in place, so the lambda returns the full expected type without
  // declaring it.
  h.auth().refresh_answer = [] { return std::expected<std::string, AuthError>(std::unexpect, AuthError::sessionEnded); };
  h.store_session(sample_session());
  h.start(no_links());
  // The refresh may end the session before the harness subscribes: the log line comes first.
  ASSERT_TRUE(h.log().wait_for("account: the session ended: signed out"));
  auto snap = h.service().snapshot();
  EXPECT_EQ(snap.status, "signedOut");
  EXPECT_EQ(snap.error, "sessionEnded");
  EXPECT_EQ(snap.email, std::nullopt);
  // The loop saves before it logs, so the line waited for above means that the store has already
  // been written.
  EXPECT_EQ(h.stored_text(), R"({"account":null})");
  // The loop raises the generation when it ends a session; the one step shows that this happened
  // once.
  EXPECT_EQ(h.service().shared()->with_state([](const AccountState& s) { return s.generation; }), 1u);
}

TEST(AccountSignOut, WritesNoAccountAndLogs) {
  ServiceHarness h;
  h.store_session(sample_session());
  auto& service = h.start(no_links());
  // The first refresh has its answer by now, so the sign-out below does not overtake it.
  ASSERT_TRUE(h.log().wait_for("account: token: refreshed"));
  service.sign_out();
  EXPECT_EQ(service.snapshot().status, "signedOut");
  EXPECT_EQ(h.stored_text(), R"({"account":null})");
  EXPECT_TRUE(h.log().has("account: signed out"));
  // Also when nobody is signed in; a failed save is logged and changes nothing else.
  h.store().save_error = "CryptProtectData: The data is invalid. (0x0000000D)";
  service.sign_out();
  EXPECT_TRUE(h.log().has("account: the account could not be stored: CryptProtectData: The data is invalid. (0x0000000D)"));
  EXPECT_EQ(service.snapshot().status, "signedOut");
}

// A store write that waits (account.bin's lock held by another program) holds no state: the
// view, the other commands and the refresh thread go on meanwhile, and the file ends with the
// last change.
TEST(AccountSignOut, AStoreWriteThatWaitsHoldsNoState) {
  ServiceHarness h;
  h.store_session(sample_session());
  auto& service = h.start(no_links());
  ASSERT_TRUE(h.log().wait_for("account: token: refreshed"));
  // With the store's mutex held here, the save inside sign_out blocks, which is why sign_out needs
  // a thread of its own.
  std::unique_lock held(h.store().mutex);
  std::thread sign_out([&] { service.sign_out(); });
  while (service.snapshot().status != "signedOut") std::this_thread::yield();
  // The view already shows the sign-out although the write cannot finish: the state changes first
  // and the save follows.
  EXPECT_EQ(service.snapshot().error, std::nullopt);
  // Being accepted is enough here; the links backend answers the request itself with
  // notConfigured.
  EXPECT_TRUE(service.start_link().has_value());  // the state mutex is free
  EXPECT_FALSE(h.log().has("account: signed out"));                  // still writing
  // Must come before the join, or sign_out would wait for the mutex and this thread for sign_out.
  held.unlock();
  sign_out.join();
  EXPECT_TRUE(h.log().has("account: signed out"));
  EXPECT_EQ(h.stored_text(), R"({"account":null})");
}

TEST(AccountPassword, SignsInStoresTheSessionAndKeepsSecretsOutOfTheLog) {
  ServiceHarness h;
  std::string sent_email;
  // The first answer waits until the test has seen "signingIn".
  std::promise<void> seen;
  // Both sign-in calls wait on the same shared future; once the promise is set, the second call
  // passes straight through.
  std::shared_future<void> seen_signing_in = seen.get_future().share();
  h.auth().sign_in = [&, seen_signing_in](std::string_view email,
                                          std::string_view password) -> std::expected<StoredSession, AuthError> {
    seen_signing_in.wait();
    // Written on a worker and read only after join_workers, so it needs no lock.
    sent_email = email;
    if (password != "hunter2-password") return std::unexpected(AuthError::wrongPassword);
    return sample_session(std::string(email));
  };
  auto& service = h.start(no_links());
  // Success here means only that the attempt has begun; the refusal arrives later through the
  // snapshot. The address is trimmed and lower-cased before it is shown or sent.
  ASSERT_TRUE(service.sign_in_with_password("  Ann@Example.COM ", "bad-password").has_value());
  EXPECT_EQ(service.snapshot().status, "signingIn");
  EXPECT_EQ(service.snapshot().email, "ann@example.com");
  seen.set_value();
  h.join_workers();
  EXPECT_EQ(sent_email, "ann@example.com");
  EXPECT_EQ(service.snapshot().status, "signedOut");
  EXPECT_EQ(service.snapshot().error, "wrongPassword");
  EXPECT_TRUE(h.log().has("account: the password sign-in was refused (wrongPassword)"));

  ASSERT_TRUE(service.sign_in_with_password("ann@example.com", "hunter2-password").has_value());
  h.join_workers();
  EXPECT_EQ(service.snapshot().status, "signedIn");
  EXPECT_EQ(service.snapshot().error, std::nullopt);
  EXPECT_EQ(h.stored_text(), encode_stored(sample_session()));
  EXPECT_TRUE(h.log().has("account: signed in"));
  ASSERT_TRUE(h.log().wait_for("account: token: refreshed"));
  // One worker per attempt, the refused one included; the refresh thread is not among them.
  EXPECT_EQ(h.worker_names(), (std::vector<std::string>{"account-password", "account-password"}));
  for (const auto& line : h.log().lines()) {
    EXPECT_THAT(line, Not(HasSubstr("password-"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("refresh-secret"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("id-token"))) << line;
  }
}

TEST(AccountCommands, RefuseAtOnceWithTheirWords) {
  ServiceHarness h;
  auto& service = h.start(no_links());
  EXPECT_EQ(service.sign_in_with_password("ann@example", "pw"), std::unexpected(AuthError::invalidEmail));
  EXPECT_EQ(service.snapshot().error, "invalidEmail");
  EXPECT_EQ(service.sign_in_with_password("ann@example.com", ""), std::unexpected(AuthError::wrongPassword));
  EXPECT_EQ(service.snapshot().status, "signedOut");
  // Five digits fail the check of the code's form. "123 456" passes it in spite of the space and
  // fails only because nobody is signed in, so the form is judged first.
  EXPECT_EQ(service.approve_code("12345"), std::unexpected(LinkError::wrongCode));
  EXPECT_EQ(service.snapshot().error, "wrongCode");
  EXPECT_EQ(service.approve_code("123 456"), std::unexpected(LinkError::unauthenticated));
  EXPECT_EQ(service.sign_out_others(), std::unexpected(LinkError::unauthenticated));
  EXPECT_EQ(service.confirm_link(), std::unexpected(AuthError::unknown));
  // Six refusals give only three views: one that sets no error, such as a well-formed code while
  // signed out, just answers its caller.
  EXPECT_EQ(h.view_count(), 3u);  // each refusal that sets an error publishes it
  EXPECT_TRUE(h.worker_names().empty());

  // From here on a command that passes its checks still fails, because its thread cannot start;
  // the status must then not stay at "signingIn".
  h.refuse_workers();
  EXPECT_EQ(service.sign_in_with_password("ann@example.com", "pw"), std::unexpected(AuthError::unknown));
  EXPECT_EQ(service.snapshot().status, "signedOut");
  EXPECT_EQ(service.snapshot().error, "unknown");
  EXPECT_EQ(service.send_sign_in_link("ann@example.com", {}), std::unexpected(AuthError::unknown));
  EXPECT_TRUE(h.log().has("account: the sign-in thread did not start"));
}

// A signed-in command whose worker cannot start ends its notice, and the UI is told.
TEST(AccountCommands, ANoticeWhoseWorkerCannotStartGivesWayToAPublishedError) {
  struct Case {
    const char* name;
    std::function<bool(AccountService&)> command;  // true when it answered success
    // The first two commands answer with LinkError and the reset with AuthError, so their words
    // for a general failure differ.
    std::string_view error;
  };
  const Case cases[] = {
      {"approve", [](AccountService& s) { return s.approve_code("123456").has_value(); }, "error"},
      {"sign out others", [](AccountService& s) { return s.sign_out_others().has_value(); }, "error"},
      {"reset", [](AccountService& s) { return s.send_password_reset("ann@example.com").has_value(); }, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHarness h;
    h.store_session(sample_session());
    auto& service = h.start(no_links());
    ASSERT_TRUE(h.log().wait_for("account: token: refreshed"));
    while (h.clock().waits() < 1) std::this_thread::yield();  // the refresh has published and sleeps
    // Counted once the refresh thread sleeps, so that its own publish is not mistaken for one of
    // the command's.
    const std::size_t before = h.view_count();
    h.refuse_workers();
    EXPECT_FALSE(c.command(service));
    const auto views = h.views();
    // At least two new views: one with the notice, then one with the error that takes its place.
    ASSERT_GT(views.size(), before + 1);
    EXPECT_EQ(views.back().error, c.error);
    EXPECT_EQ(views.back().notice, std::nullopt);
    EXPECT_EQ(service.snapshot().status, "signedIn");
  }
}

TEST(AccountCommands, NotConfiguredBackendLeavesTheStateAlone) {
  ServiceHarness h;
  auto backends = not_configured_backends();
  // Both halves are passed here; with the links alone, the harness's auth backend would let these
  // commands begin.
  auto& service = h.start(backends.links, backends.auth);
  EXPECT_EQ(service.send_sign_in_link("ann@example.com", {}), std::unexpected(AuthError::notConfigured));
  EXPECT_EQ(service.sign_in_with_password("ann@example.com", "pw"), std::unexpected(AuthError::notConfigured));
  EXPECT_EQ(service.start_link(), std::unexpected(AuthError::notConfigured));
  EXPECT_EQ(service.send_password_reset("ann@example.com"), std::unexpected(AuthError::notConfigured));
  EXPECT_EQ(service.confirm_link(), std::unexpected(AuthError::unknown));
  EXPECT_EQ(service.approve_code("123456"), std::unexpected(LinkError::unauthenticated));
  const auto snap = service.snapshot();
  EXPECT_EQ(snap.backend, "notConfigured");
  EXPECT_EQ(snap.status, "signedOut");
  EXPECT_EQ(snap.error, std::nullopt);
  // Unlike an invalid address or a malformed code, these refusals publish nothing and leave the
  // error empty.
  EXPECT_EQ(h.view_count(), 0u);
}

TEST(AccountGenerations, AResultOfAnOlderOperationIsDropped) {
  ServiceHarness h;
  // called shows that the worker is inside the backend; release holds its answer back until the
  // sign-out is done.
  std::latch called(1), release(1);
  h.auth().sign_in = [&](std::string_view email, std::string_view) -> std::expected<StoredSession, AuthError> {
    called.count_down();
    release.wait();
    return sample_session(std::string(email));
  };
  auto& service = h.start(no_links());
  ASSERT_TRUE(service.sign_in_with_password("ann@example.com", "pw").has_value());
  called.wait();
  service.sign_out();
  // Taken after sign_out has returned, so a rise could come only from the late result.
  const auto views = h.view_count();
  release.count_down();
  h.join_workers();
  EXPECT_EQ(service.snapshot().status, "signedOut");
  EXPECT_EQ(h.view_count(), views);  // no event for the dropped result
  EXPECT_EQ(h.stored_text(), R"({"account":null})");
  EXPECT_FALSE(h.log().has("account: signed in"));
}

TEST(AccountGenerations, ARefreshAnsweredAfterSignOutIsIgnored) {
  ServiceHarness h;
  // A latch must not be counted below zero. One count is enough because the loop, once signed out,
  // does not call the backend again.
  std::latch called(1), release(1);
  h.auth().refresh_answer = [&]() -> std::expected<std::string, AuthError> {
    called.count_down();
    release.wait();
    // The answer that would show most if it were taken: it would set an error, log a line and
    // publish a view.
    return std::unexpected(AuthError::sessionEnded);
  };
  h.store_session(sample_session());
  auto& service = h.start(no_links());
  called.wait();
  service.sign_out();
  const auto views = h.view_count();
  release.count_down();
  // Once the loop is seen waiting again it has dealt with the late answer, so the checks below are
  // not too early.
  const auto waits = h.clock().waits();
  while (h.clock().waits() < waits + 3) std::this_thread::yield();
  EXPECT_EQ(h.view_count(), views);
  EXPECT_FALSE(h.log().has("account: the session ended: signed out"));
  EXPECT_EQ(service.snapshot().error, std::nullopt);
}

TEST(AccountPublish, PassesNeverInterleave) {
  ServiceHarness h;
  // Nobody is signed in, so the refresh loop adds no passes of its own to the count.
  auto& service = h.start(no_links());
  std::mutex m;
  std::vector<char> order;
  auto note = [&](char c) {
    // The lock only protects the vector. It is free between 'a' and 'b', so the order found at the
    // end has to come from publish itself.
    std::lock_guard lock(m);
    order.push_back(c);
  };
  service.subscribe([&] {
    note('a');
    // Gives the other thread a chance to cut in while this pass is half done.
    std::this_thread::yield();
    note('b');
  });
  service.subscribe([&] { note('c'); });
  constexpr int PASSES = 200;
  std::thread other([&] {
    for (int i = 0; i < PASSES; ++i) service.shared()->publish();
  });
  for (int i = 0; i < PASSES; ++i) service.shared()->publish();
  other.join();
  // Two threads with 200 passes and three notes each make 1200. Subscribers run in the order they
  // subscribed, so each group of three must read "abc".
  ASSERT_EQ(order.size(), 3u * 2 * PASSES);
  for (std::size_t i = 0; i < order.size(); i += 3) {
    ASSERT_EQ(std::string(order.begin() + i, order.begin() + i + 3), "abc") << i;
  }
}

TEST(AccountRefresh, BackOffTable) {
  // Four failures still double freely (480 s), five reach the cap. The largest count would
  // overflow the shift if the doublings were not limited.
  const std::pair<std::uint32_t, int> cases[] = {{0, 30}, {1, 60}, {4, 480}, {5, 900}, {10, 900}, {4294967295u, 900}};
  for (auto [failures, seconds] : cases) EXPECT_EQ(refresh_back_off(failures), std::chrono::seconds(seconds)) << failures;
}

}  // namespace
}  // namespace lumaro::account

namespace lumaro::account {
namespace {

TEST(AccountReset, NoticeFollowsTheRequestUnlessReplaced) {
  ServiceHarness h;
  std::atomic<bool> online{true};
  std::vector<std::string> sent;
  // The first request waits until the test has seen "sendingReset".
  std::promise<void> seen;
  std::shared_future<void> seen_sending = seen.get_future().share();
  // The harness answers a password reset through send_link, which gets the address already
  // normalised.
  h.auth().send_link = [&, seen_sending](std::string_view email) -> std::expected<void, AuthError> {
    seen_sending.wait();
    sent.emplace_back(email);
    if (!online) return std::unexpected(AuthError::network);
    return {};
  };
  auto& service = h.start(no_links());
  // Refused before the backend is asked, so this address does not turn up in sent below.
  EXPECT_EQ(service.send_password_reset("ann@"), std::unexpected(AuthError::invalidEmail));
  EXPECT_EQ(service.snapshot().error, "invalidEmail");

  ASSERT_TRUE(service.send_password_reset(" Ann@Example.com ").has_value());
  EXPECT_EQ(service.snapshot().notice, notice::sendingReset);
  EXPECT_EQ(service.snapshot().error, std::nullopt);
  seen.set_value();
  h.join_workers();
  EXPECT_EQ(service.snapshot().notice, notice::resetSent);
  EXPECT_EQ(sent, std::vector<std::string>{"ann@example.com"});

  online = false;
  ASSERT_TRUE(service.send_password_reset("ann@example.com").has_value());
  h.join_workers();
  EXPECT_EQ(service.snapshot().notice, std::nullopt);
  EXPECT_EQ(service.snapshot().error, "network");
  // One line for the request that succeeded and one for the request that failed: the log entry
  // does not depend on the answer. The invalid address adds none.
  EXPECT_EQ(h.log().count("account: a password reset was asked for"), 2u);
  EXPECT_EQ(service.snapshot().status, "signedOut");
}

TEST(AccountReset, AReplacedNoticeLeavesTheStateAlone) {
  ServiceHarness h;
  // The reset has to be inside the backend before the approval starts, and must stay there until
  // the approval has set its notice.
  std::latch called(1), release(1);
  h.auth().send_link = [&](std::string_view) -> std::expected<void, AuthError> {
    called.count_down();
    release.wait();
    return {};
  };
  h.store_session(sample_session());
  // Leaves the session signed in, which approve_code needs, while making the approval's own
  // refresh fail.
  h.auth().refresh_answer = [] { return std::expected<std::string, AuthError>(std::unexpect, AuthError::notConfigured); };
  auto& service = h.start(not_configured_backends().links);
  ASSERT_TRUE(service.send_password_reset("ann@example.com").has_value());
  called.wait();
  // Its notice takes the place of the reset's, so the reset finds on return that it no longer owns
  // the notice.
  ASSERT_TRUE(service.approve_code("123-456").has_value());  // notice "approving"
  release.count_down();
  h.join_workers();
  // The approval's refresh failed (not configured): "error"; the reset's answer changed nothing.
  EXPECT_EQ(service.snapshot().error, "error");
  EXPECT_EQ(service.snapshot().notice, std::nullopt);
  // A reset whose notice was replaced skips its log line as well as its result.
  EXPECT_FALSE(h.log().has("account: a password reset was asked for"));
  EXPECT_TRUE(h.log().has("account: the approval failed (error)"));
}

}  // namespace
}  // namespace lumaro::account
