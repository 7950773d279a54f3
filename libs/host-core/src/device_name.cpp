/*
 * Makes a readable name from a raw device name. The bytes are decoded as UTF-8, underscores and
 * control characters become spaces, and the resulting words are joined again with single spaces.
 * For example, "acme_ACME_TABLET_x2" becomes "acme Tablet x2".
 */
#include "lumaro/host_core/device_name.h"

#include <vector>

#include "lumaro/base/utf8.h"

namespace lumaro::host_core {

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

char32_t name_char(char32_t c) {
  if (c == U'_' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return U' ';
  return c;
}

// Changes words of four or more letters that are all A to Z: "TABLET" becomes "Tablet", while
// "TAB" and "X200" stay.
std::string capitalize_shouting(std::string_view word) {
  if (word.size() < 4) return std::string(word);
  for (char c : word) {
    if (c < 'A' || c > 'Z') return std::string(word);
  }
  std::string out(word);
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

std::string clean_name_chars(std::string_view raw) {
  // Checked on the raw text, because name_char() turns the underscores into spaces.
  const bool had_underscore = raw.find('_') != std::string_view::npos;

  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < raw.size();) {
    const char32_t c = name_char(base::decode_utf8_lossy(raw, pos));
    if (is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      word.clear();
    } else {
      base::append_utf8(word, c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));

  if (had_underscore) {
    for (auto& w : words) w = capitalize_shouting(w);
  }
  // The repeated first word goes only if something follows it; "Duo Duo" stays whole.
  if (words.size() >= 3 && equal_ignoring_ascii_case(words[0], words[1])) {
    words.erase(words.begin() + 1);
  }

  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::string clean_name(std::optional<std::string_view> explicit_name, std::string_view raw) {
  // An explicit name is returned unchanged, even when empty.
  if (explicit_name) return std::string(*explicit_name);
  return clean_name_chars(raw);
}

}  // namespace lumaro::host_core
