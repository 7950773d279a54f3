// The account service's shared record: where the sign-in stands (AccountStatus with its data),
// the error and notice words for the UI, the generation that tells a worker whether its result
// still matters, and the refresh schedule; and AccountShared, its one owner, which every thread
// of the service holds by shared ownership.
//
// Locks: the state mutex guards the state and goes with the condition variable that wake()
// notifies. AccountShared takes it only inside with_state, wait_while and its own short reads:
// never across a backend call, an observer, the store or the store's file lock. The store lock
// serialises the writes of account.bin, each of which writes the state's session of that moment
// (persist), so the file follows the last change whatever order the writers finish in. Observer
// passes run one at a time under the publish lock, without the state mutex. Lock order: publish
// lock, then state mutex (an observer's snapshot); store lock, then state mutex; publish lock,
// then the observers' mutex; the observers' mutex is never held with the state mutex. publish is
// never called with the state mutex held.
//
// The generation rule: an operation that changes what the user signs in with raises
// `generation` (begin_operation) and hands the new value to its worker; the worker changes the
// state only while the value is still current, and drops its result silently otherwise.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumaro/account/account_error.h"
#include "lumaro/account/account_store.h"
#include "lumaro/account/auth_backend.h"
#include "lumaro/account/clock.h"
#include "lumaro/account/link_backend.h"
#include "lumaro/account/stored_session.h"
#include "lumaro/base/mutex.h"

namespace lumaro::account {

// The statuses, in declaration order, with their data.
namespace status {
struct SignedOut {};
struct Sending {
  std::string email;  // where the link is being sent
};
struct LinkSent {
  std::string email;
};
struct SigningIn {
  std::optional<std::string> email;  // the typed one, or the approving account's
};
struct LinkStarting {};
struct LinkShown {
  LinkStart link;
};
struct LinkApproved {
  LinkId id;
  std::optional<std::string> email;  // the approving account's, when the service gave one
};
struct SignedIn {
  StoredSession session;
};
}  // namespace status

using AccountStatus = std::variant<status::SignedOut, status::Sending, status::LinkSent, status::SigningIn,
                                   status::LinkStarting, status::LinkShown, status::LinkApproved, status::SignedIn>;

// "signedOut", "sending", "linkSent", "signingIn", "linkStarting", "linkShown", "linkApproved",
// "signedIn".
std::string_view status_word(const AccountStatus& status);

// The error word beside the AuthError and LinkError words: the e-mail link was not opened in time.
inline constexpr std::string_view LINK_TIMED_OUT = "linkTimedOut";

// Notice words.
namespace notice {
inline constexpr std::string_view approving = "approving";
inline constexpr std::string_view deviceApproved = "deviceApproved";
inline constexpr std::string_view computerApproved = "computerApproved";
inline constexpr std::string_view sendingReset = "sendingReset";
inline constexpr std::string_view resetSent = "resetSent";
inline constexpr std::string_view signingOutOthers = "signingOutOthers";
inline constexpr std::string_view othersSignedOut = "othersSignedOut";
}  // namespace notice

struct AccountState {
  AccountStatus status;
  std::optional<Instant> next_refresh;  // when the refresh thread refreshes next
  std::optional<std::string_view> error;   // one of the fixed words, never a service text
  std::optional<std::string_view> notice;  // one of the notice words
  std::uint64_t generation = 0;
  std::uint32_t refresh_failures = 0;  // saturates
  bool refresh_now = false;
  bool stopping = false;
};

using HostKey = std::array<std::uint8_t, 32>;
// Starts `body` on a thread of its own named `name` that nobody joins; false when it cannot.
using WorkerStarter = std::function<bool(std::string name, std::function<void()> body)>;

// Fixed at the service's start.
struct AccountSetup {
  HostKey host_key{};
  std::shared_ptr<const AuthBackend> auth;
  std::shared_ptr<const LinkBackend> links;
  std::shared_ptr<AccountStore> store;
  std::function<void(std::string_view line)> log;
  Duration link_wait = std::chrono::seconds(1800);
  Duration poll_interval = std::chrono::seconds(3);
  std::shared_ptr<Clock> clock;  // none: system_clock()
  WorkerStarter start_worker;    // none: detached named threads
};

// Detached threads of the platform's default stack size, named.
WorkerStarter detached_workers();

struct SnapshotLink {
  std::string code;
  std::string qr;  // kLinkPagePrefix, request id, ".", secret
  std::uint64_t expires_at_ms = 0;
  bool operator==(const SnapshotLink&) const = default;
};

// A copy of the state for the UI.
struct AccountSnapshot {
  std::string_view backend;
  std::string_view status;
  std::optional<std::string> email;
  std::optional<std::string_view> error;
  std::optional<std::string_view> notice;
  std::optional<SnapshotLink> link;  // only in linkShown
};

class AccountShared {
 public:
  AccountShared(AccountSetup setup, AccountState initial);

