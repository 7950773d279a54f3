// The user's folders and languages as this computer gives them, read from the environment.
//
// data_folder stands in for %LOCALAPPDATA%\LumaroApp: $LOCALAPPDATA/LumaroApp when LOCALAPPDATA
// is set, else $XDG_DATA_HOME/LumaroApp, else $HOME/.local/share/LumaroApp; nothing when none of
// the three is set (an empty value counts as unset).
// preferred_ui_languages stands in for the user's preferred UI languages: the entries of
// LANGUAGE (colon-separated), then the messages locale (the first set of LC_ALL, LC_MESSAGES and
// LANG), each without its ".codeset" and "@modifier"; "C" and "POSIX" name no language, and a
// name given twice is listed once.
// Pure functions of the lookup they are given; system_environment reads the process's
// environment and is safe while nothing changes it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::engine_platform {

inline constexpr std::string_view APP_FOLDER_NAME = "LumaroApp";

// The value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup system_environment();

std::optional<std::filesystem::path> data_folder(const EnvLookup& env = system_environment());

std::vector<std::string> preferred_ui_languages(const EnvLookup& env = system_environment());

// The tag of the first preferred UI language after the discovery tag rule ("de_DE" -> "de-DE"),
// or nothing when there is none or it is not a tag.
std::optional<std::string> host_language_tag(const EnvLookup& env = system_environment());

}  // namespace lumaro::engine_platform
