// Text cleaning for what the page sends: control characters, length limits by characters and
// by UTF-16 units, and the tray's words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::desktop {

// U+0000-U+001F and U+007F-U+009F become blanks, then white space is trimmed at both ends.
// Invalid UTF-8 is read as U+FFFD.
std::string clean_text(std::string_view text);

// The first `count` characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

// The longest prefix of whole characters whose UTF-16 length is at most `limit`.
std::string truncate_utf16(std::string_view text, std::size_t limit);

// clean_text and the first 80 characters; `fallback` when that is empty.
std::string tray_label(std::string_view label, std::string_view fallback);

// The tray's texts, as the page sends them with update_tray.
struct TrayWords {
  std::string tooltip = "KIVO";
  std::string open = "Open KIVO";
  std::string disconnect = "Disconnect";
  std::string turn = "Turn to portrait";
  std::string quit = "Quit";
  std::optional<std::string> turn_id;  // with turn_to, or neither
  std::optional<std::string> turn_to;  // "portrait" or "landscape"
  std::optional<std::string> update;   // the waiting update's item; none without
  bool disconnect_enabled = false;
  bool operator==(const TrayWords&) const = default;
};

TrayWords default_tray_words();

// The words sent by the page (`turn` may be absent), cleaned, with `current` as fallback.
struct TrayWordsInput {
  std::string tooltip;
  std::string open;
  std::string disconnect;
  std::optional<std::string> turn;
  std::string quit;
  std::optional<std::string> turn_id;
  std::optional<std::string> turn_to;
  std::optional<std::string> update;
  bool disconnect_enabled = false;
};

TrayWords clean_tray_words(const TrayWordsInput& next, const TrayWords& current);

}  // namespace lumaro::desktop
