#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "lumaro/account/account_service.h"

namespace lumaro::account {
namespace {

constexpr Duration REFRESH_INTERVAL = std::chrono::seconds(900);
constexpr Duration IDLE_SLEEP = std::chrono::seconds(3600);
constexpr Duration SHORTEST_SLEEP = std::chrono::milliseconds(1);

std::string schedule_text(const std::optional<Duration>& delay) {
  if (!delay) return "at the next trigger";
  return fmt::format("in {} s", std::chrono::duration_cast<std::chrono::seconds>(*delay).count());
}

}  // namespace

Duration refresh_back_off(std::uint32_t failures) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures, 10);
  return std::min<Duration>(std::chrono::seconds(30LL << doublings), REFRESH_INTERVAL);
}

void run_refresh_loop(AccountShared& shared) {
  Clock& clock = shared.clock();
  AccountState& state = shared.state;
  auto guard = shared.lock();
  while (!state.stopping) {
    std::optional<StoredSession> session;
    if (const auto* signed_in = std::get_if<status::SignedIn>(&state.status)) session = signed_in->session.clone();
    const Instant now = clock.now();
    const bool due = state.refresh_now || (state.next_refresh && now >= *state.next_refresh);
    if (!session || !due) {
      session.reset();
      const Instant deadline =
          state.next_refresh ? std::max(*state.next_refresh, now + SHORTEST_SLEEP) : saturating_add(now, IDLE_SLEEP);
      shared.wait_until(guard, deadline);
      continue;
    }

    state.refresh_now = false;
    const std::uint64_t generation = state.generation;
    guard.unlock();
    auto token = shared.setup().auth->refresh(*session);
    session.reset();
    guard.lock();
    if (state.generation != generation || state.stopping) continue;

    std::string outcome;
    std::optional<Duration> delay;
    if (token) {
      state.refresh_failures = 0;
      delay = REFRESH_INTERVAL;
      outcome = "refreshed";
    } else if (token.error() == AuthError::sessionEnded) {
      state.status = status::SignedOut{};
      state.error = word(AuthError::sessionEnded);
      state.next_refresh.reset();
      ++state.generation;
      shared.save_session(std::nullopt);
      guard.unlock();
      shared.log("the session ended: signed out");
      shared.publish();
      guard.lock();
      continue;
    } else if (token.error() == AuthError::notConfigured) {
      state.refresh_failures = 0;
      outcome = fmt::format("failed ({})", word(AuthError::notConfigured));
    } else {
      delay = refresh_back_off(state.refresh_failures);
      if (state.refresh_failures != std::numeric_limits<std::uint32_t>::max()) ++state.refresh_failures;
      outcome = fmt::format("failed ({})", token.error() == AuthError::network ? "network" : "error");
    }
    state.next_refresh = delay ? std::optional(saturating_add(clock.now(), *delay)) : std::nullopt;
    guard.unlock();
    shared.log(fmt::format("token: {}, next {}", outcome, schedule_text(delay)));
    shared.publish();
    guard.lock();
  }
}

}  // namespace lumaro::account
