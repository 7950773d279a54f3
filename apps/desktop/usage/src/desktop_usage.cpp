/*
 * Records usage events into a queue that is saved to disk, and keeps the sharing setting in step
 * with the files around it. Each recorded event passes through one function that runs with the
 * service mutex held, checks configuration and sharing, and saves the queue. The usage thread
 * first records the day's opening and then enters the sending loop, which is woken early when
 * enough events wait or the setting changes. Functions that take the mutex themselves must be
 * called without it.
 */
#include "lumaro/desktop/desktop_usage.h"

#include <fmt/format.h>

#include "lumaro/base/mutex.h"
#include "lumaro/base/thread.h"
#include "lumaro/host_core/civil_date.h"
#include "lumaro/usage_analytics/usage_files.h"

namespace lumaro::desktop {
namespace {

using namespace usage_analytics;

// The only way into the queue. Configuration and sharing are checked here under the lock, so
// callers need not check them and a switch turned off just before still counts.
void record_locked(usage_analytics::UsageService& service, const UsageEvent& event) REQUIRES(service.mutex) {
  UsageState& state = service.state;
  if (!service.config || !state.sharing) return;
  const UsageAppInfo& app = service.app_info_locked();
  // Stays all zero when there is no random source or it gives nothing. The event is recorded all
  // the same.
  UsageRandom random{};
  if (service.sources.random) {
    if (auto bytes = service.sources.random()) random = *bytes;
  }
  const std::uint64_t now = service.now_ms();
  queue_push(state.queue, build_queued_event(event, app, now, random));
  // Pruned before saving, so the file and the wake test below both see the trimmed queue.
  queue_prune(state.queue, now);
  save_usage_queue(service, state);
  if (state.queue.events.size() >= USAGE_WAKE_EVENTS) service.wake_locked();
}

// The date of the first "opened=" line that holds a valid date.
std::optional<std::string> opened_date(std::string_view text) {
  // Takes one line at a time. For "x=1\r\nopened=2024-01-05\r\n" the first line is skipped and the
  // second gives 2024-01-05. An "opened=" line with an invalid date does not end the search.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("opened=")) continue;
    line.remove_prefix(7);
    if (host_core::parse_date(line)) return std::string(line);
  }
  return std::nullopt;
}

}  // namespace

SharedUsage load_usage(const std::filesystem::path& app_folder, std::optional<std::filesystem::path> machine_folder,
                       std::optional<UsageConfig> config, bool sharing, UsageSources sources) {
  auto service = std::make_shared<usage_analytics::UsageService>(app_folder, std::move(machine_folder), std::move(config), sharing,
                                                std::move(sources));
  // Without a configuration neither the queue file nor the marker is touched, even when sharing is
  // off.
  if (!service->config) return service;
  if (sharing) {
    base::MutexLock lock(service->mutex);
    if (auto text = read_usage_file(app_folder / USAGE_QUEUE_FILE)) service->state.queue = queue_from_text(*text);
  } else {
    // Nobody else holds the service yet, so this runs without the lock.
    remove_usage_queue_file(*service);
    write_usage_off_marker(*service, false);
  }
  return service;
}

std::optional<std::jthread> start_usage_thread(SharedUsage service, std::shared_ptr<const web_request::HttpClient> client) {
  if (!service->config) {
    service->log("usage: not configured in this build: nothing is sent");
    return std::nullopt;
  }
  auto thread = base::start_thread("usage", [service, client = std::move(client)](std::stop_token stop) {
    {
      // The block ends the lock before record_app_opened, which takes the mutex itself.
      base::MutexLock lock(service->mutex);
      (void)service->app_info_locked();
    }
    record_app_opened(*service);
    usage_thread_main(*service, *client, stop);
  });
  if (!thread) {
    service->log(fmt::format("usage: cannot start its thread: {}", thread.error().text()));
    return std::nullopt;
  }
  return std::move(*thread);
}

