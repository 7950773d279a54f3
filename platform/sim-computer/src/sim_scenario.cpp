/*
 * Builds up a simulated computer from text in which each line is blank, a # comment, or a keyword
 * followed by name=value settings. apply_scenario cuts the text into lines and passes them to one
 * Reader, which splits a line, checks its settings and calls the computer. Lines take effect at
 * once and in order, so an output belongs to the nearest adapter line above it, and an error
 * leaves the lines before it applied. Helpers report a Fail without a position; apply_scenario
 * adds the line number. The load functions return their new computer only if the whole text was
 * read.
 */
#include "lumaro/platform/sim_scenario.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lumaro/base/try.h"

namespace lumaro::platform::sim {

namespace {

// Both size limits are inclusive: the checks refuse only what is larger, so a text of exactly 1
// MiB and a line of exactly 4096 bytes still pass.
constexpr std::size_t MAX_FILE = 1 << 20;
constexpr std::size_t MAX_LINE = 4096;
constexpr std::size_t MAX_ADAPTERS = 64;
constexpr std::size_t MAX_OUTPUTS = 64;
// Longest texts kept, counted in UTF-16 units rather than characters; longer ones are cut, not
// refused.
constexpr std::size_t DESCRIPTION_UNITS = 128;
constexpr std::size_t DEVICE_NAME_UNITS = 32;
constexpr std::size_t FRIENDLY_NAME_UNITS = 64;
// Bounds both the source count of an adapter (1 to 64) and the source number of an output (0 to
// 63). It is signed because parse_int takes signed limits.
constexpr std::int64_t MAX_SOURCES = 64;

// One setting's value. Only one of raw and units is filled, depending on quoted, so code that
// compares raw with a word such as yes tests quoted first and a text can't pass for the word.
struct Value {
  bool quoted = false;
  std::string raw;       // as written (unquoted values)
  std::u16string units;  // quoted values with escapes resolved
};

using Attributes = std::map<std::string, Value, std::less<>>;

// Why a line was refused, without its number: the helpers don't know where they are in the text,
// and apply_scenario turns this into a ScenarioError that does.
struct Fail {
  std::string message;
};

// Wide enough for any 64-bit magnitude with either sign. __extension__ keeps pedantic builds from
// warning about the non-standard type.
__extension__ typedef __int128 i128;

// The carriage return counts as a space, so lines that end in CR LF read the same as lines that
// end in LF alone.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Code points from 0x10000 up become a surrogate pair. For 0x1F600 the offset is 0xF600: its upper
// bits give 0xD800 + 0x3D = 0xD83D, its lower ten bits 0xDC00 + 0x200 = 0xDE00. Callers must keep
// cp at or below 0x10FFFF, or the first unit leaves the surrogate range.
void append_code_point(std::u16string& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Reads `"..."` starting at line[i] == '"'; i ends after the closing quote.
std::expected<std::u16string, Fail> read_quoted(std::string_view line, std::size_t& i) {
  std::u16string out;
  std::string plain;  // UTF-8 bytes since the last escape
  auto flush = [&] {
    out += utf16_from_utf8(plain);
    plain.clear();
  };
  ++i;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      ++i;
      flush();
      return out;
    }
    if (c != '\\') {
      plain.push_back(c);
      ++i;
      continue;
    }
    // A backslash at the very end of the line has nothing to escape, so the text counts as
    // unterminated.
    if (i + 1 >= line.size()) break;
    const char e = line[i + 1];
    i += 2;
    switch (e) {
      case '\\': plain.push_back('\\'); break;
      case '"': plain.push_back('"'); break;
      case 'n': plain.push_back('\n'); break;
      case 't': plain.push_back('\t'); break;
      case 'u': {
        if (i >= line.size() || line[i] != '{') return std::unexpected(Fail{"\\u must be followed by {hex}"});
        const std::size_t close = line.find('}', i);
        // i stands on the opening brace, so close - i - 1 is the number of digits, and one to six
        // are allowed. {1F600} has its closing brace at i + 6 and thus five digits.
        if (close == std::string_view::npos || close == i + 1 || close - i - 1 > 6) {
          return std::unexpected(Fail{"bad \\u{...} escape"});
        }
        std::uint32_t cp = 0;
        const auto digits = line.substr(i + 1, close - i - 1);
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, 16);
        // from_chars stops at the first character that is no hex digit and still reports success,
        // so {12G4} is caught only by comparing ptr with the end.
        if (ec != std::errc() || ptr != digits.data() + digits.size() || cp > 0x10FFFF) {
          return std::unexpected(Fail{"bad \\u{...} escape"});
        }
        flush();
        append_code_point(out, cp);
        i = close + 1;
        break;
      }
      default:
        return std::unexpected(Fail{fmt::format("unknown escape \\{}", e)});
    }
  }
  return std::unexpected(Fail{"unterminated text"});
}

