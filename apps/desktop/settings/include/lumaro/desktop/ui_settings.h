// The UI settings file desktop-app.ini in the app's data folder. The reader is lenient (CRLF, a
// byte-order mark, white space, comments, unknown keys and any order) and never fails: what it
// cannot take leaves the default, and a line that is not valid UTF-8 is skipped alone. A user's
// "false" is never lost to the default: a switch that an unreadable line or file may hold is
// taken as false. The writer produces exactly five lines and replaces the file
// through a ".new" file and a rename. KeptUiSettings is the Shell's copy: read and replaced
// under its own lock by any thread; the file is written before the lock is taken.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/json.h"
#include "lumaro/base/log.h"
#include "lumaro/desktop/app_records.h"
#include "lumaro/host_app/file_helpers.h"

namespace lumaro::desktop {

inline constexpr std::string_view UI_SETTINGS_FILE = "desktop-app.ini";

// The language settings the page offers: "system" and the tags of its seventeen catalogs,
// compared exactly as written.
inline constexpr std::array<std::string_view, 18> UI_LANGUAGES = {
    "system", "en", "pt-BR", "pt-PT", "es-419", "es-ES", "de", "fr", "it",
    "nl",     "sv", "da",    "nb",    "fi",     "pl",    "ja", "ko", "zh-Hant"};

// Whether `language` is one of UI_LANGUAGES.
bool is_ui_language(std::string_view language);

// The settings the text holds, over the defaults; bad lines are skipped one by one.
UiSettings parse_ui_settings_text(std::string_view text);

struct UiSettingsRead {
  UiSettings settings;
  std::vector<std::string> unread;  // "ui: ..." log lines for what could not be read
};

// The file's settings: the defaults when it is missing; with both switches off when it is there
// but cannot be read.
UiSettingsRead read_ui_settings_file(const std::filesystem::path& path);

// The five lines the app writes, each ended by a line feed.
std::string ui_settings_file_text(const UiSettings& settings);

// Writes `text` to the path with ".new" appended and renames that over the path, making missing
// folders first (host_app::write_file_atomically: a failure leaves no ".new" file).
[[nodiscard]] std::expected<void, host_app::IoError> write_text_atomically(const std::filesystem::path& path,
                                                                           std::string_view text);

// The `settings` argument of save_ui_settings: an object with exactly the keys language,
// introductionCompletedVersion and the optional booleans updateAutomatically and
// shareUsageData (true when missing), or an array of two to four values in that order. The
// language is not checked here. The error text says what is wrong.
[[nodiscard]] std::expected<UiSettings, std::string> ui_settings_from_json(const base::JsonValue& value);

class KeptUiSettings {
 public:
  using LogLine = base::LineSink;

  // `data_folder` holds desktop-app.ini; `log` takes the Shell's log lines.
  KeptUiSettings(std::filesystem::path data_folder, UiSettings initial, LogLine log);

  // A copy of the kept settings.
  UiSettings get() const;

  enum class Saved {
    whole,          // the file holds the record and it is kept
    language_kept,  // the language is none of UI_LANGUAGES: the rest was written and kept with
                    // the kept language, so that one field never holds the others back
    not_written,    // a file-system error, logged as "ui: cannot save desktop-app.ini: {error}";
                    // nothing kept
  };
  // Writes the file and keeps the new settings.
  Saved save_ui_settings_file(const UiSettings& settings);

 private:
  const std::filesystem::path data_folder_;
  const LogLine log_;
  mutable std::mutex mutex_;
  UiSettings kept_;
};

}  // namespace lumaro::desktop
