/*
 * Carries out the account's commands as short state changes followed by blocking backend calls on
 * worker threads. A command that needs the network checks and updates the shared state inside
 * with_state, publishes it and hands the slow part to a worker. Sign-in and session workers carry
 * the generation read at the opening, and their result is dropped when another operation has begun
 * meanwhile; the password reset goes by its notice instead. Success returned from such a command
 * means only that its worker started: the outcome arrives through the published state.
 */
#include "lumaro/account/account_service.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "lumaro/account/account_text.h"
#include "lumaro/base/overloaded.h"
#include "lumaro/base/panic.h"
#include "lumaro/base/thread.h"

namespace lumaro::account {
namespace {

using Shared = std::shared_ptr<AccountShared>;

// The ID token of a refresh made for a device-link call, its failure as a LinkError.
std::expected<std::string, LinkError> id_token_for_link(const AccountSetup& setup, const StoredSession& session) {
  // Asks for a fresh token at each call. An ended session becomes unauthenticated, the same answer
  // that open_signed_in gives when nobody is signed in.
  auto token = setup.auth->refresh(session);
  if (token) return std::move(*token);
  switch (token.error()) {
    case AuthError::network: return std::unexpected(LinkError::network);
    case AuthError::sessionEnded: return std::unexpected(LinkError::unauthenticated);
    default: return std::unexpected(LinkError::error);
  }
}

// SigningIn is not among these: once a password or a confirmed approval is being exchanged,
// cancel_link does nothing, while sign_out still ends the operation.
bool is_pending_link(const AccountStatus& s) {
  return std::holds_alternative<status::Sending>(s) || std::holds_alternative<status::LinkSent>(s) ||
         std::holds_alternative<status::LinkStarting>(s) || std::holds_alternative<status::LinkShown>(s) ||
         std::holds_alternative<status::LinkApproved>(s);
}

// Cancels an abandoned link at the service from "account-link-cancel"; failures are only logged.
void cancel_remote_link(const Shared& shared, std::optional<LinkId> id) {
  // Callers pass on what begin_operation returned without looking, so an empty id is a normal
  // case. The request gets its own worker because commands call this and would otherwise block on
  // it; if that worker does not start, the link is left to its own expiry.
  if (!id) return;
  (void)shared->start_worker("account-link-cancel", [shared, id = std::move(*id)] {
    auto cancelled = shared->setup().links->cancel_link(id);
    if (!cancelled) shared->log(fmt::format("the shown code was not cancelled ({})", word(cancelled.error())));
  });
}

// The shared opening of the sign-in commands: gives the operation's generation, or the word it
// answers. `check` runs under the guard and names a failed input check.
template <class Check>
std::expected<std::uint64_t, AuthError> open_sign_in(const Shared& shared, Check check, AccountStatus next) {
  // Answered before the state is touched, so the status, the error and a running operation stay as
  // they are.
  if (shared->setup().auth->kind() == BackendKind::notConfigured) return std::unexpected(AuthError::notConfigured);
  std::optional<LinkId> abandoned;
  std::optional<AuthError> refused;
  const auto generation = shared->with_state([&](AccountState& state) -> std::expected<std::uint64_t, AuthError> {
    // Refused without any change. `refused` stays empty here, which is how the code below tells
    // this case from a failed check.
    if (std::holds_alternative<status::SignedIn>(state.status)) return std::unexpected(AuthError::unknown);
    // A failed check records its error but comes before begin_operation, so a sign-in already in
    // progress goes on after a mistyped address.
    if ((refused = check())) {
      state.error = word(*refused);
      return std::unexpected(*refused);
    }
    // begin_operation must see the state before its status is replaced, since the link to abandon
    // comes out of that state. The generation is read afterwards and so belongs to the new
    // operation.
    abandoned = AccountShared::begin_operation(state);
    state.status = std::move(next);
    return state.generation;
  });
  // After a failed check the new error still has to be published; `abandoned` is empty then, so no
  // cancel is sent.
  if (!generation && !refused) return generation;
  cancel_remote_link(shared, std::move(abandoned));
  shared->publish();
  return generation;
}

// Starts the worker of a sign-in command; when it cannot start, the sign-in ends as "unknown".
std::expected<void, AuthError> start_sign_in_worker(const Shared& shared, std::uint64_t generation, std::string name,
                                                    std::function<void()> body) {
  if (shared->start_worker(std::move(name), std::move(body))) return {};
  // The status already shows the new operation. Without this it would stay at Sending or
  // LinkStarting with no worker to move it on.
  shared->fail_if_current(generation, word(AuthError::unknown));
  return std::unexpected(AuthError::unknown);
}

// The opening of the signed-in commands: a copy of the session and the generation, with the
// error cleared and `busy` as the notice; "unauthenticated" when not signed in.
std::expected<std::pair<StoredSession, std::uint64_t>, LinkError> open_signed_in(const Shared& shared,
                                                                                std::string_view busy) {
  auto opened = shared->with_state(
      [&](AccountState& state) -> std::expected<std::pair<StoredSession, std::uint64_t>, LinkError> {
        auto* signed_in = std::get_if<status::SignedIn>(&state.status);
        if (!signed_in) return std::unexpected(LinkError::unauthenticated);
        state.error.reset();
        state.notice = busy;
        // No operation is begun here, so commands on one session share its generation, and a
        // sign-out in the meantime makes their results stale.
        return std::pair{signed_in->session.clone(), state.generation};
      });
  if (opened) shared->publish();
  return opened;
}

// Starts the worker of a command that shows a notice; when it cannot start, the notice gives
// way to `failed` as the error, published.
bool start_notice_worker(const Shared& shared, std::string name, std::function<void()> body, std::string_view failed) {
  if (shared->start_worker(std::move(name), std::move(body))) return true;
  // The busy notice is already published and would stay up with no worker to replace it.
  shared->with_state([&](AccountState& state) {
    state.error = failed;
    state.notice.reset();
  });
  shared->publish();
  return false;
}

// ---- e-mail link ------------------------------------------------------------------------------

void run_email_link(const Shared& shared, std::string email, CallbackPage page, std::uint64_t generation) {
  // Listening has to come before sending, because the mailed link carries the listener's port and
  // state.
  auto bound = LoopbackListener::bind();
  if (!bound) {
    shared->log(fmt::format("the sign-in callback could not listen: {}", bound.error().text()));
    shared->fail_if_current(generation, word(AuthError::unknown));
    return;
  }
  std::optional<LoopbackListener> listener(std::move(*bound));
  const AuthBackend& auth = *shared->setup().auth;
  if (auto sent = auth.send_sign_in_link(email, listener->state(), listener->port()); !sent) {
    shared->log(fmt::format("the sign-in link was not sent ({})", word(sent.error())));
    shared->fail_if_current(generation, word(sent.error()));
    return;
  }
  Clock& clock = shared->clock();
  // Sending takes a whole request, during which the operation may have been cancelled or replaced.
  // The early return then drops the listener, which closes its socket.
  const bool current = shared->with_state([&](AccountState& state) {
    if (state.generation != generation) return false;
    state.status = status::LinkSent{email};
    return true;
  });
  if (!current) return;
  // The time to open the link counts from here, after the mail was sent, not from the command.
  const Instant deadline = saturating_add(clock.now(), shared->setup().link_wait);
  shared->log(fmt::format("a sign-in link was sent; waiting on port {}", listener->port()));
  shared->publish();

  LoopbackLimits limits;
  // The deadline comes from the service's clock, so the listener must compare against the same
  // one; its default is steady_clock, which an injected clock need not follow.
  limits.now = [&clock] { return clock.now(); };
  // Polling is_stale is what lets a cancel, a sign-out or a newer sign-in end this wait.
  auto code = listener->wait(deadline, [&] { return shared->is_stale(generation); }, page, limits);
  // Closes the port now instead of holding it during the sign-in request below.
  listener.reset();
  if (code) {
    auto session = auth.sign_in_with_email_link(email, *code);
    if (!session) {
      shared->log(fmt::format("the sign-in link was refused ({})", word(session.error())));
      shared->fail_if_current(generation, word(session.error()));
      return;
    }
    shared->finish_sign_in(generation, std::move(*session));
    return;
  }
  switch (code.error().kind) {
    case CallbackWaitError::Kind::timedOut:
      shared->log("the sign-in link was not opened in time");
      shared->fail_if_current(generation, LINK_TIMED_OUT);
      return;
    // No failure is recorded, since the state no longer belongs to this operation.
    case CallbackWaitError::Kind::cancelled: return;
    case CallbackWaitError::Kind::io:
      shared->log(fmt::format("the sign-in callback failed: {}", code.error().text()));
      shared->fail_if_current(generation, word(AuthError::unknown));
      return;
  }
}

// ---- device link shown by this computer -------------------------------------------------------

// After approval: waits up to 40 poll intervals for confirm_link; gives up as "codeExpired".
void wait_for_confirmation(const Shared& shared, const LinkId& id, std::uint64_t generation, Instant deadline) {
  // Turns false when confirm_link moves the status to SigningIn, when another operation begins, or
  // at stop.
  const auto waiting = [generation](const AccountState& state) {
    return state.generation == generation && !state.stopping && std::holds_alternative<status::LinkApproved>(state.status);
  };
  shared->wait_while(deadline, waiting);
  // Looks again to learn why the wait ended. False means that someone else has taken over and the
  // link must not be cancelled here; true means that the time ran out.
  if (!shared->with_state(waiting)) return;
  shared->log("the approval was not answered in time");
  cancel_remote_link(shared, id);
  shared->fail_if_current(generation, word(LinkError::codeExpired));
}

void run_shown_link(const Shared& shared, std::uint64_t generation) {
  const LinkBackend& links = *shared->setup().links;
  auto started = links.start_link(LinkKind::computer);
  if (!started) {
    shared->log(fmt::format("no code to show ({})", word(started.error())));
    shared->fail_if_current(generation, word(started.error()));
    return;
  }
  Clock& clock = shared->clock();
  // The expiry is wall-clock time. It is turned once into the time left and then into a deadline
  // on the monotonic clock, so a later change of the computer's time does not move it. An expiry
  // of 1,700,000,300,000 at a wall clock of 1,700,000,000,000 leaves 300,000 ms, or five minutes.
  const std::int64_t wall = clock.unix_ms();
  const std::uint64_t expires = started->expires_at_ms;
  std::uint64_t remaining = expires;
  // A past expiry gives 0 instead of wrapping around in unsigned arithmetic. The loop below then
  // still polls once before it reports codeExpired.
  if (wall >= 0) remaining = expires > static_cast<std::uint64_t>(wall) ? expires - static_cast<std::uint64_t>(wall) : 0;
  // With a 64-bit nanosecond count this is 9,223,372,036,854 ms. From there up the lifetime is
  // held at the maximum, because converting more milliseconds to nanoseconds would overflow.
  constexpr std::uint64_t MAX_MS = static_cast<std::uint64_t>(Duration::max().count() / 1'000'000);
  const Duration lifetime = remaining >= MAX_MS ? Duration::max()
                                                : Duration(std::chrono::milliseconds(static_cast<std::int64_t>(remaining)));
  const Instant deadline = saturating_add(clock.now(), lifetime);
  // Copied before *started is moved into the status; polling and cancelling need it later.
  const LinkId id = started->id;
  const auto current = [generation](const AccountState& state) {
    return state.generation == generation && !state.stopping;
  };
  const bool shown = shared->with_state([&](AccountState& state) {
    if (!current(state)) return false;
    state.status = status::LinkShown{std::move(*started)};
    return true;
  });
  // The state never held this link, so no later begin_operation could hand it over for cancelling.
  // It has to be cancelled here.
  if (!shown) {
    cancel_remote_link(shared, id);
    return;
  }
  const Duration interval = shared->setup().poll_interval;
  // Capped so that the last poll falls on the deadline: with a 3 s interval and 10 s left, polls
  // come at about 3, 6, 9 and 10 s, request time aside.
  Instant next_poll = std::min(deadline, saturating_add(clock.now(), interval));
  shared->log("a code is shown; waiting for a signed-in device");
  shared->publish();

  for (;;) {
    shared->wait_while(next_poll, current);
    if (!shared->with_state(current)) return;
    auto poll = links.poll_link(id);
    const Instant now = clock.now();
    // Noted now but acted on only after the answer has been read, so an approval brought by the
    // last poll still counts. The next poll is timed from this answer, so slow requests are not
    // followed by a burst.
    const bool ended = now >= deadline;
    next_poll = std::min(deadline, saturating_add(now, interval));
    if (poll) {
      if (auto* approved = std::get_if<LinkApproved>(&*poll)) {
        // The poll ran outside with_state, so a cancel may have come in during the request.
        const bool approved_now = shared->with_state([&](AccountState& state) {
          if (!current(state)) return false;
          state.status = status::LinkApproved{id, std::move(approved->email)};
          return true;
        });
        if (!approved_now) return;
        // From here on this limit replaces the code's own expiry; a 3 s interval gives 120 s to
        // confirm.
        const Instant confirm_by = saturating_add(clock.now(), interval * 40);
        shared->log("a signed-in device approved the code");
        shared->publish();
        wait_for_confirmation(shared, id, generation, confirm_by);
        return;
      }
      if (std::holds_alternative<LinkExpired>(*poll)) {
        shared->log("the shown code ended");
        shared->fail_if_current(generation, word(LinkError::codeExpired));
        return;
      }
    } else if (poll.error() == LinkError::refused || poll.error() == LinkError::notConfigured) {
      // These two answers end the link at once. Other failures, such as network or rateLimited,
      // fall through, and polling goes on until the deadline.
      shared->log(fmt::format("the shown code was refused ({})", word(poll.error())));
      shared->fail_if_current(generation, word(poll.error()));
      return;
    }
    if (ended) {
      shared->log("the shown code ended");
      shared->fail_if_current(generation, word(LinkError::codeExpired));
      return;
    }
  }
}

// Second half of the link sign-in, started by confirm_link: the link is exchanged for a custom
// token and that for a session. Neither step is repeated, so a failure ends the sign-in.
void run_custom_token(const Shared& shared, LinkId id, std::uint64_t generation) {
  auto token = shared->setup().links->take_link(id);
  if (!token) {
    shared->log(fmt::format("the approval was not handed over ({})", word(token.error())));
    shared->fail_if_current(generation, word(token.error()));
    return;
  }
  auto session = shared->setup().auth->sign_in_with_custom_token(*token);
  if (!session) {
    shared->log(fmt::format("the approval did not sign in ({})", word(session.error())));
    // No e-mail link is involved in this flow, so wrongLink is reported as an expired code.
    shared->fail_if_current(generation, session.error() == AuthError::wrongLink ? word(LinkError::codeExpired)
                                                                                 : word(session.error()));
    return;
  }
  shared->finish_sign_in(generation, std::move(*session));
}

// ---- signed-in operations ---------------------------------------------------------------------

void run_approve(const Shared& shared, StoredSession session, ApprovalInput input, std::uint64_t generation) {
  // A failed refresh is carried into `kind`, so approve_link is not called and both kinds of
  // failure take the same branch below.
  auto token = id_token_for_link(shared->setup(), session);
  auto kind = token ? shared->setup().links->approve_link(*token, input)
                    : std::expected<LinkKind, LinkError>(std::unexpect, token.error());
  const bool current = shared->with_state([&](AccountState& state) {
    // After a sign-out the result is dropped even if the other device was approved; neither a
    // notice nor an error appears.
    if (state.generation != generation || state.stopping) return false;
    if (kind) {
      state.notice = *kind == LinkKind::device ? notice::deviceApproved : notice::computerApproved;
    } else {
      state.error = word(kind.error());
      state.notice.reset();
    }
    return true;
  });
  if (!current) return;
  shared->log(kind ? fmt::format("signed a {} in", word(*kind)) : fmt::format("the approval failed ({})", word(kind.error())));
  shared->publish();
}

void run_reset(const Shared& shared, std::string email) {
  auto sent = shared->setup().auth->send_password_reset(email);
  const bool current = shared->with_state([&](AccountState& state) {
    // A reset belongs to no sign-in and has no generation, so its own notice is the mark. If
    // another command has replaced sendingReset, this result is dropped.
    if (state.notice != notice::sendingReset) return false;
    if (sent) {
      state.notice = notice::resetSent;
    } else {
      state.notice.reset();
      state.error = word(sent.error());
    }
    return true;
  });
  if (!current) return;
  shared->log("a password reset was asked for");
  shared->publish();
}

// Ends the other sessions and signs this computer in again with the custom token it gives.
std::expected<StoredSession, LinkError> sign_in_again(const AccountSetup& setup, const StoredSession& session) {
  // The order is fixed: the ID token authorises the sign-out call, whose custom token feeds the
  // new sign-in. A failure in the last step comes after the other sessions were ended, so an error
  // does not mean that nothing happened.
  auto token = id_token_for_link(setup, session);
  if (!token) return std::unexpected(token.error());
  auto custom = setup.links->sign_out_other_devices(*token, setup.host_key);
  if (!custom) return std::unexpected(custom.error());
  auto signed_in = setup.auth->sign_in_with_custom_token(*custom);
  if (signed_in) return std::move(*signed_in);
  return std::unexpected(signed_in.error() == AuthError::network ? LinkError::network : LinkError::error);
}

void run_sign_out_others(const Shared& shared, StoredSession session, std::uint64_t generation) {
  const AccountSetup& setup = shared->setup();
  auto renewed = sign_in_again(setup, session);
  const bool current = shared->with_state([&](AccountState& state) {
    if (state.generation != generation || state.stopping) return false;
    if (renewed) {
      // The new session replaces the old one within the same generation. refresh_now asks for an
      // ID token for it, and wake() below rouses the refresh thread.
      state.status = status::SignedIn{renewed->clone()};
      state.notice = notice::othersSignedOut;
      state.refresh_now = true;
    } else {
      state.notice.reset();
      state.error = word(renewed.error());
    }
    return true;
  });
  if (!current) return;
  // Only success changes the session, so only then is there something new to save.
  if (renewed) shared->persist();
  shared->log(renewed ? std::string("the other devices were signed out")
                      : fmt::format("signing the other devices out failed ({})", word(renewed.error())));
  shared->wake();
  shared->publish();
}

}  // namespace

std::unique_ptr<AccountService> AccountService::start(AccountSetup setup) {
  AccountState initial;
  // An unreadable store, an empty one and a document that decode_stored rejects all start signed
  // out; only the first is logged.
  auto loaded = setup.store->load();
  if (!loaded) {
    // Calls setup.log directly, since the AccountShared that logs elsewhere does not exist yet.
    if (setup.log) setup.log(fmt::format("account: the stored account could not be read ({}): signed out", loaded.error().text()));
  } else if (*loaded) {
    if (auto session = decode_stored((*loaded)->view())) {
      initial.status = status::SignedIn{std::move(*session)};
      // The stored document holds no ID token, so one has to be fetched.
      initial.refresh_now = true;
    }
  }
  auto shared = std::make_shared<AccountShared>(std::move(setup), std::move(initial));
  return std::unique_ptr<AccountService>(new AccountService(std::move(shared)));
}

AccountService::AccountService(std::shared_ptr<AccountShared> shared) : shared_(std::move(shared)) {
  // The thread keeps its own reference to the shared state. Failing to start it is a panic, unlike
  // a worker's failure, which a command reports as an error.
  auto thread = base::start_thread("account-token", [shared = shared_] { run_refresh_loop(*shared); });
  if (!thread) {
    std::fputs("the account's thread starts\n", stderr);
    base::panic("the account's thread starts");
  }
  refresh_ = std::move(*thread);
}

AccountService::~AccountService() {
  // stop() must come before the join, which would otherwise wait for a loop that was not told to
  // end.
  shared_->stop();
  if (refresh_.joinable()) refresh_.join();
}

std::expected<void, AuthError> AccountService::send_sign_in_link(std::string_view typed, CallbackPage page) {
  // The normalised form is used for the check, the status, the mail and the later sign-in, so the
  // service gets the same address both times.
  std::string email = normalise_email(typed);
  auto generation = open_sign_in(
      shared_, [&]() -> std::optional<AuthError> {
        if (!is_valid_email(email)) return AuthError::invalidEmail;
        return std::nullopt;
      },
      status::Sending{email});
  if (!generation) return std::unexpected(generation.error());
  // The command returns before the worker is done, so the worker owns its copies of the address
  // and the page texts.
  auto started = start_sign_in_worker(shared_, *generation, "account-sign-in",
                                      [shared = shared_, email, page = std::move(page), g = *generation]() mutable {
                                        run_email_link(shared, std::move(email), std::move(page), g);
                                      });
  if (!started) shared_->log("the sign-in thread did not start");
  return started;
}

std::expected<void, AuthError> AccountService::sign_in_with_password(std::string_view typed, std::string_view password) {
  std::string email = normalise_email(typed);
  auto generation = open_sign_in(
      shared_, [&]() -> std::optional<AuthError> {
        // A bad address is reported ahead of an empty password, and either is refused without a
        // request.
        if (!is_valid_email(email)) return AuthError::invalidEmail;
        if (password.empty()) return AuthError::wrongPassword;
        return std::nullopt;
      },
      status::SigningIn{email});
  if (!generation) return std::unexpected(generation.error());
  // The password is copied into the worker because the caller's view may end before it runs.
  return start_sign_in_worker(
      shared_, *generation, "account-password",
      [shared = shared_, email, password = std::string(password), g = *generation] {
        auto session = shared->setup().auth->sign_in_with_password(email, password);
        if (!session) {
          shared->log(fmt::format("the password sign-in was refused ({})", word(session.error())));
          shared->fail_if_current(g, word(session.error()));
          return;
        }
        shared->finish_sign_in(g, std::move(*session));
      });
}

std::expected<void, AuthError> AccountService::start_link() {
  // There is no input to check, so only a missing configuration or an existing session can refuse
  // this.
  auto generation = open_sign_in(shared_, [] { return std::optional<AuthError>(); }, status::LinkStarting{});
  if (!generation) return std::unexpected(generation.error());
  return start_sign_in_worker(shared_, *generation, "account-link",
                              [shared = shared_, g = *generation] { run_shown_link(shared, g); });
}

std::expected<void, AuthError> AccountService::confirm_link() {
  LinkId id;
  std::uint64_t generation = 0;
  // Check and change are one step, so a second confirm finds SigningIn and gets `unknown`. The
  // generation is kept because this continues the same operation; leaving LinkApproved makes
  // wait_for_confirmation end without cancelling the link.
  const bool approved_link = shared_->with_state([&](AccountState& state) {
    auto* approved = std::get_if<status::LinkApproved>(&state.status);
    if (!approved) return false;
    id = approved->id;
    state.status = status::SigningIn{approved->email};
    state.error.reset();
    generation = state.generation;
    return true;
  });
  if (!approved_link) return std::unexpected(AuthError::unknown);
  shared_->publish();
  return start_sign_in_worker(shared_, generation, "account-custom-token",
                              [shared = shared_, id = std::move(id), generation] { run_custom_token(shared, id, generation); });
}

void AccountService::cancel_link() {
  std::optional<LinkId> abandoned;
  const bool pending = shared_->with_state([&](AccountState& state) {
    // With nothing pending, nothing is changed, logged or published.
    if (!is_pending_link(state.status)) return false;
    // The worker of the abandoned sign-in finds its generation stale and ends by itself.
    abandoned = AccountShared::begin_operation(state);
    state.status = status::SignedOut{};
    return true;
  });
  if (!pending) return;
  cancel_remote_link(shared_, std::move(abandoned));
  shared_->log("the sign-in was cancelled");
  shared_->publish();
}

std::expected<void, LinkError> AccountService::approve_code(std::string_view text) {
  // The text is read before the session is looked at, so unreadable input answers wrongCode even
  // when signed out.
  auto input = parse_approval_input(text);
  if (!input) {
    shared_->with_state([](AccountState& state) { state.error = word(LinkError::wrongCode); });
    shared_->publish();
    return std::unexpected(LinkError::wrongCode);
  }
  auto opened = open_signed_in(shared_, notice::approving);
  if (!opened) return std::unexpected(opened.error());
  if (start_notice_worker(
          shared_, "account-approve",
          [shared = shared_, session = std::move(opened->first), input = std::move(*input),
           generation = opened->second]() mutable {
            run_approve(shared, std::move(session), std::move(input), generation);
          },
          word(LinkError::error)))
    return {};
  return std::unexpected(LinkError::error);
}

std::expected<void, AuthError> AccountService::send_password_reset(std::string_view typed) {
  if (shared_->setup().auth->kind() == BackendKind::notConfigured) return std::unexpected(AuthError::notConfigured);
  std::string email = normalise_email(typed);
  const bool valid = is_valid_email(email);
  // A reset leaves the status and any running sign-in alone. A bad address sets only the error,
  // and a notice already shown stays.
  shared_->with_state([&](AccountState& state) {
    if (!valid) {
      state.error = word(AuthError::invalidEmail);
      return;
    }
    state.error.reset();
    state.notice = notice::sendingReset;
  });
  shared_->publish();
  if (!valid) return std::unexpected(AuthError::invalidEmail);
  if (start_notice_worker(
          shared_, "account-reset",
          [shared = shared_, email = std::move(email)]() mutable { run_reset(shared, std::move(email)); },
          word(AuthError::unknown)))
    return {};
  return std::unexpected(AuthError::unknown);
}

std::expected<void, LinkError> AccountService::sign_out_others() {
  // Should the user sign out before the worker ends, the generation taken here keeps the renewed
  // session from signing this computer in again.
  auto opened = open_signed_in(shared_, notice::signingOutOthers);
  if (!opened) return std::unexpected(opened.error());
  if (start_notice_worker(
          shared_, "account-sign-out-others",
          [shared = shared_, session = std::move(opened->first), generation = opened->second]() mutable {
            run_sign_out_others(shared, std::move(session), generation);
          },
          word(LinkError::error)))
    return {};
  return std::unexpected(LinkError::error);
}

void AccountService::sign_out() {
  // Works from any status. Beginning an operation makes running workers stale, so a sign-in that
  // completes later cannot bring a session back; the refresh schedule and failure count go with
  // the old session.
  std::optional<LinkId> abandoned = shared_->with_state([](AccountState& state) {
    std::optional<LinkId> shown = AccountShared::begin_operation(state);
    state.status = status::SignedOut{};
    state.next_refresh.reset();
    state.refresh_failures = 0;
    return shown;
  });
  // Saved after the state change, so that the stored document no longer holds the session.
  shared_->persist();
  cancel_remote_link(shared_, std::move(abandoned));
  shared_->log("signed out");
  shared_->publish();
}

}  // namespace lumaro::account