// Splits a line into its first word and its settings. Neither the keyword nor the names are judged
// here; Reader::line and check_keys do that.
std::expected<std::pair<std::string, Attributes>, Fail> split_line(std::string_view line) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && is_space(line[i])) ++i;
  };
  skip();
  std::size_t start = i;
  while (i < line.size() && !is_space(line[i])) ++i;
  std::string keyword(line.substr(start, i - start));
  Attributes attrs;
  for (;;) {
    skip();
    if (i >= line.size()) break;
    start = i;
    while (i < line.size() && line[i] != '=' && !is_space(line[i])) ++i;
    std::string key(line.substr(start, i - start));
    // The name ended at a space or at the end of the line instead of at '='. So left = 5 with
    // spaces is refused, and so is a # comment after the settings: only a whole line can be a
    // comment.
    if (i >= line.size() || line[i] != '=' || key.empty()) {
      return std::unexpected(Fail{fmt::format("expected name=value, found \"{}\"", key)});
    }
    ++i;
    Value v;
    if (i < line.size() && line[i] == '"') {
      auto text = read_quoted(line, i);
      if (!text) return std::unexpected(text.error());
      v.quoted = true;
      v.units = std::move(*text);
      // Without this, name="a"left=3 would be read as two settings.
      if (i < line.size() && !is_space(line[i])) return std::unexpected(Fail{"text must be followed by a space"});
    } else {
      // An unquoted value runs to the next space, so any '=' or quote inside it belongs to the
      // value.
      start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      v.raw = std::string(line.substr(start, i - start));
      if (v.raw.empty()) return std::unexpected(Fail{fmt::format("{} has no value", key)});
    }
    // emplace keeps the first value and reports the second, so a repeated name is an error and
    // neither value silently wins.
    if (!attrs.emplace(key, std::move(v)).second) return std::unexpected(Fail{fmt::format("{} given twice", key)});
  }
  return std::pair{std::move(keyword), std::move(attrs)};
}

// Integer in [lo, hi], decimal or 0x-hex, optionally negative.
std::expected<std::int64_t, Fail> parse_int(const Attributes& a, std::string_view key, std::int64_t lo, std::int64_t hi) {
  // The key must be present: find is used without a check, so callers test has() first. The same
  // holds for parse_bool, parse_text and parse_luid.
  const Value& v = a.find(key)->second;
  if (v.quoted) return std::unexpected(Fail{fmt::format("{} must be a number", key)});
  std::string_view s = v.raw;
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone, so -0x10 gives -16. A bare 0x is too short for this branch; it is
  // read as decimal and refused at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // 2^63 itself is let through because it is the magnitude of the smallest 64-bit integer. The ptr
  // test refuses trailing characters as in 12px, and a second minus sign fails because from_chars
  // takes none for an unsigned type.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || magnitude > (std::uint64_t{1} << 63)) {
    return std::unexpected(Fail{fmt::format("{} is not a number: {}", key, v.raw)});
  }
  // Negated and compared in 128 bits, since 2^63 as a positive number does not fit std::int64_t.
  // Once the value is within lo and hi, the cast back loses nothing.
  const i128 value = negative ? -static_cast<i128>(magnitude) : static_cast<i128>(magnitude);
  if (value < lo || value > hi) {
    return std::unexpected(Fail{fmt::format("{} {} is out of range ({} to {})", key, v.raw, lo, hi)});
  }
  return static_cast<std::int64_t>(value);
}

