#include "lumaro/desktop/ui_settings.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "lumaro/base/utf8.h"

namespace lumaro::desktop {

using base::JsonValue;

namespace {

constexpr std::string_view BOM = "\xef\xbb\xbf";

std::optional<std::uint32_t> parse_version(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

std::optional<bool> parse_switch(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

void apply_line(UiSettings& settings, std::string_view line) {
  line = base::trim_white_space(line);
  while (line.starts_with(BOM)) line.remove_prefix(BOM.size());
  line = base::trim_white_space(line);
  if (line.empty() || line.front() == '#') return;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view key = base::trim_white_space(line.substr(0, equals));
  const std::string_view value = base::trim_white_space(line.substr(equals + 1));
  if (key == "language") {
    if (is_ui_language(value)) settings.language = std::string(value);
  } else if (key == "introduction_completed_version") {
    if (auto number = parse_version(value)) settings.introduction_completed_version = *number;
  } else if (key == "update_automatically") {
    if (auto on = parse_switch(value)) settings.update_automatically = *on;
  } else if (key == "share_usage_data") {
    if (auto on = parse_switch(value)) settings.share_usage_data = *on;
  }
}

std::string invalid(std::string_view what) { return fmt::format("invalid settings: {}", what); }

std::expected<std::uint32_t, std::string> version_value(const JsonValue& value) {
  const auto number = value.as_uint64();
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

UiSettings parse_ui_settings_text(std::string_view text) {
  UiSettings settings;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    apply_line(settings, line);
  }
  return settings;
}

UiSettings read_ui_settings_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || !base::is_valid_utf8(text)) return {};
  return parse_ui_settings_text(text);
}

std::string ui_settings_file_text(const UiSettings& settings) {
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
  auto written = host_app::write_file_atomically(path, text);
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(path.string() + ".new", ignored);
  }
  return written;
}

std::expected<UiSettings, std::string> ui_settings_from_json(const JsonValue& value) {
  UiSettings settings;
  if (const auto* items = value.as_array()) {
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
  if (!whole) taken.language = get().language;
  if (auto written = write_text_atomically(data_folder_ / UI_SETTINGS_FILE, ui_settings_file_text(taken));
      !written) {
    if (log_) log_(fmt::format("ui: cannot save {}: {}", UI_SETTINGS_FILE, written.error().text()));
    return Saved::not_written;
  }
  std::lock_guard lock(mutex_);
  kept_ = std::move(taken);
  return whole ? Saved::whole : Saved::language_kept;
}

bool save_ui_settings(KeptUiSettings& kept, const UiSettings& settings,
                      const std::function<void(bool)>& set_usage_sharing,
                      const std::function<void(bool)>& configure_crash_reporting) {
  const auto saved = kept.save_ui_settings_file(settings);
  if (saved == KeptUiSettings::Saved::not_written) return false;
  if (set_usage_sharing) set_usage_sharing(settings.share_usage_data);
  if (configure_crash_reporting) configure_crash_reporting(settings.share_usage_data);
  return saved == KeptUiSettings::Saved::whole;
}

}  // namespace lumaro::desktop
