/*
 * Keeps the account state that worker threads and their callers share. begin_operation raises a
 * generation number; a result later handed to finish_sign_in or fail_if_current with an older
 * number is dropped. State is read and changed inside with_state, while saving, waking and
 * notifying observers happen after it returns. Observers receive no arguments, so they can call
 * snapshot for the new values.
 */
#include "lumaro/account/account_state.h"

#include <fmt/format.h>

#include "lumaro/base/mutex.h"
#include "lumaro/base/overloaded.h"
#include "lumaro/base/thread.h"

namespace lumaro::account {

std::string_view status_word(const AccountStatus& status) {
  // Indexed by the variant's active alternative, so the order must match AccountStatus. The
  // assertion catches a differing count, not two swapped words.
  static constexpr std::string_view WORDS[] = {"signedOut",    "sending",   "linkSent",     "signingIn",
                                               "linkStarting", "linkShown", "linkApproved", "signedIn"};
  static_assert(std::size(WORDS) == std::variant_size_v<AccountStatus>);
  return WORDS[status.index()];
}

WorkerStarter detached_workers() {
  // The thread is detached and never joined, so the body must keep alive whatever it uses. False
  // means no thread was started.
  return [](std::string name, std::function<void()> body) {
    auto thread = base::start_thread(std::move(name), std::move(body));
    if (!thread) return false;
    thread->detach();
    return true;
  };
}

// The clock is picked from setup_, since the parameter has been moved from; setup_ must therefore
// be declared before clock_.
AccountShared::AccountShared(AccountSetup setup, AccountState initial)
    : setup_(std::move(setup)), clock_(setup_.clock ? setup_.clock.get() : &system_clock()), state_(std::move(initial)) {
  if (!setup_.start_worker) setup_.start_worker = detached_workers();
}

// Leaves the status for the caller to replace, and returns the id of a link in progress, which
// would be lost with the old status. If a worker holds generation 4, this makes it 5 and that
// worker's result no longer counts.
std::optional<LinkId> AccountShared::begin_operation(AccountState& state) {
  ++state.generation;
  state.error.reset();
  state.notice.reset();
  if (const auto* shown = std::get_if<status::LinkShown>(&state.status)) return shown->link.id;
  if (const auto* approved = std::get_if<status::LinkApproved>(&state.status)) return approved->id;
  return std::nullopt;
}

void AccountShared::fail_if_current(std::uint64_t generation, std::string_view word) {
  const bool current = with_state([&](AccountState& state) {
    if (state.generation != generation) return false;
    state.status = status::SignedOut{};
    state.error = word;
    state.notice.reset();
    return true;
  });
  if (current) publish();
}

void AccountShared::finish_sign_in(std::uint64_t generation, StoredSession session) {
  const bool current = with_state([&](AccountState& state) {
    if (state.generation != generation) return false;
    state.status = status::SignedIn{std::move(session)};
    state.error.reset();
    state.notice.reset();
    state.refresh_failures = 0;
    state.refresh_now = true;
    return true;
  });
  if (!current) return;
  // persist and observers enter with_state themselves, so they run after the lambda above has
  // ended.
  persist();
  log("signed in");
  wake();
  publish();
}

bool AccountShared::is_stale(std::uint64_t generation) {
  return with_state([&](const AccountState& state) { return state.generation != generation || state.stopping; });
}

void AccountShared::publish() {
  // Held throughout, so rounds of notification never overlap. The list is copied under its own
  // lock, which lets an observer call subscribe while it runs.
  base::MutexLock pass(publish_lock_);
  std::vector<std::shared_ptr<std::function<void()>>> observers;
  {
    base::MutexLock list(observers_mutex_);
    observers = observers_;
  }
  for (const auto& observer : observers) (*observer)();
}

void AccountShared::subscribe(std::function<void()> observer) {
  base::MutexLock list(observers_mutex_);
  observers_.push_back(std::make_shared<std::function<void()>>(std::move(observer)));
}

void AccountShared::log(std::string_view text) const {
  if (setup_.log) setup_.log(fmt::format("account: {}", text));
}

void AccountShared::persist() {
  // Taken before the state is read: otherwise a slower thread could overwrite a newer document
  // with an older one. Any status but SignedIn stores no session.
  base::MutexLock writing(store_mutex_);
  const std::string document = encode_stored(with_state([](const AccountState& state) -> std::optional<StoredSession> {
    if (const auto* signed_in = std::get_if<status::SignedIn>(&state.status)) return signed_in->session.clone();
    return std::nullopt;
  }));
  auto saved = setup_.store->save(base::as_bytes(document));
  if (!saved) log(fmt::format("the account could not be stored: {}", saved.error().text()));
}

AccountSnapshot AccountShared::snapshot() {
  AccountSnapshot snap;
  snap.backend = word(setup_.auth->kind());
  with_state([&](const AccountState& state) {
    snap.status = status_word(state.status);
    snap.error = state.error;
    snap.notice = state.notice;
    std::visit(base::Overloaded{
                   [&](const status::Sending& s) { snap.email = s.email; },
                   [&](const status::LinkSent& s) { snap.email = s.email; },
                   [&](const status::SigningIn& s) { snap.email = s.email; },
                   [&](const status::LinkApproved& s) { snap.email = s.email; },
                   [&](const status::SignedIn& s) { snap.email = s.session.email; },
                   [&](const status::LinkShown& s) {
                     snap.link = SnapshotLink{s.link.code, std::string(kLinkPagePrefix) + s.link.id.text(),
                                              s.link.expires_at_ms};
                   },
                   [](const auto&) {},
               },
               state.status);
  });
  return snap;
}

void AccountShared::stop() {
  with_state([](AccountState& state) {
    state.stopping = true;
    // Makes results still under way stale, so finish_sign_in cannot sign in after a stop.
    ++state.generation;
  });
  wake();
}

}  // namespace lumaro::account