std::expected<bool, Fail> parse_bool(const Attributes& a, std::string_view key) {
  const Value& v = a.find(key)->second;
  if (!v.quoted && v.raw == "yes") return true;
  if (!v.quoted && v.raw == "no") return false;
  return std::unexpected(Fail{fmt::format("{} must be yes or no", key)});
}

// Gives the units with their escapes already resolved by read_quoted. An empty text "" is
// accepted.
std::expected<std::u16string, Fail> parse_text(const Attributes& a, std::string_view key) {
  const Value& v = a.find(key)->second;
  if (!v.quoted) return std::unexpected(Fail{fmt::format("{} must be \"quoted\"", key)});
  return v.units;
}

// Refuses a misspelt setting, which would otherwise be ignored and leave a default in place. The
// handlers call it before they read anything. The map is sorted, so with several unknown names the
// first in sort order is reported.
std::expected<void, Fail> check_keys(const Attributes& a, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : a) {
    bool ok = false;
    for (std::string_view k : known) ok = ok || k == key;
    if (!ok) return std::unexpected(Fail{fmt::format("unknown setting {}", key)});
  }
  return {};
}

bool has(const Attributes& a, std::string_view key) { return a.find(key) != a.end(); }

std::expected<win32::Luid, Fail> parse_luid(const Attributes& a) {
  const Value& v = a.find("luid")->second;
  const std::size_t colon = v.raw.find(':');
  if (v.quoted || colon == std::string::npos) return std::unexpected(Fail{"luid must be low:high"});
  // The two halves are put under names of their own so that parse_int can read them, hexadecimal
  // included, and name the bad half in its message. The cut is at the first colon; a second one
  // ends up in high and is refused there as not a number.
  Attributes parts;
  parts["low"] = Value{false, v.raw.substr(0, colon), {}};
  parts["high"] = Value{false, v.raw.substr(colon + 1), {}};
  LM_TRY_ASSIGN(auto low, parse_int(parts, "low", 0, std::numeric_limits<std::uint32_t>::max()));
  // The high half may be written signed or as its unsigned 32-bit pattern: -1 and 0xFFFFFFFF both
  // end up as -1 through the casts below.
  LM_TRY_ASSIGN(auto high, parse_int(parts, "high", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::uint32_t>::max()));
  return win32::Luid{static_cast<std::uint32_t>(low), static_cast<std::int32_t>(static_cast<std::uint32_t>(high))};
}

// Applies lines to one computer and remembers what later lines depend on: the current adapter and
// the counts. One Reader must therefore see all the lines of a text, in order.
class Reader {
 public:
  explicit Reader(SimComputer& computer) : computer_(computer) {}

  std::expected<void, Fail> line(std::string_view text) {
    LM_TRY_ASSIGN(auto split, split_line(text));
    auto& [keyword, attrs] = split;
    if (keyword == "adapter") return adapter(attrs);
    if (keyword == "output") return output(attrs);
    if (keyword == "cursor") return cursor(attrs);
    if (keyword == "fault") return fault(attrs);
    if (keyword == "driver_monitors") return driver_monitors(attrs);
    if (keyword == "secure_desktop") {
      // The empty list makes any setting an error: the keyword alone switches the secure desktop
      // on.
      LM_TRY(check_keys(attrs, {}));
      computer_.set_secure_desktop(true);
      return {};
    }
    return std::unexpected(Fail{fmt::format("unknown keyword {}", keyword)});
  }

