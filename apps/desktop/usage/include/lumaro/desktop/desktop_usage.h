// Usage analytics wired into the desktop app: the usage state is loaded at set-up, the thread
// "usage" records "app_opened" at most once per local day and then sends, the sharing switch
// throws the queue away and writes or removes the machine folder's usage-off marker, and each
// published UI state (as its JSON value) is compared with the ones before to record
// "device_paired", "stream_started" and "stream_ended".
//
// Every operation takes the shared usage_analytics::UsageService and goes through its usage lock;
// the queue file is written with the lock held, usage-state.ini and the marker after it is
// released. Nothing fails: problems are logged ("usage: ...") and the app goes on.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaro/base/json.h"
#include "lumaro/desktop/app_seams.h"
#include "lumaro/usage_analytics/usage_event.h"
#include "lumaro/usage_analytics/usage_service.h"
#include "lumaro/web_request/http_client.h"

namespace lumaro::desktop {

using SharedUsage = std::shared_ptr<usage_analytics::UsageService>;

// Reads the queue when sharing is on; when it is off, removes the queue file and writes the
// marker. The machine folder and the configuration are absent when the app runs on a test folder.
SharedUsage load_usage(const std::filesystem::path& app_folder, std::optional<std::filesystem::path> machine_folder,
                       std::optional<usage_analytics::UsageConfig> config, bool sharing,
                       usage_analytics::UsageSources sources);

// Starts the thread "usage" (it holds `client` and the service for its life; dropping the handle
// stops and joins it). Without a configuration it logs that nothing is sent and starts nothing.
std::optional<std::jthread> start_usage_thread(SharedUsage service, std::shared_ptr<const web_request::HttpClient> client);

void set_usage_sharing(usage_analytics::UsageService& service, bool on);
void record_usage_event(usage_analytics::UsageService& service, const usage_analytics::UsageEvent& event);
void record_app_opened(usage_analytics::UsageService& service);
void usage_on_state(usage_analytics::UsageService& service, const base::JsonValue& state);

// The inner steps.
void remove_usage_queue_file(const usage_analytics::UsageService& service);
void write_usage_off_marker(const usage_analytics::UsageService& service, bool on);
std::vector<usage_analytics::UsageEvent> diff_usage_state(usage_analytics::UsageTracker& tracker,
                                                          const base::JsonValue& state, std::uint64_t now_ms);
std::optional<usage_analytics::UsageTransport> session_transport(const base::JsonValue& state,
                                                                 const base::JsonValue& session);
std::optional<usage_analytics::UsageTransport> paired_transport(const base::JsonValue& state, std::string_view id);
// Sessions by paired id.
using UsageSessions = std::map<std::string, const base::JsonValue*, std::less<>>;
bool session_is_active(const UsageSessions& sessions, std::string_view id);

// The app's usage seam over the functions above: the embedded configuration except in demo mode,
// the hooks as the sources, and the thread "usage" owned (stopped and joined) by the object.
std::shared_ptr<desktop::UsageService> desktop_usage(const UsageInputs& inputs);

}  // namespace lumaro::desktop
