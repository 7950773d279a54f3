// Anonymous usage analytics core: the built-in configuration, the closed vocabulary of usage
// events, turning one event into a QueuedEvent, value sanitising and the anonymous usage id.
// Pure functions and plain values: no network, no files, no threads, no failures (bad input
// becomes "absent" or "other").
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumaro/base/json.h"

namespace lumaro::usage_analytics {

enum class UsageRegion { us, eu, in };

struct UsageConfig {
  std::string token;  // 32 hexadecimal digits, as given
  UsageRegion region = UsageRegion::eu;
  bool operator==(const UsageConfig&) const = default;
};

enum class UsageSource { installer, computer };
enum class UsageOs { windows, macos };
enum class BuildChannel { test, release };

struct UsageAppInfo {
  UsageSource source = UsageSource::computer;
  std::string version;
  UsageOs os = UsageOs::windows;
  std::string os_version;  // "10.0.<build>" or "unknown"
  BuildChannel build_channel = BuildChannel::test;
};

enum class SecureBootState { on, off, unknown };
enum class SmartAppControlState { off, evaluation, on, unknown };
enum class UsageTransport { wifi, usb_android, usb_apple };
enum class StreamEndReason { user, device_left, error };
enum class SetupDriverResult { installed, failed };
enum class SetupFinishedResult { completed, cancelled, failed };
enum class StreamMode { mirror, extend };

struct SetupStarted {
  bool upgrade = false;
  bool signed_ = false;
  std::uint32_t windows_build = 0;
  SecureBootState secure_boot = SecureBootState::unknown;
  SmartAppControlState smart_app_control = SmartAppControlState::unknown;
  bool webview2_present = false;
  bool operator==(const SetupStarted&) const = default;
};
struct SetupDriver {
  SetupDriverResult result = SetupDriverResult::installed;
  std::optional<std::string> error;
  bool operator==(const SetupDriver&) const = default;
};
struct SetupFinished {
  SetupFinishedResult result = SetupFinishedResult::completed;
  std::uint32_t seconds = 0;
  bool operator==(const SetupFinished&) const = default;
};
struct SetupUninstalled {
  bool operator==(const SetupUninstalled&) const = default;
};
struct AppOpened {
  bool first = false;
  bool operator==(const AppOpened&) const = default;
};
struct DevicePaired {
  UsageTransport transport = UsageTransport::wifi;
  bool operator==(const DevicePaired&) const = default;
};
struct StreamStarted {
  UsageTransport transport = UsageTransport::wifi;
  StreamMode mode = StreamMode::extend;
  std::string codec;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t refresh_hz = 0;
  bool operator==(const StreamStarted&) const = default;
};
struct StreamEnded {
  std::uint32_t seconds = 0;
  StreamEndReason reason = StreamEndReason::user;
  bool operator==(const StreamEnded&) const = default;
};
struct UpdateInstalled {
  std::string from_version;
  bool operator==(const UpdateInstalled&) const = default;
};

// Alternatives in kind order 0..8.
using UsageEvent = std::variant<SetupStarted, SetupDriver, SetupFinished, SetupUninstalled,
                                AppOpened, DevicePaired, StreamStarted, StreamEnded,
                                UpdateInstalled>;

// The event's name ("setup_started" ... "update_installed").
std::string_view usage_event_name(const UsageEvent& event);

// A property value: text, non-negative integer or boolean.
using PropertyValue = std::variant<std::string, std::uint64_t, bool>;
// Keys in ascending byte order.
using PropertyMap = std::map<std::string, PropertyValue>;

// The properties as one JSON object, in key order.
base::JsonValue properties_json(const PropertyMap& properties);

struct QueuedEvent {
  std::string event;
  std::uint64_t time_ms = 0;
  PropertyMap properties;
  bool operator==(const QueuedEvent&) const = default;
};

using UsageRandom = std::array<std::uint8_t, 16>;

// Absent unless the JSON object has "region" "us"/"eu"/"in" and a 32-hex-digit "token".
std::optional<UsageConfig> parse_usage_config(std::string_view text);
// The block compiled into the programs (its region and token are the build settings
// LUMARO_USAGE_REGION and LUMARO_USAGE_TOKEN, null when empty), and parse_usage_config applied to it.
std::string_view embedded_usage_config_text();
std::optional<UsageConfig> embedded_usage_config();

std::string_view usage_region_text(UsageRegion region);

std::string sanitize_version(std::string_view text);
std::string sanitize_label(std::string_view text);

QueuedEvent build_queued_event(const UsageEvent& event, const UsageAppInfo& app,
                               std::uint64_t now_ms, const UsageRandom& random);

// A version-4 UUID in lower case from 16 random bytes.
std::string new_usage_id(UsageRandom random);
// The lower-cased id when `text` (trimmed) is a version-4 UUID, else absent.
std::optional<std::string> parse_usage_id(std::string_view text);

}  // namespace lumaro::usage_analytics
