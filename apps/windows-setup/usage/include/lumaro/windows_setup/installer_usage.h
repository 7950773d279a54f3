// The installer's usage events (`lumaro-setup usage EVENT --prop k=v ...`): the check of the
// event and its properties against the four installer events, the computer's facts added to
// "setup_started", and one send through the analytics track request with the machine folder's
// usage id and opt-out marker. Only a malformed event is an error; every other outcome is one
// printed line.
//
// The send runs on one detached worker so that the caller stops waiting after 3 s; the line is
// handed over through a mutex-guarded slot. Everything the routine needs of the computer comes
// in InstallerUsageServices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumaro/usage_analytics/usage_event.h"
#include "lumaro/web_request/http_client.h"

namespace lumaro::windows_setup {

struct InstallerEventError {
  enum class Kind : std::uint8_t { NotAnInstallerEvent, NotAProperty, MissingProperty, BadValue };
  Kind kind = Kind::NotAnInstallerEvent;
  std::string name;  // the event name or the property key
  std::string text() const;
  bool operator==(const InstallerEventError&) const = default;
};

using EventProps = std::vector<std::pair<std::string, std::string>>;

struct SystemFacts {
  std::uint32_t windows_build = 0;
  usage_analytics::SecureBootState secure_boot = usage_analytics::SecureBootState::unknown;
  usage_analytics::SmartAppControlState smart_app_control = usage_analytics::SmartAppControlState::unknown;
};

// The registry DWORDs as the facts read them (absent: unreadable).
usage_analytics::SecureBootState secure_boot_from(std::optional<std::uint32_t> value);
usage_analytics::SmartAppControlState smart_app_control_from(std::optional<std::uint32_t> value);

std::expected<usage_analytics::UsageEvent, InstallerEventError> parse_installer_event(std::string_view name,
                                                                                     const EventProps& props);
std::expected<usage_analytics::UsageEvent, InstallerEventError> build_installer_event(std::string_view name,
                                                                                     const EventProps& props,
                                                                                     const SystemFacts& facts);

struct InstallerUsageServices {
  std::function<SystemFacts()> facts;
  std::optional<usage_analytics::UsageConfig> config;
  std::optional<std::filesystem::path> machine_folder;  // %ProgramData%\LumaroApp, or none
  std::function<std::uint64_t()> now_ms;
  std::function<std::optional<usage_analytics::UsageRandom>()> random;
  // The track POST (content type, no headers, 2000 ms, no plain HTTP).
  std::function<web_request::HttpResult(const web_request::HttpRequest&)> post;
  std::uint32_t wait_ms = 3000;  // how long the caller waits for the worker's line
  std::uint16_t wait_seconds_shown = 3;
};

// One event: the outcome line goes to `out`; the refusal is returned.
std::expected<void, InstallerEventError> run_usage_event(std::string_view name, const EventProps& props, bool dry_run,
                                                         const InstallerUsageServices& services, std::ostream& out);

// The send and its one outcome line (runs on the worker).
std::string send_installer_event(const InstallerUsageServices& services, const usage_analytics::QueuedEvent& event,
                                 bool may_create_id);

// Whether a send that run_usage_event stopped waiting for is still running: the process must then
// end without its exit clean-up (end_program).
bool usage_send_outstanding();

// Deletes usage-id and usage-off, unless the folder itself is a link; errors are ignored.
void remove_usage_files(const std::filesystem::path& folder);

}  // namespace lumaro::windows_setup
