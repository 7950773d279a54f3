/*
 * Turns raw bytes into valid UTF-8 and trims messages; both functions return a new string and keep
 * no state.
 */
#include "text.h"

namespace lumaro::capture {

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // The second byte has narrower bounds after E0 and F0, which rules out overlong forms, after
      // ED, which rules out surrogates, and after F4, which ends the range at U+10FFFF.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // The longest valid prefix of a sequence counts as one invalid unit.
    std::size_t len = 1;
    bool ok = need > 0;
    for (std::size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= bytes.size()) {
        ok = false;
        break;
      }
      const std::uint8_t b = bytes[i + k];
      const std::uint8_t min = k == 1 ? lo : 0x80;
      const std::uint8_t max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) {
        ok = false;
        break;
      }
      len = k + 1;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips only the valid prefix, so the byte that broke the sequence is read afresh: F0 9F 98
      // 41 gives one U+FFFD and then the letter A.
      i += len;
    }
  }
  return out;
}

// The NULs go first because they would hide the white space before them: "ok\r\n\0" becomes "ok".
std::string trim_message(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  std::size_t end = text.size();
  while (end > start && space(text[end - 1])) --end;
  return text.substr(start, end - start);
}

}  // namespace lumaro::capture
