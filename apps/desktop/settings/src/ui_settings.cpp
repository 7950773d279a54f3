/*
 * Reads, writes and keeps the UI settings. File text goes line by line through parse_lines, which
 * applies readable lines at once, turns off switches named on unreadable ones and settles the rest
 * after the last line. JSON input takes a stricter path in ui_settings_from_json, where the first
 * wrong value ends with an error. KeptUiSettings holds the copy in use: a save replaces an unknown
 * language, writes the file and only then replaces the copy that get returns, so a failed write
 * leaves the kept settings as they were.
 */
#include "lumaro/desktop/ui_settings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "lumaro/base/utf8.h"

namespace lumaro::desktop {

using base::JsonValue;

namespace {

constexpr std::string_view BOM = "\xef\xbb\xbf";

std::optional<std::uint32_t> parse_version(std::string_view value) {
  // from_chars takes no plus sign, so one is removed here: "+7" gives 7, while "++7" and "-1" fail
  // the digit check.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // A number past 4294967295 is reported as out of range and counts as no version.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

std::optional<bool> parse_switch(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

std::string_view trim_line(std::string_view line) {
  // Trimmed on both sides of the mark, which may itself follow white space; the loop takes
  // repeated marks, on whichever line they stand.
  line = base::trim_white_space(line);
  while (line.starts_with(BOM)) line.remove_prefix(BOM.size());
  return base::trim_white_space(line);
}

// The key and value of a setting line, each trimmed; none for a blank line, a comment or a line
// without "=".
std::optional<std::pair<std::string_view, std::string_view>> split_line(std::string_view line) {
  line = trim_line(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return std::pair(base::trim_white_space(line.substr(0, equals)), base::trim_white_space(line.substr(equals + 1)));
}

// The switches a user turns off to keep the app from acting on its own. One that an unreadable
// line may hold is taken as off, never as its default.
constexpr std::array<std::pair<std::string_view, bool UiSettings::*>, 2> SWITCHES = {{
    {"update_automatically", &UiSettings::update_automatically},
    {"share_usage_data", &UiSettings::share_usage_data},
}};
// Which kind of line set a switch last.
enum class SetBy : std::uint8_t { none, readable, unreadable };
using SwitchSources = std::array<SetBy, SWITCHES.size()>;

// Later lines win over earlier ones, and a value that cannot be taken leaves the setting as the
// lines before it made it.
void apply_line(UiSettings& settings, SwitchSources& sources, std::string_view line) {
  const auto parts = split_line(line);
  if (!parts) return;
  const auto [key, value] = *parts;
  if (key == "language") {
    if (is_ui_language(value)) settings.language = std::string(value);
  } else if (key == "introduction_completed_version") {
    if (auto number = parse_version(value)) settings.introduction_completed_version = *number;
  }
  for (std::size_t i = 0; i < SWITCHES.size(); ++i) {
    if (key != SWITCHES[i].first) continue;
    // The source is noted only for a value that was taken: after share_usage_data=maybe the switch
    // still counts as not set, and a line with an unreadable key turns it off.
    if (auto on = parse_switch(value)) {
      settings.*SWITCHES[i].second = *on;
      sources[i] = SetBy::readable;
    }
  }
}

// A line that is not valid UTF-8 sets nothing but the switches it may hold, to off: the one its
// key names, or, when its key cannot be read either, every one that no other line sets (`blind`).
void apply_unreadable_line(UiSettings& settings, SwitchSources& sources, bool& blind, std::string_view line) {
  const auto parts = split_line(line);
  if (!parts) return;
  // The lost key may be either switch's. Nothing is turned off yet, because a later line may still
  // set them; parse_lines decides at the end.
  if (!base::is_valid_utf8(parts->first)) {
    blind = true;
    return;
  }
  for (std::size_t i = 0; i < SWITCHES.size(); ++i) {
    if (parts->first != SWITCHES[i].first) continue;
    // The value is not looked at, so a damaged "true" also means off. A later readable line can
    // turn the switch on again.
    settings.*SWITCHES[i].second = false;
    sources[i] = SetBy::unreadable;
  }
}

// The settings of `text`; with `unread`, a log line for each line that is not valid UTF-8 and for
// each switch turned off because of one.
UiSettings parse_lines(std::string_view text, std::vector<std::string>* unread) {
  UiSettings settings;
  SwitchSources sources{};
  bool blind = false;
  // Counts each line, also blank and skipped ones, so the logged number is the line's place in the
  // file, from 1.
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (base::is_valid_utf8(line)) {
      apply_line(settings, sources, line);
      continue;
    }
    apply_unreadable_line(settings, sources, blind, line);
    if (unread) {
      unread->push_back(fmt::format("ui: line {} of {} is not valid UTF-8 and was skipped", number, UI_SETTINGS_FILE));
    }
  }
  for (std::size_t i = 0; i < SWITCHES.size(); ++i) {
    if (blind && sources[i] == SetBy::none) {
      settings.*SWITCHES[i].second = false;
      sources[i] = SetBy::unreadable;
    }
    if (unread && sources[i] == SetBy::unreadable) {
      unread->push_back(fmt::format("ui: {} could not be read and is taken as false", SWITCHES[i].first));
    }
  }
  return settings;
}

std::string invalid(std::string_view what) { return fmt::format("invalid settings: {}", what); }

std::expected<std::uint32_t, std::string> version_value(const JsonValue& value) {
  const auto number = value.as_uint64();
  // Compared before the cast, which would turn 4294967296 into 0.
  if (!number || *number > 0xFFFFFFFFu) return std::unexpected(invalid("introductionCompletedVersion is not a whole number from 0 to 4294967295"));
  return static_cast<std::uint32_t>(*number);
}

std::expected<bool, std::string> switch_value(const JsonValue& value, std::string_view key) {
  if (const bool* on = value.as_bool()) return *on;
  return std::unexpected(invalid(fmt::format("{} is not a boolean", key)));
}

}  // namespace

bool is_ui_language(std::string_view language) {
  return std::ranges::find(UI_LANGUAGES, language) != UI_LANGUAGES.end();
}

UiSettings parse_ui_settings_text(std::string_view text) { return parse_lines(text, nullptr); }

UiSettingsRead read_ui_settings_file(const std::filesystem::path& path) {
  UiSettingsRead read;
  // Both switches go off on top of the defaults, since the file's own settings are applied only at
  // the very end.
  const auto cannot_read = [&](const std::error_code& error) {
    // The file is there, so the switches it holds may be off.
    for (const auto& [name, field] : SWITCHES) read.settings.*field = false;
    read.unread.push_back(fmt::format("ui: cannot read {}: {}; update_automatically and share_usage_data are taken "
                                      "as false",
                                      UI_SETTINGS_FILE, error.message()));
    return read;
  };
  std::error_code status_error;
  const auto status = std::filesystem::status(path, status_error);
  // Comes before the error test because status may set the error for a missing file too; in the
  // other order a first start would turn both switches off.
  if (status.type() == std::filesystem::file_type::not_found) return read;
  if (status_error) return cannot_read(status_error);
  if (std::filesystem::is_directory(status)) return cannot_read(std::make_error_code(std::errc::is_a_directory));
  // Cleared so that an old error is not reported for this open; EIO is used when the open sets
  // none.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return cannot_read(std::error_code(errno != 0 ? errno : EIO, std::system_category()));
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return cannot_read(std::make_error_code(std::errc::io_error));
  read.settings = parse_lines(text, &read.unread);
  return read;
}

std::string ui_settings_file_text(const UiSettings& settings) {
  // fmt prints booleans as true and false, the words parse_switch takes. The language goes in
  // unescaped, so save_ui_settings_file passes either one it has checked or the kept one.
  return fmt::format(
      "# Lumaro desktop app settings, written by the app.\n"
      "language={}\n"
      "introduction_completed_version={}\n"
      "update_automatically={}\n"
      "share_usage_data={}\n",
      settings.language, settings.introduction_completed_version, settings.update_automatically,
      settings.share_usage_data);
}

std::expected<void, host_app::IoError> write_text_atomically(const std::filesystem::path& path, std::string_view text) {
  return host_app::write_file_atomically(path, text);
}

std::expected<UiSettings, std::string> ui_settings_from_json(const JsonValue& value) {
  UiSettings settings;
  if (const auto* items = value.as_array()) {
    // Values count by position: ["de", 3, false] sets the language, the version and
    // update_automatically, and share_usage_data keeps its default.
    if (items->size() < 2 || items->size() > 4) return std::unexpected(invalid("expected two to four values"));
    const auto* language = (*items)[0].as_string();
    if (!language) return std::unexpected(invalid("language is not a string"));
    settings.language = *language;
    auto version = version_value((*items)[1]);
    if (!version) return std::unexpected(version.error());
    settings.introduction_completed_version = *version;
    if (items->size() > 2) {
      auto on = switch_value((*items)[2], "updateAutomatically");
      if (!on) return std::unexpected(on.error());
      settings.update_automatically = *on;
    }
    if (items->size() > 3) {
      auto on = switch_value((*items)[3], "shareUsageData");
      if (!on) return std::unexpected(on.error());
      settings.share_usage_data = *on;
    }
    return settings;
  }
  const auto* members = value.as_object();
  if (!members) return std::unexpected(invalid("expected an object"));
  // Without these flags a missing key would look like its default.
  bool has_language = false;
  bool has_version = false;
  for (const auto& [key, item] : *members) {
    if (key == "language") {
      const auto* language = item.as_string();
      if (!language) return std::unexpected(invalid("language is not a string"));
      settings.language = *language;
      has_language = true;
    } else if (key == "introductionCompletedVersion") {
      auto version = version_value(item);
      if (!version) return std::unexpected(version.error());
      settings.introduction_completed_version = *version;
      has_version = true;
    } else if (key == "updateAutomatically" || key == "shareUsageData") {
      auto on = switch_value(item, key);
      if (!on) return std::unexpected(on.error());
      (key == "updateAutomatically" ? settings.update_automatically : settings.share_usage_data) = *on;
    } else {
      // Unlike the file reader, this refuses unknown keys. The key is shown as JSON text, so
      // quotes and control characters in it come out escaped.
      return std::unexpected(invalid(fmt::format("unknown key {}", JsonValue(key).compact())));
    }
  }
  if (!has_language) return std::unexpected(invalid("language is missing"));
  if (!has_version) return std::unexpected(invalid("introductionCompletedVersion is missing"));
  return settings;
}

KeptUiSettings::KeptUiSettings(std::filesystem::path data_folder, UiSettings initial, LogLine log)
    : data_folder_(std::move(data_folder)), log_(std::move(log)), kept_(std::move(initial)) {}

UiSettings KeptUiSettings::get() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

KeptUiSettings::Saved KeptUiSettings::save_ui_settings_file(const UiSettings& settings) {
  UiSettings taken = settings;
  const bool whole = is_ui_language(settings.language);
  // get takes the lock itself and lets it go; the mutex is not recursive, so this must not run
  // with it held.
  if (!whole) taken.language = get().language;
  if (auto written = write_text_atomically(data_folder_ / UI_SETTINGS_FILE, ui_settings_file_text(taken));
      !written) {
    // An empty sink is allowed. No lock is held here, so the log function may call get.
    if (log_) log_(fmt::format("ui: cannot save {}: {}", UI_SETTINGS_FILE, written.error().text()));
    return Saved::not_written;
  }
  std::lock_guard lock(mutex_);
  kept_ = std::move(taken);
  // With "de" kept, a save of language "xx" writes and keeps "de" and returns language_kept.
  return whole ? Saved::whole : Saved::language_kept;
}

}  // namespace lumaro::desktop
