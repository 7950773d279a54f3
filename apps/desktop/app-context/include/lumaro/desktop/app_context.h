// The fixed description from which the desktop app starts its window toolkit: configuration,
// package information, permissions, the embedded assets and the global API scripts. Built once
// per process by build_app_context(); immutable afterwards and readable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumaro/desktop/asset_table.h"
#include "lumaro/desktop/capability.h"

namespace lumaro::desktop {

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::optional<std::string> version;  // none: the package version applies
  std::string content_security_policy;
  std::optional<std::string> development_policy;  // none: the same policy applies
  std::vector<std::string> frozen_directives;    // directives the shell must not change
  bool global_api = false;                       // inject the shell's global API into pages
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemanticVersion&) const = default;
};

// "0.1.2", "1.0.0-rc.1+7"; nothing for anything else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 8 bits per channel, rows top to bottom
};

// The page talks to the shell directly, with no isolation frame.
enum class AppPattern { plain };

struct AppContext {
  AppConfig config;
  AssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package;
  AppPattern pattern = AppPattern::plain;
  PermissionRegistry registry;
  Capability capability;
  CommandAcl acl;
  // Injected after the shell's own global API, in this order, before the page's scripts run:
  // the notification member, then the updater member. Both do nothing without the global.
  std::vector<std::string> global_api_scripts;
};

// The name of the global object that the shell injects into every page.
inline constexpr std::string_view GLOBAL_API_NAME = "__LUMARO_SHELL__";

// Builds the whole context from the program's constants, its permissions from the names of the
// command table (`commands`: commands.h's command_names()). Aborts the process (std::terminate)
// only when those constants are inconsistent (a version that does not parse).
AppContext build_app_context(std::span<const std::string_view> commands);

}  // namespace lumaro::desktop
