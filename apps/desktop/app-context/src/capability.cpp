#include "lumaro/desktop/capability.h"

#include <fnmatch.h>

#include <algorithm>

namespace lumaro::desktop {
namespace {

constexpr std::string_view EVENT_MANIFEST = "core:event";
constexpr std::array<std::string_view, 4> EVENT_COMMANDS = {"emit", "emit_to", "listen", "unlisten"};

void add_pair(PermissionManifest& manifest, std::string_view command, std::string_view name) {
  const std::string suffix = permission_suffix(name);
  manifest.permissions.emplace("allow-" + suffix, Permission{"allow-" + suffix, {std::string(command)}, {}});
  manifest.permissions.emplace("deny-" + suffix, Permission{"deny-" + suffix, {}, {std::string(command)}});
}

bool matches(const std::vector<std::string>& patterns, std::string_view label) {
  const std::string text(label);
  return std::ranges::any_of(patterns, [&](const std::string& p) { return ::fnmatch(p.c_str(), text.c_str(), 0) == 0; });
}

}  // namespace

std::string permission_suffix(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

PermissionRegistry permission_registry(std::span<const std::string_view> app_commands) {
  PermissionRegistry registry;
  auto& app = registry[std::string(APP_MANIFEST)];
  for (const auto command : app_commands) add_pair(app, command, command);
  auto& event = registry[std::string(EVENT_MANIFEST)];
  for (const auto command : EVENT_COMMANDS)
    add_pair(event, "plugin:event|" + std::string(command), command);
  event.sets["default"] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};
  event.default_set = event.sets["default"];
  return registry;
}

Capability desktop_capability(std::span<const std::string_view> app_commands) {
  Capability capability{"desktop", {std::string(MAIN_WINDOW)}, {}, true, {}};
  for (const auto command : app_commands) capability.permissions.push_back("allow-" + permission_suffix(command));
  capability.permissions.push_back(std::string(EVENT_MANIFEST) + ":allow-listen");
  capability.permissions.push_back(std::string(EVENT_MANIFEST) + ":allow-unlisten");
  return capability;
}

std::string CommandRefusal::text() const { return "Command " + command + " not allowed by ACL"; }

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

CommandAcl CommandAcl::resolve(const PermissionRegistry& registry, const Capability& capability) {
  CommandAcl acl;
  for (const auto& name : capability.permissions) {
    // "manifest:identifier" for shell groups; a bare identifier is the app's own.
    const auto colon = name.rfind(':');
    const std::string_view key = colon == std::string::npos ? APP_MANIFEST : std::string_view(name).substr(0, colon);
    const std::string_view id = colon == std::string::npos ? std::string_view(name) : std::string_view(name).substr(colon + 1);
    const auto manifest = registry.find(key);
    if (manifest == registry.end()) continue;
    const auto permission = manifest->second.permissions.find(id);
    if (permission == manifest->second.permissions.end()) continue;
    for (const auto& command : permission->second.allowed)
      acl.grants_[command].push_back(Grant{capability.local_only, capability.windows, capability.web_views});
  }
  return acl;
}

std::expected<void, CommandRefusal> CommandAcl::check(std::string_view command, std::string_view window_label,
                                                      std::string_view web_view_label, CallerOrigin origin) const {
  const auto it = grants_.find(command);
  if (it != grants_.end()) {
    for (const auto& grant : it->second) {
      if (grant.local && origin != CallerOrigin::local) continue;
      if (matches(grant.windows, window_label) || matches(grant.web_views, web_view_label)) return {};
    }
  }
  return std::unexpected(CommandRefusal{std::string(command)});
}

}  // namespace lumaro::desktop
