// UsageService: the desktop app's one shared usage object (held by shared_ptr by the UI command
// handlers, the state publisher and the thread "usage"), and the sending of its queue to the
// analytics service's track interface.
//
// Locking: `mutex` (the usage lock) guards `state`; `wake` is bound to it and only the thread
// "usage" waits there. Everything else is fixed when the service is built. The sender never holds
// the lock while it reads or writes the usage id or talks to the network; the queue file is saved
// with the lock held. Nothing here throws; failures are logged through sources.log ("usage: ...").
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/base/mutex.h"
#include "lumaro/usage_analytics/usage_event.h"
#include "lumaro/usage_analytics/usage_queue.h"
#include "lumaro/web_request/http_client.h"

namespace lumaro::usage_analytics {

inline constexpr std::string_view USAGE_QUEUE_FILE = "usage-queue.jsonl";
inline constexpr std::string_view USAGE_STATE_FILE = "usage-state.ini";
inline constexpr std::string_view USAGE_ID_FILE = "usage-id";
inline constexpr std::string_view USAGE_OFF_FILE = "usage-off";

inline constexpr std::size_t USAGE_WAKE_EVENTS = 20;      // a queue this long is sent at once
inline constexpr std::size_t USAGE_PASSES = 10;           // batches per wake-up
inline constexpr std::uint64_t USAGE_DELAY_MS = 900'000;  // 15 minutes
inline constexpr std::uint64_t USAGE_MAX_DELAY_MS = 14'400'000;  // 4 hours
inline constexpr std::uint64_t USAGE_MIN_WAIT_MS = 1'000;

// What the program hands in at set-up.
struct UsageSources {
  std::function<UsageAppInfo()> app_info;
  std::function<std::uint64_t()> clock;                 // Unix time in milliseconds
  std::function<std::optional<UsageRandom>()> random;   // none when no random bytes came
  std::function<std::string()> today;                   // the local date, "2026-12-10"
  base::LineSink log;
};

// The UI-state tracker of the desktop app (kept here, under the usage lock).
struct TrackedStream {
  std::uint64_t started_ms = 0;
  std::uint64_t last_ms = 0;
  bool left = false;
  bool operator==(const TrackedStream&) const = default;
};
struct UsageTracker {
  std::optional<std::set<std::string>> previous_paired;
  std::set<std::string> pending_paired;
  std::map<std::string, TrackedStream> streams;
};

struct UsageState {
  std::optional<std::uint64_t> last_attempt_ms;
  std::uint32_t failures = 0;
  UsageTracker tracker;
  UsageQueue queue;
  std::uint64_t generation = 0;
  bool sharing = false;
  std::optional<UsageAppInfo> app_info;
  std::uint64_t wakes = 0;  // counts wake-ups, so that the waiter sees every one
};

struct UsageService {
  UsageService(std::filesystem::path app_folder, std::optional<std::filesystem::path> machine_folder,
               std::optional<UsageConfig> config, bool sharing, UsageSources sources);

  const std::filesystem::path app_folder;
  const std::optional<std::filesystem::path> machine_folder;
  const std::optional<UsageConfig> config;
  const UsageSources sources;

  mutable base::Mutex mutex;
  std::condition_variable_any wake;
  UsageState state GUARDED_BY(mutex);

  void log(std::string_view line) const;
  std::uint64_t now_ms() const;
  // The app info, produced on first use.
  const UsageAppInfo& app_info_locked() REQUIRES(mutex);
  // Wakes every waiter.
  void wake_locked() REQUIRES(mutex);
};

// ---- the track request --------------------------------------------------------------------------

struct TrackAccepted {
  bool operator==(const TrackAccepted&) const = default;
};
struct TrackDropped {
  std::string message;
  bool operator==(const TrackDropped&) const = default;
};
struct TrackRetry {
  bool operator==(const TrackRetry&) const = default;
};
using TrackOutcome = std::variant<TrackAccepted, TrackDropped, TrackRetry>;

inline constexpr std::string_view TRACK_CONTENT_TYPE = "application/x-www-form-urlencoded";

std::string_view analytics_host(UsageRegion region);
std::string track_url(UsageRegion region);
// Letters, digits and "-._~" stay; every other byte is "%" and two upper-case hex digits.
std::string percent_encode(std::string_view bytes);
// The compact JSON array of the batch, each event with "distinct_id" and "token" among its
// properties.
std::string track_batch_text(std::span<const QueuedEvent> events, std::string_view token, std::string_view usage_id);
// "data=" and the percent-encoded batch text.
std::string build_track_body(std::span<const QueuedEvent> events, std::string_view token, std::string_view usage_id);
web_request::HttpRequest build_track_request(std::span<const QueuedEvent> events, const UsageConfig& config,
                                             std::string_view usage_id);
TrackOutcome read_track_reply(std::uint16_t status, std::span<const std::uint8_t> body);

// ---- sending --------------------------------------------------------------------------------------

// The wait after an attempt: 0 or 15 minutes without failures (0 from 20 queued events on),
// else 15 minutes doubled per further failure, at most 4 hours.
std::uint64_t attempt_delay_ms(std::uint32_t failures, std::size_t queued);
// Whether an attempt is due (with the lock held).
bool attempt_due(const UsageState& state, std::uint64_t now_ms);
// How long the thread waits before it looks again (with the lock held), 1 s to 15 min.
std::uint64_t usage_wait_ms(const UsageState& state, std::uint64_t now_ms);

// With the lock held: writes the queue to usage-queue.jsonl in the app folder; on failure logs
// "usage: cannot write {path}: {error}" and keeps the queue in memory.
void save_usage_queue(const UsageService& service, const UsageState& state);
// The usage id: the machine folder's, else the app folder's, else a new one written to the app
// folder; none without random bytes or when it cannot be written (logged). Without the lock.
std::optional<std::string> find_usage_id(const UsageService& service);

// Sends what is due, up to 10 batches of 50; true when at least one batch was accepted.
bool usage_worker(UsageService& service, const web_request::HttpClient& client);
// The body of the thread "usage": sends whenever an attempt is due, waits on `wake` otherwise;
// returns only when `stop` is requested.
void usage_thread_main(UsageService& service, const web_request::HttpClient& client, std::stop_token stop);

}  // namespace lumaro::usage_analytics
