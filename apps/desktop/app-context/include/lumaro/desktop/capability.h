// The permission registry, the app's one capability ("desktop", window "main", local pages
// only) and the command check the window toolkit runs before any command reaches the app.
// Everything here is built once with the app context and read-only afterwards.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::desktop {

inline constexpr std::string_view APP_MANIFEST = "__app-acl__";
inline constexpr std::string_view MAIN_WINDOW = "main";

struct Permission {
  std::string identifier;  // "allow-set-device-video"
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

struct PermissionManifest {
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, std::vector<std::string>, std::less<>> sets;
  std::vector<std::string> default_set;
};

// Manifests by key. Holds the app's manifest ("__app-acl__": an allow/deny pair per app
// command) and the shell's event group ("core:event": listen, unlisten, emit, emit_to).
using PermissionRegistry = std::map<std::string, PermissionManifest, std::less<>>;

// "set_device_video" -> "set-device-video".
std::string permission_suffix(std::string_view command);
// `app_commands`: the names of the command table (commands.h's command_names()).
PermissionRegistry permission_registry(std::span<const std::string_view> app_commands);

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // label glob patterns
  std::vector<std::string> web_views;    // label glob patterns
  bool local_only = true;                // only pages served from the app's embedded assets
  std::vector<std::string> permissions;  // "allow-connect", "core:event:allow-listen", ...
};

// "desktop": window "main", local origins, every app "allow-" permission and the event group's
// allow-listen and allow-unlisten.
Capability desktop_capability(std::span<const std::string_view> app_commands);

// Where a call comes from.
enum class CallerOrigin { local, remote };

struct CommandRefusal {
  std::string command;
  // "Command <name> not allowed by ACL"
  std::string text() const;
  bool operator==(const CommandRefusal&) const = default;
};

// "Command <name> not found": the answer for an admitted command without a handler.
std::string command_not_found_text(std::string_view command);

struct Grant {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> web_views;
};

// The capability resolved against the registry: command name -> grants.
class CommandAcl {
 public:
  // A permission that the registry lacks is skipped.
  static CommandAcl resolve(const PermissionRegistry& registry, const Capability& capability);

  // Admits the call when a grant of the command fits the origin and the window or web-view label.
  std::expected<void, CommandRefusal> check(std::string_view command, std::string_view window_label,
                                            std::string_view web_view_label, CallerOrigin origin) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& grants() const { return grants_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
};

}  // namespace lumaro::desktop