 private:
  std::expected<void, Fail> adapter(const Attributes& a) {
    LM_TRY(check_keys(a, {"description", "luid", "vendor", "device", "memory_mb", "output5", "feature_level",
                            "sources"}));
    // Counts the adapter lines this Reader has applied, not what the computer already held.
    if (adapters_ >= MAX_ADAPTERS) return std::unexpected(Fail{fmt::format("more than {} adapters", MAX_ADAPTERS)});
    if (!has(a, "description") || !has(a, "luid")) return std::unexpected(Fail{"an adapter needs description and luid"});
    // Optional settings that are not given keep the defaults of AdapterSpec; the same goes for
    // MonitorSpec in output.
    AdapterSpec spec;
    LM_TRY_ASSIGN(auto description, parse_text(a, "description"));
    if (description.size() > DESCRIPTION_UNITS) description.resize(DESCRIPTION_UNITS);
    spec.description = std::move(description);
    LM_TRY_ASSIGN(auto luid, parse_luid(a));
    spec.luid = luid;
    constexpr std::int64_t U32 = std::numeric_limits<std::uint32_t>::max();
    if (has(a, "vendor")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "vendor", 0, U32));
      spec.vendor_id = static_cast<std::uint32_t>(v);
    }
    if (has(a, "device")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "device", 0, U32));
      spec.device_id = static_cast<std::uint32_t>(v);
    }
    if (has(a, "memory_mb")) {
      // Given in MiB and stored in bytes: 512 becomes 536870912. The upper limit of 2^20 MiB gives
      // 2^40 bytes, far from overflowing 64 bits.
      LM_TRY_ASSIGN(auto v, parse_int(a, "memory_mb", 0, 1 << 20));
      spec.memory_bytes = static_cast<std::uint64_t>(v) << 20;
    }
    if (has(a, "output5")) {
      LM_TRY_ASSIGN(auto v, parse_bool(a, "output5"));
      spec.output5 = v;
    }
    if (has(a, "feature_level")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "feature_level", 0, U32));
      spec.max_feature_level = static_cast<std::uint32_t>(v);
    }
    if (has(a, "sources")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "sources", 1, MAX_SOURCES));
      spec.source_count = static_cast<std::uint32_t>(v);
    }
    // Reached only when all settings were read, so a refused line adds no adapter. From here on
    // outputs go to this adapter, and their count starts again at zero.
    current_adapter_ = computer_.add_adapter(std::move(spec));
    outputs_ = 0;
    ++adapters_;
    return {};
  }

  std::expected<void, Fail> output(const Attributes& a) {
    LM_TRY(check_keys(a, {"name", "left", "top", "width", "height", "right", "bottom", "attached", "refresh_mhz",
                            "format", "content", "target_id", "source", "friendly_name", "pnp",
                            "edid_manufacturer", "edid_product", "edid_valid", "technology", "exact_mode"}));
    if (!current_adapter_) return std::unexpected(Fail{"an output needs an adapter above it"});
    if (outputs_ >= MAX_OUTPUTS) return std::unexpected(Fail{fmt::format("more than {} outputs on one adapter", MAX_OUTPUTS)});
    if (!has(a, "name")) return std::unexpected(Fail{"an output needs a name"});
    MonitorSpec spec;
    LM_TRY_ASSIGN(auto name, parse_text(a, "name"));
    if (name.size() > DEVICE_NAME_UNITS) name.resize(DEVICE_NAME_UNITS);
    spec.device_name = std::move(name);
    constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t U32 = std::numeric_limits<std::uint32_t>::max();
    std::int64_t left = 0;
    std::int64_t top = 0;
    if (has(a, "left")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "left", I32_MIN, I32_MAX));
      left = v;
    }
    if (has(a, "top")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "top", I32_MIN, I32_MAX));
      top = v;
    }
    // Equal answers mean that both or neither were given. Each axis needs just one of the two
    // forms, but the axes may differ, as in width with bottom.
    if (has(a, "width") == has(a, "right") || has(a, "height") == has(a, "bottom")) {
      return std::unexpected(Fail{"an output needs width or right, and height or bottom"});
    }
    std::int64_t right = 0;
    std::int64_t bottom = 0;
    if (has(a, "width")) {
      // The width may go up to the unsigned maximum because left may be negative: from -2147483648
      // a width of 4294967295 just reaches 2147483647. The sum is made in 64 bits, and only its
      // upper end needs a check since the width is never negative. With left=-1920 and width=1920,
      // right is 0.
      LM_TRY_ASSIGN(auto v, parse_int(a, "width", 0, U32));
      right = left + v;
      if (right > I32_MAX) return std::unexpected(Fail{"left + width does not fit 32 bits"});
    } else {
      LM_TRY_ASSIGN(auto v, parse_int(a, "right", I32_MIN, I32_MAX));
      right = v;
    }
    if (has(a, "height")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "height", 0, U32));
      bottom = top + v;
      if (bottom > I32_MAX) return std::unexpected(Fail{"top + height does not fit 32 bits"});
    } else {
      LM_TRY_ASSIGN(auto v, parse_int(a, "bottom", I32_MIN, I32_MAX));
      bottom = v;
    }
    spec.rect = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right),
                 static_cast<std::int32_t>(bottom)};
    if (has(a, "attached")) {
      LM_TRY_ASSIGN(auto v, parse_bool(a, "attached"));
      spec.attached = v;
    }
    if (has(a, "refresh_mhz")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "refresh_mhz", 1, U32));
      spec.refresh_mhz = static_cast<std::uint32_t>(v);
    }
    if (has(a, "format")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "format", 0, U32));
      spec.format = static_cast<std::uint32_t>(v);
    }
    if (has(a, "content")) {
      const Value& v = a.find("content")->second;
      if (!v.quoted && v.raw == "desktop") {
        spec.content = MonitorContent::Desktop;
      } else if (!v.quoted && v.raw == "none") {
        spec.content = MonitorContent::None;
      } else if (!v.quoted && v.raw == "animated") {
        spec.content = MonitorContent::Animated;
      } else {
        return std::unexpected(Fail{"content must be desktop, none or animated"});
      }
    }
    // Has to succeed before the monitor is added, so that a bad target setting leaves the computer
    // without a half-described monitor.
    LM_TRY(display_target(a, spec));
    computer_.add_monitor(*current_adapter_, std::move(spec));
    ++outputs_;
    return {};
  }

  // The monitor's settings as a display target.
  static std::expected<void, Fail> display_target(const Attributes& a, MonitorSpec& spec) {
    constexpr std::int64_t U32 = std::numeric_limits<std::uint32_t>::max();
    constexpr std::int64_t U16 = std::numeric_limits<std::uint16_t>::max();
    if (has(a, "target_id")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "target_id", 0, U32));
      spec.target_id = static_cast<std::uint32_t>(v);
    }
    if (has(a, "source")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "source", 0, MAX_SOURCES - 1));
      spec.source_id = static_cast<std::uint32_t>(v);
    }
    if (has(a, "friendly_name")) {
      LM_TRY_ASSIGN(auto name, parse_text(a, "friendly_name"));
      if (name.size() > FRIENDLY_NAME_UNITS) name.resize(FRIENDLY_NAME_UNITS);
      spec.friendly_name = std::move(name);
    }
    // Both write the same field, one from letters and one as a raw number, so giving both is
    // refused instead of letting one overwrite the other.
    if (has(a, "pnp") && has(a, "edid_manufacturer")) {
      return std::unexpected(Fail{"give pnp or edid_manufacturer, not both"});
    }
    if (has(a, "pnp")) {
      LM_TRY_ASSIGN(auto text, parse_text(a, "pnp"));
      std::uint16_t packed = 0;
      // Packs five bits per letter, with A as 1 and Z as 26, the first letter highest. ABC gives 1
      // << 10 | 2 << 5 | 3 = 1091. A longer text would push the first letters out of the 16 bits,
      // but the length check after the loop refuses it before packed is used.
      for (char16_t c : text) {
        if (c < u'A' || c > u'Z') return std::unexpected(Fail{"pnp must be three letters A to Z"});
        packed = static_cast<std::uint16_t>(packed << 5 | (c - u'A' + 1));
      }
      if (text.size() != 3) return std::unexpected(Fail{"pnp must be three letters A to Z"});
      spec.edid_manufacturer_id = packed;
    }
    if (has(a, "edid_manufacturer")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "edid_manufacturer", 0, U16));
      spec.edid_manufacturer_id = static_cast<std::uint16_t>(v);
    }
    if (has(a, "edid_product")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "edid_product", 0, U16));
      spec.edid_product_code_id = static_cast<std::uint16_t>(v);
    }
    if (has(a, "edid_valid")) {
      LM_TRY_ASSIGN(auto v, parse_bool(a, "edid_valid"));
      spec.edid_ids_valid = v;
    }
    if (has(a, "technology")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "technology", 0, U32));
      spec.output_technology = static_cast<std::uint32_t>(v);
    }
    if (has(a, "exact_mode")) {
      LM_TRY_ASSIGN(auto v, parse_bool(a, "exact_mode"));
      spec.accepts_target_mode = v;
    }
    return {};
  }

  std::expected<void, Fail> cursor(const Attributes& a) {
    LM_TRY(check_keys(a, {"x", "y", "visible"}));
    if (!has(a, "x") || !has(a, "y")) return std::unexpected(Fail{"a cursor needs x and y"});
    constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();
    LM_TRY_ASSIGN(auto x, parse_int(a, "x", I32_MIN, I32_MAX));
    LM_TRY_ASSIGN(auto y, parse_int(a, "y", I32_MIN, I32_MAX));
    computer_.move_cursor(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
    if (has(a, "visible")) {
      LM_TRY_ASSIGN(auto v, parse_bool(a, "visible"));
      computer_.show_cursor(v);
    }
    return {};
  }

  // op is a quoted text and reaches the computer as UTF-8. Without times the fault is injected for
  // one occurrence, and without skip for none skipped.
  std::expected<void, Fail> fault(const Attributes& a) {
    LM_TRY(check_keys(a, {"op", "code", "times", "skip"}));
    if (!has(a, "op") || !has(a, "code")) return std::unexpected(Fail{"a fault needs op and code"});
    LM_TRY_ASSIGN(auto op, parse_text(a, "op"));
    constexpr std::int64_t U32 = std::numeric_limits<std::uint32_t>::max();
    LM_TRY_ASSIGN(auto code, parse_int(a, "code", 0, U32));
    std::uint32_t times = 1;
    if (has(a, "times")) {
      // Looked at by hand before parse_int, which would refuse the word forever as not a number.
      const Value& v = a.find("times")->second;
      if (!v.quoted && v.raw == "forever") {
        times = FOREVER;
      } else {
        LM_TRY_ASSIGN(auto t, parse_int(a, "times", 1, U32 - 1));
        times = static_cast<std::uint32_t>(t);
      }
    }
    std::uint32_t skip = 0;
    if (has(a, "skip")) {
      LM_TRY_ASSIGN(auto s, parse_int(a, "skip", 0, U32));
      skip = static_cast<std::uint32_t>(s);
    }
    computer_.inject_fault(utf8_from_utf16(op), static_cast<std::uint32_t>(code), times, skip);
    return {};
  }

  std::expected<void, Fail> driver_monitors(const Attributes& a) {
    LM_TRY(check_keys(a, {"arrival", "after_ms", "adapter"}));
    DriverArrival arrival;
    if (has(a, "arrival")) {
      const Value& v = a.find("arrival")->second;
      if (!v.quoted && v.raw == "extend") {
        arrival.kind = DriverArrival::Kind::Extend;
      } else if (!v.quoted && v.raw == "inactive") {
        arrival.kind = DriverArrival::Kind::Inactive;
      } else if (!v.quoted && v.raw == "clone") {
        arrival.kind = DriverArrival::Kind::Clone;
      } else {
        return std::unexpected(Fail{"arrival must be extend, inactive or clone"});
      }
    }
    if (has(a, "after_ms")) {
      LM_TRY_ASSIGN(auto v, parse_int(a, "after_ms", 0, 600000));
      arrival.after_ms = static_cast<std::uint32_t>(v);
    }
    if (has(a, "adapter")) {
      // The number counts from 0 in the order of the adapter lines, and only adapters above this
      // line can be named. With none yet the range is 0 to -1, which refuses every value; the cast
      // to a signed type before subtracting keeps that -1 from wrapping around.
      LM_TRY_ASSIGN(auto v, parse_int(a, "adapter", 0, static_cast<std::int64_t>(adapters_) - 1));
      arrival.adapter = static_cast<AdapterId>(v);
    }
    computer_.set_driver_arrival(arrival);
    return {};
  }

  SimComputer& computer_;
  // Empty until the first adapter line, which is how output notices that it has no adapter to
  // belong to.
  std::optional<AdapterId> current_adapter_;
  std::size_t adapters_ = 0;
  std::size_t outputs_ = 0;
};

}  // namespace

