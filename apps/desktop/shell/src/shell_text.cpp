/*
 * Makes incoming strings fit for the tray. Text first loses its control characters and outer
 * blanks, then is cut to a length between whole characters, never inside one. clean_tray_words
 * applies this to a whole set of words and falls back to the current label or tooltip when nothing
 * is left.
 */
#include "lumaro/desktop/shell_text.h"

#include "lumaro/base/utf8.h"

namespace lumaro::desktop {

std::string clean_text(std::string_view text) {
  std::u32string chars;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = base::decode_utf8_lossy(text, pos);
    // Runs before the trim, so that a text made only of controls, such as "\x01\x02", ends up
    // empty.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
    chars.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && base::is_white_space(chars[begin])) ++begin;
  while (end > begin && base::is_white_space(chars[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) base::append_utf8(out, chars[i]);
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) base::decode_utf8_lossy(text, pos);
  return std::string(text.substr(0, pos));
}

std::string truncate_utf16(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  std::size_t units = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = base::decode_utf8_lossy(text, next);
    // A character above 0xFFFF takes a surrogate pair: after 126 units with a limit of 127 it
    // would reach 128, so it is left out whole.
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    if (units + width > limit) break;
    units += width;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

std::string tray_label(std::string_view label, std::string_view fallback) {
  std::string cleaned = first_chars(clean_text(label), 80);
  return cleaned.empty() ? std::string(fallback) : cleaned;
}

TrayWords default_tray_words() { return TrayWords{}; }

TrayWords clean_tray_words(const TrayWordsInput& next, const TrayWords& current) {
  TrayWords words;
  words.tooltip = truncate_utf16(clean_text(next.tooltip), 127);
  if (words.tooltip.empty()) words.tooltip = current.tooltip;
  words.open = tray_label(next.open, current.open);
  words.disconnect = tray_label(next.disconnect, current.disconnect);
  words.turn = next.turn ? tray_label(*next.turn, current.turn) : current.turn;
  words.quit = tray_label(next.quit, current.quit);
  words.disconnect_enabled = next.disconnect_enabled;
  // turn_id and turn_to are set together or not at all; the current pair is not carried over.
  if (next.turn_id && next.turn_to && next.turn_id->starts_with("forget:") && next.turn_id->size() >= 7 &&
      next.turn_id->size() <= 200 && (*next.turn_to == "portrait" || *next.turn_to == "landscape")) {
    words.turn_id = next.turn_id;
    words.turn_to = next.turn_to;
  }
  // An absent or blank update leaves the entry unset, with no fallback to the current one.
  if (next.update) {
    std::string update = first_chars(clean_text(*next.update), 80);
    if (!update.empty()) words.update = std::move(update);
  }
  return words;
}

}  // namespace lumaro::desktop
