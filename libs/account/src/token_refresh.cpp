/*
 * Refreshes a signed-in session's token from one long-running loop. Each round decides under the
 * state lock whether to stop, sleep or refresh, calls the backend without the lock, then takes the
 * lock again to record the answer. The generation number copied with the session ties the two
 * locked steps together: if it has moved meanwhile, the answer is dropped. Saving, logging and
 * publishing happen after the second step has let go of the state.
 */
#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "lumaro/account/account_service.h"

namespace lumaro::account {
namespace {

constexpr Duration REFRESH_INTERVAL = std::chrono::seconds(900);
constexpr Duration IDLE_SLEEP = std::chrono::seconds(3600);
// Keeps the wake-up time later than now when a schedule has passed but nobody is signed in;
// otherwise the loop would spin on a past instant.
constexpr Duration SHORTEST_SLEEP = std::chrono::milliseconds(1);

std::string schedule_text(const std::optional<Duration>& delay) {
  if (!delay) return "at the next trigger";
  return fmt::format("in {} s", std::chrono::duration_cast<std::chrono::seconds>(*delay).count());
}

}  // namespace

// Doubles 30 s per failure up to the refresh interval: 4 failures give 480 s, 5 give 960 s and so
// 900 s. Limiting the doublings to 10 keeps the shift in range for huge counts.
Duration refresh_back_off(std::uint32_t failures) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures, 10);
  return std::min<Duration>(std::chrono::seconds(30LL << doublings), REFRESH_INTERVAL);
}

namespace {

// What the refresh thread does next, decided under the state mutex.
struct Sleep {
  Instant until;
  std::optional<Instant> scheduled;  // the schedule it was decided on
};
struct Refresh {
  StoredSession session;
  std::uint64_t generation = 0;
};
struct Stop {};

bool refresh_due(const AccountState& state, Instant now) {
  return state.refresh_now || (state.next_refresh && now >= *state.next_refresh);
}

}  // namespace

void run_refresh_loop(AccountShared& shared) {
  Clock& clock = shared.clock();
  for (;;) {
    auto next = shared.with_state([&](AccountState& state) -> std::variant<Stop, Sleep, Refresh> {
      if (state.stopping) return Stop{};
      const Instant now = clock.now();
      const auto* signed_in = std::get_if<status::SignedIn>(&state.status);
      if (!signed_in || !refresh_due(state, now)) {
        return Sleep{state.next_refresh ? std::max(*state.next_refresh, now + SHORTEST_SLEEP)
                                        : saturating_add(now, IDLE_SLEEP),
                     state.next_refresh};
      }
      // Cleared before the backend call, so a trigger that arrives during the call stays set and
      // causes another round.
      state.refresh_now = false;
      return Refresh{signed_in->session.clone(), state.generation};
    });
    if (std::holds_alternative<Stop>(next)) return;
    if (const auto* sleep = std::get_if<Sleep>(&next)) {
      // Until the time has come, or something changed what is due: a stop, a sign-in, a new
      // schedule.
      shared.wait_while(sleep->until, [&](const AccountState& state) {
        // Comparing with the schedule the decision saw covers the gap between the two lock holds:
        // if it changed in between, the wait ends and the loop decides again.
        return !state.stopping && !state.refresh_now && state.next_refresh == sleep->scheduled;
      });
      continue;
    }
    auto& refresh = std::get<Refresh>(next);
    auto token = shared.setup().auth->refresh(refresh.session);
    const std::uint64_t generation = refresh.generation;

    bool ended = false;
    std::optional<std::string> outcome;
    std::optional<Duration> delay;
    shared.with_state([&](AccountState& state) {
      // Leaves outcome empty and ended false, so a dropped answer is neither logged nor published.
      if (state.generation != generation || state.stopping) return;
      if (token) {
        state.refresh_failures = 0;
        delay = REFRESH_INTERVAL;
        outcome = "refreshed";
      } else if (token.error() == AuthError::sessionEnded) {
        state.status = status::SignedOut{};
        state.error = word(AuthError::sessionEnded);
        state.next_refresh.reset();
        // An answer asked for under the old number no longer matches once this has moved.
        ++state.generation;
        ended = true;
        return;
      } else if (token.error() == AuthError::notConfigured) {
        state.refresh_failures = 0;
        outcome = fmt::format("failed ({})", word(AuthError::notConfigured));
      } else {
        // The count is read before it is raised, so the first failure waits 30 s. It stops at its
        // maximum, since wrapping to 0 would restart the back-off.
        delay = refresh_back_off(state.refresh_failures);
        if (state.refresh_failures != std::numeric_limits<std::uint32_t>::max()) ++state.refresh_failures;
        outcome = fmt::format("failed ({})", token.error() == AuthError::network ? "network" : "error");
      }
      // An empty delay, as after notConfigured, clears the schedule; the next attempt then needs
      // refresh_now or a new schedule.
      state.next_refresh = delay ? std::optional(saturating_add(clock.now(), *delay)) : std::nullopt;
    });
    if (ended) {
      // The save comes before the log line, so whoever waits for that line knows the save has been
      // tried.
      shared.persist();
      shared.log("the session ended: signed out");
      shared.publish();
      continue;
    }
    if (!outcome) continue;
    shared.log(fmt::format("token: {}, next {}", *outcome, schedule_text(delay)));
    shared.publish();
  }
}

}  // namespace lumaro::account
