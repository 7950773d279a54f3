#include "lumaro/transport/pairing_window.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "lumaro/base/mutex.h"

namespace lumaro::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

milliseconds cap_duration(milliseconds d) { return std::clamp(d, milliseconds::zero(), MAX_PAIRING_DURATION); }

// `t` + `d` (d within 0..MAX_PAIRING_DURATION), or the clock's last instant when that is later:
// an injected clock may read anything.
PairingWindow::Instant add_saturating(PairingWindow::Instant t, milliseconds d) {
  using Duration = PairingWindow::Instant::duration;
  const Duration step = std::chrono::duration_cast<Duration>(d);
  if (t.time_since_epoch() > Duration::max() - step) return PairingWindow::Instant::max();
  return t + step;
}

}  // namespace

PairingSettings capped_pairing_settings(PairingSettings settings) {
  settings.code_lifetime = cap_duration(settings.code_lifetime);
  settings.cooldown = cap_duration(settings.cooldown);
  return settings;
}

std::shared_ptr<PairingWindow> PairingWindow::create(std::string host_name, std::uint64_t host_id,
                                                     std::shared_ptr<Keyring> keyring, PairingSettings settings,
                                                     Options options) {
  return std::make_shared<PairingWindow>(Private{}, std::move(host_name), host_id, std::move(keyring), settings,
                                         std::move(options));
}

PairingWindow::PairingWindow(Private, std::string host_name, std::uint64_t host_id, std::shared_ptr<Keyring> keyring,
                             PairingSettings settings, Options options)
    : host_name_(std::move(host_name)),
      host_id_(host_id),
      keyring_(std::move(keyring)),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      random_(std::move(options.random)) {
  state_.settings = capped_pairing_settings(settings);
}

PairingWindow::Instant PairingWindow::now() const { return clock_(); }

PairingSettings PairingWindow::settings() const {
  base::MutexLock lock(state_mutex_);
  return state_.settings;
}

void PairingWindow::set_settings(PairingSettings settings) {
  base::MutexLock lock(state_mutex_);
  state_.settings = capped_pairing_settings(settings);
}

bool PairingWindow::allows_code_free() const {
  base::MutexLock lock(state_mutex_);
  return state_.settings.code_free;
}

void PairingWindow::set_observer(PairingObserver observer) {
  base::MutexLock lock(observer_mutex_);
  observer_ = std::move(observer);
}

void PairingWindow::notify(const PairingEvent& event) {
  base::MutexLock lock(observer_mutex_);
  if (observer_) observer_(event);
}

void PairingWindow::notify_all(const std::vector<PairingEvent>& events) {
  for (const PairingEvent& e : events) notify(e);
}

bool PairingWindow::expire_locked(State& s, Instant at) {
  if (!s.code || !s.deadline || at < *s.deadline) return false;
  s.code.reset();  // the code wipes itself
  s.deadline.reset();
  return true;
}

void PairingWindow::draw_code_locked(State& s, Instant at) {
  s.code.reset();
  s.code.emplace(random_ ? PairingCode::generate_with(random_) : PairingCode::generate());
  s.codes_drawn += 1;
  s.token = s.codes_drawn;
  s.deadline = add_saturating(at, s.settings.code_lifetime);
  s.tries_left = s.settings.tries_per_code;
}

std::optional<nanoseconds> PairingWindow::remaining_locked(const State& s, Instant at) {
  if (!s.deadline) return std::nullopt;
  if (*s.deadline <= at) return nanoseconds::zero();
  return std::chrono::duration_cast<nanoseconds>(*s.deadline - at);
}

PairingCode PairingWindow::open() {
  std::vector<PairingEvent> events;
  std::optional<PairingCode> result;
  {
    base::MutexLock lock(state_mutex_);
    const Instant at = now();
    expire_locked(state_, at);
    state_.cooldown_until.reset();
    state_.failures = 0;
    if (!state_.code) draw_code_locked(state_, at);
    result.emplace(*state_.code);
    events.emplace_back(pairing_event::CodeShown{*state_.code, remaining_locked(state_, at), std::nullopt});
  }
  notify_all(events);
  return std::move(*result);
}