void set_usage_sharing(usage_analytics::UsageService& service, bool on) {
  {
    base::MutexLock lock(service.mutex);
    // An unchanged setting writes no file and wakes nobody.
    if (service.state.sharing == on) return;
    service.state.sharing = on;
    if (!on) {
      queue_clear(service.state.queue);
      // Changed under the same lock as the clearing, so a holder of an older value can tell that
      // its queue was thrown away.
      ++service.state.generation;
      remove_usage_queue_file(service);
    }
  }
  service.log(fmt::format("usage: sharing anonymous usage data turned {}", on ? "on" : "off"));
  write_usage_off_marker(service, on);
  // Taken again because wake_locked needs it. The marker was written without it, so slow file work
  // does not hold up recording.
  base::MutexLock lock(service.mutex);
  service.wake_locked();
}

void record_usage_event(usage_analytics::UsageService& service, const UsageEvent& event) {
  base::MutexLock lock(service.mutex);
  record_locked(service, event);
}

void record_app_opened(usage_analytics::UsageService& service) {
  if (!service.config) return;
  {
    base::MutexLock lock(service.mutex);
    if (!service.state.sharing) return;
  }
  const auto path = service.app_folder / USAGE_STATE_FILE;
  auto text = read_usage_file(path);
  const std::string today = service.sources.today ? service.sources.today() : std::string();
  auto last = opened_date(text ? *text : std::string());
  // Any difference counts as a new day, including a clock set back.
  if (last == today) return;
  {
    base::MutexLock lock(service.mutex);
    // The flag is true when no valid earlier date was found.
    record_locked(service, AppOpened{!last.has_value()});
  }
  if (auto written = write_usage_file(path, fmt::format("opened={}\n", today)); !written) {
    service.log(fmt::format("usage: cannot write {}: {}", path.string(), written.error().text()));
  }
}

void usage_on_state(usage_analytics::UsageService& service, const base::JsonValue& state) {
  base::MutexLock lock(service.mutex);
  // The comparison runs before the sharing check in record_locked, so the tracker keeps following
  // the state while sharing is off.
  for (const auto& event : diff_usage_state(service.state.tracker, state, service.now_ms())) record_locked(service, event);
}

// Does not take the mutex, since set_usage_sharing calls it with the mutex held. A file that is
// already gone is not logged.
void remove_usage_queue_file(const usage_analytics::UsageService& service) {
  const auto path = service.app_folder / USAGE_QUEUE_FILE;
  if (auto removed = remove_usage_file(path); !removed && !removed.error().not_found()) {
    service.log(fmt::format("usage: cannot remove {}: {}", path.string(), removed.error().text()));
  }
}

// The flag is the sharing setting, not the marker: true removes the marker and false writes it.
void write_usage_off_marker(const usage_analytics::UsageService& service, bool on) {
  if (!service.machine_folder) return;
  const auto path = *service.machine_folder / USAGE_OFF_FILE;
  auto failed = [&](std::string_view action, const FileError& error) {
    service.log(fmt::format("usage: cannot {} {} ({}); the setting is kept for this user only", action, path.string(),
                            error.text()));
  };
  // The shared folder is opened once, without following a link at its name.
  if (on) {
    // Opens without creating, because a missing folder means there is no marker to remove. Only
    // the writing branch creates the folder.
    auto folder = UsageFolder::open(*service.machine_folder);
    if (!folder) {
      if (!folder.error().not_found()) failed("remove", folder.error());
    } else if (auto removed = folder->remove(USAGE_OFF_FILE); !removed && !removed.error().not_found()) {
      failed("remove", removed.error());
    }
  } else {
    auto folder = UsageFolder::create(*service.machine_folder);
    if (!folder) {
      failed("create", folder.error());
    } else if (auto written = folder->write(USAGE_OFF_FILE, "off\n"); !written) {
      failed("create", written.error());
    }
  }
}

}  // namespace lumaro::desktop
