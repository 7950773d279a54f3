// The shared usage object and the sending schedule of the thread "usage".
#include "lumaro/base/mutex.h"
#include "lumaro/usage_analytics/usage_service.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "lumaro/usage_analytics/usage_files.h"

namespace lumaro::usage_analytics {

UsageService::UsageService(std::filesystem::path app_folder_, std::optional<std::filesystem::path> machine_folder_,
                           std::optional<UsageConfig> config_, bool sharing, UsageSources sources_)
    : app_folder(std::move(app_folder_)),
      machine_folder(std::move(machine_folder_)),
      config(std::move(config_)),
      sources(std::move(sources_)) {
  state.sharing = sharing;
}

void UsageService::log(std::string_view line) const {
  if (sources.log) sources.log(line);
}

std::uint64_t UsageService::now_ms() const { return sources.clock ? sources.clock() : 0; }

// Asks the source on first use and keeps the answer. The reference points into the shared state,
// so the caller must hold the mutex.
const UsageAppInfo& UsageService::app_info_locked() {
  if (!state.app_info) state.app_info = sources.app_info ? sources.app_info() : UsageAppInfo{};
  return *state.app_info;
}

void UsageService::wake_locked() {
  // The sending thread waits for this counter to change, so a notify without the increment would
  // leave it asleep.
  ++state.wakes;
  wake.notify_all();
}

// With no failures, USAGE_WAKE_EVENTS queued events remove the delay. After a failure the queue
// size no longer matters: one failure gives USAGE_DELAY_MS, two give twice that, three four times,
// up to USAGE_MAX_DELAY_MS.
std::uint64_t attempt_delay_ms(std::uint32_t failures, std::size_t queued) {
  if (failures == 0) return queued >= USAGE_WAKE_EVENTS ? 0 : USAGE_DELAY_MS;
  // The cap keeps the shift below the width of the type, however long the failures go on.
  std::uint32_t doublings = std::min<std::uint32_t>(failures - 1, 16);
  return std::min(USAGE_DELAY_MS << doublings, USAGE_MAX_DELAY_MS);
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // A sum that wrapped would give a due time in the past and make the next attempt due at once.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t delay_of(const UsageState& state) { return attempt_delay_ms(state.failures, state.queue.events.size()); }

void count_failure(UsageState& state) {
  if (state.failures != std::numeric_limits<std::uint32_t>::max()) ++state.failures;
}

bool same_front(const UsageQueue& queue, const std::vector<QueuedEvent>& batch) {
  return queue.events.size() >= batch.size() && std::equal(batch.begin(), batch.end(), queue.events.begin());
}

}  // namespace

// The first attempt is due immediately. A clock that now reads earlier than the last attempt also
// counts as due, so setting it back cannot hold up sending until it catches up.
bool attempt_due(const UsageState& state, std::uint64_t now_ms) {
  if (!state.last_attempt_ms) return true;
  const std::uint64_t last = *state.last_attempt_ms;
  return now_ms < last || now_ms >= saturating_add(last, delay_of(state));
}

std::uint64_t usage_wait_ms(const UsageState& state, std::uint64_t now_ms) {
  std::uint64_t wait;
  if (state.last_attempt_ms) {
    const std::uint64_t due = saturating_add(*state.last_attempt_ms, delay_of(state));
    wait = (now_ms < *state.last_attempt_ms || now_ms >= due) ? USAGE_MIN_WAIT_MS : due - now_ms;
  } else {
    // Before the first attempt there is no due time: waiting events get the shortest wait, an
    // empty queue the longest.
    wait = state.queue.events.empty() ? USAGE_DELAY_MS : USAGE_MIN_WAIT_MS;
  }
  // A longer back-off is slept in slices of at most USAGE_DELAY_MS; the thread works out the rest
  // after each slice.
  return std::clamp(wait, USAGE_MIN_WAIT_MS, USAGE_DELAY_MS);
}

// Reads the queue, so the caller keeps the mutex through the write. A failed write is logged and
// leaves the queue in memory as it was.
void save_usage_queue(const UsageService& service, const UsageState& state) {
  const auto path = service.app_folder / USAGE_QUEUE_FILE;
  if (auto written = write_usage_file(path, queue_to_text(state.queue)); !written) {
    service.log(fmt::format("usage: cannot write {}: {}", path.string(), written.error().text()));
  }
}

// Looks in the machine folder first, then in the app folder, and makes a new id when neither holds
// a valid one.
std::optional<std::string> find_usage_id(const UsageService& service) {
  auto stored = [](const std::filesystem::path& path) -> std::optional<std::string> {
    auto text = read_usage_file(path);
    return text ? parse_usage_id(*text) : std::nullopt;
  };
  if (service.machine_folder) {
    // The shared folder is opened without following a link at its name.
    if (auto folder = UsageFolder::open(*service.machine_folder)) {
      auto text = folder->read(USAGE_ID_FILE);
      if (auto id = text ? parse_usage_id(*text) : std::nullopt) return id;
    }
  }
  const auto own = service.app_folder / USAGE_ID_FILE;
  if (auto id = stored(own)) return id;
  auto random = service.sources.random ? service.sources.random() : std::nullopt;
  if (!random) return std::nullopt;
  std::string id = new_usage_id(*random);
  // An id that could not be stored is not used, since the next call would make a different one.
  if (auto written = write_usage_file(own, id); !written) {
    service.log(fmt::format("usage: cannot write {}: {}", own.string(), written.error().text()));
    return std::nullopt;
  }
  return id;
}

// Sends up to USAGE_PASSES batches. The mutex is held to copy a batch and to apply its result, but
// not during the id lookup or the request, so events can be queued meanwhile. Returns true if at
// least one batch was accepted, even when a later pass fails.
bool usage_worker(UsageService& service, const web_request::HttpClient& client) {
  if (!service.config) return false;
  bool accepted_any = false;
  for (std::size_t pass = 0; pass < USAGE_PASSES; ++pass) {
    std::vector<QueuedEvent> batch;
    std::uint64_t generation;
    {
      base::MutexLock lock(service.mutex);
      UsageState& state = service.state;
      queue_prune(state.queue, service.now_ms());
      if (!state.sharing || state.queue.events.empty()) break;
      // Just the first pass checks the schedule. The pass before a later one has set
      // last_attempt_ms, which would normally make the next batch wait.
      if (pass == 0 && state.last_attempt_ms && !attempt_due(state, service.now_ms())) break;
      batch = queue_take(state.queue, USAGE_SEND_BATCH);
      generation = state.generation;
    }

    auto id = find_usage_id(service);
    if (!id) {
      base::MutexLock lock(service.mutex);
      service.state.last_attempt_ms = service.now_ms();
      count_failure(service.state);
      break;
    }

    auto answer = client.post(build_track_request(batch, *service.config, *id));
    TrackOutcome outcome = answer ? read_track_reply(answer->status, answer->body) : TrackOutcome{TrackRetry{}};

    base::MutexLock lock(service.mutex);
    UsageState& state = service.state;
    state.last_attempt_ms = service.now_ms();
    if (std::holds_alternative<TrackRetry>(outcome)) {
      count_failure(state);
      // Taken before the unlock because it reads the shared state.
      const std::uint64_t delay = delay_of(state);
      lock.unlock();
      std::string reason = answer ? fmt::format("HTTP {}", answer->status) : answer.error().text();
      service.log(fmt::format("usage: {} events not sent ({}); next try in {} min", batch.size(), reason, delay / 60'000));
      break;
    }
    // Accepted and dropped batches both end the back-off and leave the queue; a retry keeps its
    // events.
    state.failures = 0;
    // The queue may have changed while the request was out, for example by a push that trimmed the
    // front. Removing by count would then take events that were not in this batch.
    if (state.generation == generation && same_front(state.queue, batch)) {
      queue_drop_front(state.queue, batch.size());
      save_usage_queue(service, state);
    }
    lock.unlock();
    if (const auto* dropped = std::get_if<TrackDropped>(&outcome)) {
      service.log(fmt::format("usage: {} events dropped: {}", batch.size(), dropped->message));
      break;
    }
    accepted_any = true;
  }
  return accepted_any;
}

void usage_thread_main(UsageService& service, const web_request::HttpClient& client, std::stop_token stop) {
  base::MutexLock lock(service.mutex);
  while (!stop.stop_requested()) {
    const std::uint64_t now = service.now_ms();
    UsageState& state = service.state;
    if (service.config && !state.queue.events.empty() && state.sharing && attempt_due(state, now)) {
      lock.unlock();
      (void)usage_worker(service, client);
      lock.lock();
      // The state may have changed while unlocked, so the conditions are checked afresh.
      continue;
    }
    const std::uint64_t wakes = state.wakes;
    // Ends on a stop request, a changed wake counter or the timeout; the loop then decides again
    // with a new time.
    lock.wait_for(service.wake, stop, std::chrono::milliseconds(usage_wait_ms(state, now)),
                          [&]() REQUIRES(service.mutex) { return state.wakes != wakes; });
  }
}

}  // namespace lumaro::usage_analytics
