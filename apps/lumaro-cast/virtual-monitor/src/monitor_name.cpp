/*
 * Builds a monitor name of at most 13 ASCII characters from a UTF-8 device name and an index. The
 * device name is decoded one code point at a time, folded to ASCII, split into words and rejoined
 * with single spaces, then prefixed or shortened to the room the index leaves. Folding has to come
 * before any length is measured, since one letter can become two; after it, bytes and characters
 * count the same.
 */
#include "lumaro/virtual_monitor/monitor_name.h"

#include <algorithm>
#include <vector>

namespace lumaro::virtual_monitor {

namespace {

// The next code point of `s` from `i`; malformed bytes give 0xFFFFFFFF (dropped by the fold).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Needs `i` below the size. At least one byte is consumed per call, so the caller's loop ends
  // even on malformed input.
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFFFFFF;
  }
  for (int k = 0; k < extra; ++k) {
    // The byte that breaks a sequence is not consumed, so decoding resumes at it: C3 41 loses the
    // C3 but keeps the "A".
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFFFFFF;
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0xC0 | 0x29 = 0xE9, which folds
    // to "e".
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  // `min` refuses overlong forms, such as C0 80 for zero; surrogates and values past 0x10FFFF are
  // refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFFFFFF;
  return cp;
}

// The plain space is absent because fold_to_ascii has already taken it as printable ASCII.
bool is_fold_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Fold {
  char32_t from;
  char32_t to;  // inclusive
  const char* text;
};

// Sorted by code point.
constexpr Fold kLetters[] = {
    {0xC0, 0xC5, "A"},    {0xC6, 0xC6, "AE"},   {0xC7, 0xC7, "C"},   {0xC8, 0xCB, "E"},   {0xCC, 0xCF, "I"},
    {0xD1, 0xD1, "N"},    {0xD2, 0xD6, "O"},    {0xD8, 0xD8, "O"},   {0xD9, 0xDC, "U"},   {0xDD, 0xDD, "Y"},
    {0xDF, 0xDF, "ss"},   {0xE0, 0xE5, "a"},    {0xE6, 0xE6, "ae"},  {0xE7, 0xE7, "c"},   {0xE8, 0xEB, "e"},
    {0xEC, 0xEF, "i"},    {0xF1, 0xF1, "n"},    {0xF2, 0xF6, "o"},   {0xF8, 0xF8, "o"},   {0xF9, 0xFC, "u"},
    {0xFD, 0xFD, "y"},    {0xFF, 0xFF, "y"},    {0x100, 0x100, "A"}, {0x101, 0x101, "a"}, {0x106, 0x106, "C"},
    {0x107, 0x107, "c"},  {0x10C, 0x10C, "C"},  {0x10D, 0x10D, "c"}, {0x112, 0x112, "E"}, {0x113, 0x113, "e"},
    {0x118, 0x118, "E"},  {0x119, 0x119, "e"},  {0x11A, 0x11A, "E"}, {0x11B, 0x11B, "e"}, {0x11E, 0x11E, "G"},
    {0x11F, 0x11F, "g"},  {0x12A, 0x12A, "I"},  {0x12B, 0x12B, "i"}, {0x130, 0x130, "I"}, {0x131, 0x131, "i"},
    {0x141, 0x141, "L"},  {0x142, 0x142, "l"},  {0x143, 0x143, "N"}, {0x144, 0x144, "n"}, {0x147, 0x147, "N"},
    {0x148, 0x148, "n"},  {0x14C, 0x14C, "O"},  {0x14D, 0x14D, "o"}, {0x150, 0x150, "O"}, {0x151, 0x151, "o"},
    {0x152, 0x152, "OE"}, {0x153, 0x153, "oe"}, {0x158, 0x158, "R"}, {0x159, 0x159, "r"}, {0x15A, 0x15A, "S"},
    {0x15B, 0x15B, "s"},  {0x15E, 0x15E, "S"},  {0x15F, 0x15F, "s"}, {0x160, 0x160, "S"}, {0x161, 0x161, "s"},
    {0x16A, 0x16A, "U"},  {0x16B, 0x16B, "u"},  {0x16E, 0x16E, "U"}, {0x16F, 0x16F, "u"}, {0x170, 0x170, "U"},
    {0x171, 0x171, "u"},  {0x178, 0x178, "Y"},  {0x179, 0x179, "Z"}, {0x17A, 0x17A, "z"}, {0x17B, 0x17B, "Z"},
    {0x17C, 0x17C, "z"},  {0x17D, 0x17D, "Z"},  {0x17E, 0x17E, "z"},
};

const char* folded_letter(char32_t c) {
  // Code points in the gaps between ranges, such as 0xD7, match no entry and give null, which
  // sends the caller on to its later tests.
  for (const Fold& f : kLetters) {
    if (c >= f.from && c <= f.to) return f.text;
  }
  return nullptr;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = std::min(text.find(' ', i), text.size());
    // Leading, trailing and repeated spaces give empty stretches, which are skipped here.
    if (end > i) words.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return words;
}

}  // namespace

std::string fold_to_ascii(std::string_view device_name) {
  std::string out;
  std::size_t i = 0;
  while (i < device_name.size()) {
    const char32_t c = next_code_point(device_name, i);
    // Control characters fail this test; a tab or line break still becomes a space below, and the
    // rest are dropped.
    if (c >= 32 && c <= 126) {
      out.push_back(static_cast<char>(c));
    } else if (const char* letter = folded_letter(c)) {
      out += letter;
    } else if (c == 0x2013 || c == 0x2014) {
      out.push_back('-');
    } else if (c == 0x2018 || c == 0x2019) {
      out.push_back('\'');
    } else if (is_fold_space(c)) {
      out.push_back(' ');
    }
  }
  return out;
}

std::string shorten_name(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return std::string(text);
  // Words split at single spaces: empty words stay, as they count a character each.
  std::string run;
  std::size_t i = 0;
  bool first = true;
  // `<=` also visits the empty word after a trailing space; find and substr both accept a start
  // equal to the size.
  while (i <= text.size()) {
    const std::size_t end = std::min(text.find(' ', i), text.size());
    const std::string_view word = text.substr(i, end - i);
    // Counts the joining space before the word. With a budget of 13, "Living Room Tablet" grows to
    // 6, then 11; the third word would make 18, so "Living Room" is returned.
    const std::size_t length = run.size() + (first ? 0 : 1) + word.size();
    if (length > budget) break;
    if (!first) run.push_back(' ');
    run += word;
    first = false;
    i = end + 1;
  }
  // `first` is still set only when the very first word was too long, so that word is cut.
  if (first) return std::string(text.substr(0, budget));
  return run;
}

std::string monitor_display_name(std::string_view device_name, std::uint32_t index) {
  const std::string suffix = index < 2 ? std::string() : " " + std::to_string(index);
  // The suffix is paid for first, so it is never cut off: index 2 takes two characters and leaves
  // 11.
  const std::size_t budget = suffix.size() + 1 > kMonitorNameLimit ? 1 : kMonitorNameLimit - suffix.size();
  const std::string folded = fold_to_ascii(device_name);
  std::string joined;
  for (std::string_view word : words_of(folded)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  std::string base;
  if (joined.empty()) {
    // The 12-character default fits whole without a suffix; at index 2 only its first word stays.
    base = shorten_name("KIVO Display", budget);
  } else if (5 + joined.size() <= budget) {
    base = "KIVO " + joined;
  } else {
    base = shorten_name(joined, budget);
  }
  return base + suffix;
}

}  // namespace lumaro::virtual_monitor