  const AccountSetup& setup() const { return setup_; }
  Clock& clock() const { return *clock_; }

  // Runs `change` on the state under the state mutex and gives what it returns. `change` only
  // reads and changes the state: it never blocks, calls a backend, an observer or the store.
  template <class F>
  decltype(auto) with_state(F&& change) EXCLUDES(mutex_) {
    base::MutexLock guard(mutex_);
    return std::forward<F>(change)(state_);
  }
  // Waits until `keep_waiting(state)` is false or `deadline` has come (woken by wake() and by
  // the clock); the predicate runs under the state mutex.
  template <class P>
  void wait_while(Instant deadline, P keep_waiting) EXCLUDES(mutex_) {
    base::MutexLock guard(mutex_);
    while (keep_waiting(std::as_const(state_)) && clock_->now() < deadline) clock_->wait_until(guard, wake_, deadline);
  }
  void wake() { wake_.notify_all(); }

  // With the state as `state`: raises the generation, clears error and notice, and gives the
  // LinkId of a shown or approved link, which the caller cancels once out of with_state.
  static std::optional<LinkId> begin_operation(AccountState& state);
  // While `generation` is current: signedOut with `word` as the error, then publish.
  void fail_if_current(std::uint64_t generation, std::string_view word);
  // While current: signedIn with the session (stored), refresh at once, log, wake, publish.
  // Otherwise the session is dropped.
  void finish_sign_in(std::uint64_t generation, StoredSession session);
  bool is_stale(std::uint64_t generation);
  // Calls every observer once, one pass at a time. Never with the state mutex held.
  void publish();
  void subscribe(std::function<void()> observer);
  // "account: " + text to the setup's log.
  void log(std::string_view text) const;
  // Writes the state's session of this moment (none unless signed in) to the store, one write at
  // a time; a failure is logged. The state mutex is held only to copy the session.
  void persist() EXCLUDES(mutex_);
  AccountSnapshot snapshot() EXCLUDES(mutex_);
  // stopping, generation + 1, wake everyone. The owner joins the refresh thread.
  void stop();
  // Starts a worker; false when it cannot be started.
  bool start_worker(std::string name, std::function<void()> body) const {
    return setup_.start_worker(std::move(name), std::move(body));
  }

 private:
  AccountSetup setup_;
  Clock* clock_;
  base::Mutex store_mutex_ ACQUIRED_BEFORE(mutex_);
  base::Mutex mutex_;
  std::condition_variable wake_;
  AccountState state_ GUARDED_BY(mutex_);
  base::Mutex observers_mutex_;
  std::vector<std::shared_ptr<std::function<void()>>> observers_ GUARDED_BY(observers_mutex_);
  base::Mutex publish_lock_ ACQUIRED_BEFORE(observers_mutex_, mutex_);
};

}  // namespace lumaro::account
