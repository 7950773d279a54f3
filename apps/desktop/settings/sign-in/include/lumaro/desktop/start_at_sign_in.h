// Start at sign-in: the value "LumaroApp" (REG_SZ) under the current user's
// Software\Microsoft\Windows\CurrentVersion\Run holds the app's quoted path and --background;
// on a Linux desktop the same entry is the Exec line of an XDG autostart file. The setting lives
// only there: is_on asks the store every time. Safe to call from any thread when the store's
// functions are.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/platform/registry.h"

namespace lumaro::desktop {

inline constexpr std::string_view RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view RUN_VALUE = "LumaroApp";

// The entry's store: read gives the text (none when there is no value), write replaces it, remove
// deletes it (nothing to delete is success). Errors are texts.
struct RunValueStore {
  std::function<std::expected<std::optional<std::string>, std::string>()> read;
  std::function<std::expected<void, std::string>(std::string_view)> write;
  std::function<std::expected<void, std::string>()> remove;
};

// The store over the registry's HKCU Run key.
RunValueStore registry_run_value_store(std::shared_ptr<platform::registry::Registry> registry);

// The XDG autostart file of the app: {XDG_CONFIG_HOME}/autostart/lumaro.desktop, with
// XDG_CONFIG_HOME (when absolute) else {HOME}/.config; nothing when neither is set.
inline constexpr std::string_view AUTOSTART_FILE = "lumaro.desktop";
std::optional<std::filesystem::path> autostart_entry_path(const std::optional<std::string>& xdg_config_home,
                                                          const std::optional<std::string>& home);

// The store over an autostart file (none: every operation fails with "there is no folder for
// the autostart entry (XDG_CONFIG_HOME or HOME is not set)"). write makes the file with the
// entry (a quoted program and its arguments) as its Exec command, remove deletes it (a missing
// file is success), read gives the Exec command back in the entry's form: the program quoted,
// then its arguments. A file without an Exec line reads as an empty text, one that is hidden or
// turned off as none.
RunValueStore autostart_run_value_store(std::optional<std::filesystem::path> file);

// "\"{exe_path}\" --background".
std::string sign_in_entry(const std::filesystem::path& exe_path);

class StartAtSignIn {
 public:
  StartAtSignIn(std::filesystem::path exe_path, RunValueStore store)
      : exe_path_(std::move(exe_path)), store_(std::move(store)) {}

  // On when the stored text, trimmed, equals the entry with ASCII letters compared without case;
  // a read error counts as off.
  bool is_on() const;
  // Writes the entry (replacing any value) or removes it.
  [[nodiscard]] std::expected<void, std::string> set(bool on) const;

 private:
  std::filesystem::path exe_path_;
  RunValueStore store_;
};

}  // namespace lumaro::desktop
