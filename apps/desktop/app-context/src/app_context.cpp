#include "lumaro/desktop/app_context.h"

#include <cctype>
#include <charconv>
#include <exception>

#include "lumaro/base/panic.h"
#include "lumaro/desktop/content_security_policy.h"

namespace lumaro::desktop {
namespace {

constexpr std::string_view PACKAGE_VERSION = "0.1.2";

// Members that the shell's plugins add to the global object; both refuse to run without it.
constexpr std::string_view NOTIFICATION_SCRIPT = R"js((function () {
  var api = window.__LUMARO_SHELL__;
  if (!api || !api.core) return;
  Object.defineProperty(api, "notification", { enumerable: true, value: Object.freeze({
    isPermissionGranted: function () { return api.core.invoke("plugin:notification|is_permission_granted"); },
    requestPermission: function () { return api.core.invoke("plugin:notification|request_permission"); },
    sendNotification: function (options) { return api.core.invoke("plugin:notification|notify", { options: options }); }
  }) });
})();)js";

constexpr std::string_view UPDATER_SCRIPT = R"js((function () {
  var api = window.__LUMARO_SHELL__;
  if (!api || !api.core) return;
  Object.defineProperty(api, "updater", { enumerable: true, value: Object.freeze({
    check: function (options) { return api.core.invoke("plugin:updater|check", options || {}); },
    download: function (options) { return api.core.invoke("plugin:updater|download", options || {}); },
    install: function (options) { return api.core.invoke("plugin:updater|install", options || {}); },
    downloadAndInstall: function (options) { return api.core.invoke("plugin:updater|download_and_install", options || {}); }
  }) });
})();)js";

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const auto part = s.substr(start, end - start);
    if (part.empty()) return false;
    for (const char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!identifiers(version.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!identifiers(version.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = number(text.substr(0, first));
  const auto minor = number(text.substr(first + 1, second - first - 1));
  const auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

AppContext build_app_context(std::span<const std::string_view> commands) {
  AppConfig config;
  config.product_name = "KIVO";
  config.identifier = "com.quelmark.kivo";
  config.content_security_policy = std::string(CONTENT_SECURITY_POLICY);
  config.frozen_directives = {"style-src"};
  config.global_api = true;
  config.frontend_dist = "../../target/desktop-ui";
  config.bundle_icons = {"icons/windows/app.ico", "icons/macos-app.png"};

  const auto version = parse_semantic_version(PACKAGE_VERSION);
  if (!version) base::panic("the package version is not a semantic version");
  PackageInfo package{config.product_name, *version, "",
                      "KIVO puts a tablet or phone beside this computer as an extra display (lumaro).", "desktop"};

  auto registry = permission_registry(commands);
  auto capability = desktop_capability(commands);
  auto acl = CommandAcl::resolve(registry, capability);
  std::vector<std::string> scripts;
  if (config.global_api) scripts = {std::string(NOTIFICATION_SCRIPT), std::string(UPDATER_SCRIPT)};
  return AppContext{std::move(config), AssetTable::embedded(), std::nullopt, std::move(package), AppPattern::plain,
                    std::move(registry), std::move(capability), std::move(acl), std::move(scripts)};
}

}  // namespace lumaro::desktop
