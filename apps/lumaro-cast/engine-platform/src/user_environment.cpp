/*
 * Turns environment variables into a data folder, a list of languages and one language tag. Each
 * lookup goes through the EnvLookup it is given, so a scripted one can replace the process's
 * environment. host_language_tag builds on preferred_ui_languages, which passes each locale
 * through language_of and drops duplicates.
 */
#include "lumaro/engine_platform/user_environment.h"

#include <algorithm>
#include <cstdlib>

#include "lumaro/host_core/host_server.h"

namespace lumaro::engine_platform {

namespace {

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// "de_DE.UTF-8@euro" -> "de_DE"; nothing for the C and POSIX locales.
std::optional<std::string> language_of(std::string_view locale) {
  // Without a "." or "@" the whole name stays. The cut comes before the test for C, so that
  // "C.UTF-8" also counts as no language.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  return std::string(locale);
}

void add_language(std::vector<std::string>& names, std::string_view locale) {
  auto name = language_of(locale);
  if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
}

}  // namespace

EnvLookup system_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The copy adds the terminating null that getenv needs and a string_view need not have.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> data_folder(const EnvLookup& env) {
  if (auto local = non_empty(env, "LOCALAPPDATA")) return std::filesystem::path(*local) / APP_FOLDER_NAME;
  if (auto xdg = non_empty(env, "XDG_DATA_HOME")) return std::filesystem::path(*xdg) / APP_FOLDER_NAME;
  if (auto home = non_empty(env, "HOME")) {
    return std::filesystem::path(*home) / ".local" / "share" / APP_FOLDER_NAME;
  }
  return std::nullopt;
}

std::vector<std::string> preferred_ui_languages(const EnvLookup& env) {
  std::vector<std::string> names;
  if (auto list = non_empty(env, "LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      // "fr_CA:en_US" gives fr_CA and leaves "en_US"; the next round finds no colon, takes the
      // rest and ends. An empty entry, as in "de::fr", adds nothing.
      const std::size_t colon = rest.find(':');
      add_language(names, rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto locale = non_empty(env, name)) {
      add_language(names, *locale);
      // The first variable set decides even when it names no language: LC_ALL=C hides LANG=de_DE.
      break;
    }
  }
  return names;
}

std::optional<std::string> host_language_tag(const EnvLookup& env) {
  // The lambda refers to env, so it is valid only during this call.
  return host_core::preferred_language_tag([&env] { return preferred_ui_languages(env); });
}

}  // namespace lumaro::engine_platform