std::string ScenarioError::text() const {
  if (line == 0) return fmt::format("scenario: {}", message);
  return fmt::format("scenario line {}: {}", line, message);
}

// Changes the computer as it goes and does not undo anything on error. A caller that needs all or
// nothing should start from a fresh computer, as load_scenario does.
std::expected<void, ScenarioError> apply_scenario(SimComputer& computer, std::string_view text) {
  if (text.size() > MAX_FILE) return std::unexpected(ScenarioError{0, "the file is larger than 1 MiB"});
  Reader reader(computer);
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Counted before any check or skip, so blank and comment lines keep the reported numbers in
    // step with an editor's.
    ++number;
    pos = end + 1;
    // Comes before the comment test, so the limit holds for comments too.
    if (line.size() > MAX_LINE) return std::unexpected(ScenarioError{number, "the line is longer than 4096 bytes"});
    std::size_t first = 0;
    while (first < line.size() && is_space(line[first])) ++first;
    if (first == line.size() || line[first] == '#') {
      if (end == text.size()) break;
      continue;
    }
    if (auto ok = reader.line(line); !ok) return std::unexpected(ScenarioError{number, ok.error().message});
    if (end == text.size()) break;
  }
  return {};
}

std::expected<std::shared_ptr<SimComputer>, ScenarioError> load_scenario(std::string_view text,
                                                                         std::shared_ptr<SimClock> clock) {
  // On an error this only reference is dropped, so callers never see a partly built computer.
  auto computer = std::make_shared<SimComputer>(std::move(clock));
  if (auto ok = apply_scenario(*computer, text); !ok) return std::unexpected(ok.error());
  return computer;
}

std::expected<std::shared_ptr<SimComputer>, ScenarioError> load_scenario_file(const std::string& path,
                                                                              std::shared_ptr<SimClock> clock) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ScenarioError{0, fmt::format("cannot open {}", path)});
  std::string text;
  char buffer[65536];
  // The last read usually comes up short and fails, yet it has delivered bytes; gcount() keeps
  // those. The next read then delivers none and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each block, not at the end, so that a huge file is given up after at most one
    // block beyond the limit.
    if (text.size() > MAX_FILE) return std::unexpected(ScenarioError{0, "the file is larger than 1 MiB"});
  }
  return load_scenario(text, std::move(clock));
}

}  // namespace lumaro::platform::sim