void PairingWindow::set_fixed_code(const PairingCode& code) {
  std::vector<PairingEvent> events;
  {
    base::MutexLock lock(state_mutex_);
    state_.cooldown_until.reset();
    state_.failures = 0;
    state_.code.reset();
    state_.code.emplace(code);
    state_.codes_drawn += 1;
    state_.token = state_.codes_drawn;
    state_.deadline.reset();
    state_.tries_left = state_.settings.tries_per_code;
    events.emplace_back(pairing_event::CodeShown{code, std::nullopt, std::nullopt});
  }
  notify_all(events);
}

std::optional<OpenCode> PairingWindow::current() {
  base::MutexLock lock(state_mutex_);
  const Instant at = now();
  expire_locked(state_, at);
  if (!state_.code) return std::nullopt;
  return OpenCode{*state_.code, remaining_locked(state_, at)};
}

void PairingWindow::close() {
  bool closed = false;
  {
    base::MutexLock lock(state_mutex_);
    expire_locked(state_, now());
    closed = state_.code.has_value();
    state_.code.reset();
    state_.deadline.reset();
  }
  if (closed) notify(pairing_event::CodeClosed{});
}

UnpairedAnswer PairingWindow::request_for_unpaired(std::string_view device_name) {
  std::vector<PairingEvent> events;
  UnpairedAnswer answer = UnpairedAnswer::PairingClosed;
  {
    base::MutexLock lock(state_mutex_);
    const Instant at = now();
    expire_locked(state_, at);
    if (state_.code) {
      answer = UnpairedAnswer::PairingRequired;
    } else if (state_.settings.auto_open && (!state_.cooldown_until || *state_.cooldown_until <= at) &&
               state_.failures < state_.settings.max_failures) {
      draw_code_locked(state_, at);
      answer = UnpairedAnswer::PairingRequired;
      events.emplace_back(pairing_event::CodeShown{
          *state_.code, std::chrono::duration_cast<nanoseconds>(state_.settings.code_lifetime),
          std::string(device_name)});
    }
  }
  notify_all(events);
  return answer;
}

std::optional<PairingTry> PairingWindow::take_try() {
  base::MutexLock lock(state_mutex_);
  expire_locked(state_, now());
  if (!state_.code || state_.tries_left == 0) return std::nullopt;
  state_.tries_left -= 1;
  return PairingTry{*state_.code, state_.token};
}

FailureOutcome PairingWindow::record_failure() {
  base::MutexLock lock(state_mutex_);
  const Instant at = now();
  const bool was_open = state_.code.has_value();
  expire_locked(state_, at);
  if (state_.failures < std::numeric_limits<std::uint8_t>::max()) state_.failures += 1;
  if (state_.failures >= state_.settings.max_failures || state_.tries_left == 0 || !state_.code) {
    state_.code.reset();
    state_.deadline.reset();
    state_.cooldown_until = add_saturating(at, state_.settings.cooldown);
  }
  FailureOutcome outcome;
  outcome.tries_left = state_.code ? state_.tries_left : 0;
  outcome.closed = was_open && !state_.code;
  return outcome;
}

ConsumeOutcome PairingWindow::consume(std::uint64_t token) {
  base::MutexLock lock(state_mutex_);
  if (expire_locked(state_, now())) return ConsumeOutcome::NoLongerValid;
  if (!state_.code || token != state_.token) return ConsumeOutcome::NoLongerValid;
  state_.failures = 0;
  if (!state_.deadline) {
    state_.tries_left = state_.settings.tries_per_code;
    return ConsumeOutcome::StaysOpen;
  }
  state_.code.reset();
  state_.deadline.reset();
  return ConsumeOutcome::Closed;
}

PairingWindowState PairingWindow::state() {
  base::MutexLock lock(state_mutex_);
  const Instant at = now();
  expire_locked(state_, at);
  PairingWindowState out;
  out.open = state_.code.has_value();
  if (out.open) out.remaining = remaining_locked(state_, at);
  out.token = state_.token;
  out.tries_left = state_.tries_left;
  out.codes_drawn = state_.codes_drawn;
  out.failures = state_.failures;
  if (state_.cooldown_until && *state_.cooldown_until > at) {
    out.cooldown_left = std::chrono::duration_cast<nanoseconds>(*state_.cooldown_until - at);
  }
  return out;
}

}  // namespace lumaro::transport
