// The records the web UI receives about the app itself, beside the engine's AppState: the update
// state (UpdateView), the app's facts (AppInfo) and the UI settings (UiSettings). Plain values
// that own their texts; enumerated texts are constants.
//
// JSON form: one compact object per record, keys in the order of the fields, every key always
// written (absent as null), texts with the RFC 8259 escapes. An UpdateView writes `state` first
// and then only the keys of its state. to_json fails (with the error's text) only when a text of
// the record is not valid UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumaro/base/json.h"

namespace lumaro::desktop {

// Why updates are off.
enum class UpdateOffReason : std::uint8_t { DebugBuild, NoKey, NoPlatform };
std::string_view update_off_reason_text(UpdateOffReason reason);  // "debugBuild", "noKey", "noPlatform"

struct UpdateOff {
  UpdateOffReason reason = UpdateOffReason::NoKey;
  bool operator==(const UpdateOff&) const = default;
};
struct UpdateIdle {
  bool operator==(const UpdateIdle&) const = default;
};
struct UpdateChecking {
  bool operator==(const UpdateChecking&) const = default;
};
struct UpdateReady {
  std::string version;
  std::string notes;
  bool operator==(const UpdateReady&) const = default;
};
struct UpdateUpdated {
  std::string version;
  bool operator==(const UpdateUpdated&) const = default;
};
struct UpdateNotInstalled {
  std::string version;
  std::string log;  // path of the installer's log file
  bool operator==(const UpdateNotInstalled&) const = default;
};

using UpdateView = std::variant<UpdateOff, UpdateIdle, UpdateChecking, UpdateReady, UpdateUpdated, UpdateNotInstalled>;

// "off", "idle", "checking", "ready", "updated", "notInstalled".
std::string_view update_state_text(const UpdateView& view);

// The log form: the state's name with a capital initial and its fields in braces,
// `Updated { version: "1.2.3" }`, `Off(NoKey)` for the off state; texts quoted and escaped.
std::string update_view_debug(const UpdateView& view);

// The app's version and build number.
inline constexpr std::string_view APP_VERSION = "0.1.2";
inline constexpr std::uint32_t APP_BUILD = 863;

// The operating-system facts of AppInfo, gathered once per run by the caller.
struct WindowsFacts {
  std::string os_text;                  // names the system and its version
  std::optional<std::uint32_t> build;   // the system's build number, when readable
  std::optional<std::string> language;  // first preferred UI language tag
  bool operator==(const WindowsFacts&) const = default;
};

struct AppInfo {
  std::string version;
  std::optional<std::uint32_t> build;
  std::string os;
  std::string_view os_name;  // "windows"
  std::optional<std::uint32_t> os_build;
  std::optional<std::string> os_language;
  std::string log_dir;
  std::string metrics_dir;
  bool development = false;
  bool demo = false;
  bool first_release = false;
  bool operator==(const AppInfo&) const = default;
};

// A fresh AppInfo from the Shell's folders and demonstration flag and the system's facts.
AppInfo build_app_info(std::string log_dir, std::string metrics_dir, bool demo, const WindowsFacts& os);

// The UI's own settings, kept in desktop-app.ini.
struct UiSettings {
  std::string language = "system";  // "system", "en" or "pt-BR"
  std::uint32_t introduction_completed_version = 0;
  bool update_automatically = true;
  bool share_usage_data = true;
  bool operator==(const UiSettings&) const = default;
};

base::JsonValue to_json_value(const UpdateView& view);
base::JsonValue to_json_value(const AppInfo& info);
base::JsonValue to_json_value(const UiSettings& settings);

[[nodiscard]] std::expected<std::string, std::string> to_json(const UpdateView& view);
[[nodiscard]] std::expected<std::string, std::string> to_json(const AppInfo& info);
[[nodiscard]] std::expected<std::string, std::string> to_json(const UiSettings& settings);

}  // namespace lumaro::desktop
