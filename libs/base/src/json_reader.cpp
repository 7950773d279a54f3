#include "lumaro/base/json.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "lumaro/base/number_text.h"
#include "lumaro/base/utf8.h"

namespace lumaro::base {

std::string JsonError::text() const {
  const char* what = "";
  switch (kind) {
    case JsonErrorKind::unexpected_end: what = "unexpected end of text"; break;
    case JsonErrorKind::unexpected_character: what = "unexpected character"; break;
    case JsonErrorKind::invalid_number: what = "invalid number"; break;
    case JsonErrorKind::invalid_escape: what = "invalid escape"; break;
    case JsonErrorKind::control_character: what = "control character in a string"; break;
    case JsonErrorKind::invalid_utf8: what = "invalid utf-8"; break;
    case JsonErrorKind::too_deep: what = "nesting too deep"; break;
    case JsonErrorKind::duplicate_key: what = "duplicate key"; break;
    case JsonErrorKind::trailing_text: what = "text after the value"; break;
  }
  return fmt::format("{} at byte {}", what, position);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  Reader(std::string_view text, const JsonReadOptions& options) : text_(text), options_(options) {}

  std::expected<JsonValue, JsonError> document() {
    JsonValue v;
    skip_space();
    if (!value(v, 0)) return std::unexpected(error_);
    skip_space();
    if (pos_ != text_.size()) return std::unexpected(JsonError{JsonErrorKind::trailing_text, pos_});
    return v;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  bool fail(JsonErrorKind kind, std::size_t at) {
    error_ = JsonError{kind, at};
    return false;
  }
  // The end of the text, or the character at pos_, was not what was wanted.
  bool fail_here() {
    return fail(at_end() ? JsonErrorKind::unexpected_end : JsonErrorKind::unexpected_character, pos_);
  }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool expect(char c) {
    if (at_end() || peek() != c) return fail_here();
    ++pos_;
    return true;
  }

  bool literal(std::string_view word, JsonValue v, JsonValue& out) {
    for (const char c : word) {
      if (!expect(c)) return false;
    }
    out = std::move(v);
    return true;
  }

  bool value(JsonValue& out, std::size_t depth) {
    if (at_end()) return fail_here();
    if (depth > options_.max_depth) return fail(JsonErrorKind::too_deep, pos_);
    switch (peek()) {
      case 'n': return literal("null", JsonValue(), out);
      case 't': return literal("true", JsonValue(true), out);
      case 'f': return literal("false", JsonValue(false), out);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = JsonValue(std::move(s));
        return true;
      }
      case '[': return array(out, depth);
      case '{': return object(out, depth);
      default: return number(out);
    }
  }

  bool digits() {
    if (at_end()) return fail_here();
    if (!is_digit(peek())) return fail(JsonErrorKind::invalid_number, pos_);
    while (!at_end() && is_digit(peek())) ++pos_;
    return true;
  }

  bool number(JsonValue& out) {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return fail_here();
    if (!is_digit(peek())) {
      return fail(pos_ == start ? JsonErrorKind::unexpected_character : JsonErrorKind::invalid_number, pos_);
    }
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (!at_end() && peek() == '.') {
      integer = false;
      ++pos_;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    const std::string_view text = text_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integer && text != "-0") {
      if (text.front() == '-') {
        std::int64_t n = 0;
        if (std::from_chars(first, last, n).ec == std::errc{}) {
          out = JsonValue(n);
          return true;
        }
      } else {
        std::uint64_t n = 0;
        if (std::from_chars(first, last, n).ec == std::errc{}) {
          out = JsonValue(n);
          return true;
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    out = JsonValue(r.ec == std::errc::result_out_of_range ? out_of_range_value(text) : d);
    return true;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_here();
      const char c = peek();
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail(JsonErrorKind::invalid_escape, pos_);
      }
      ++pos_;
      out = out * 16 + d;
    }
    return true;
  }

  // After the backslash at `at`.
  bool escape(std::string& out, std::size_t at) {
    if (at_end()) return fail_here();
    const char c = text_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail(JsonErrorKind::invalid_escape, at);
    }
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(JsonErrorKind::invalid_escape, at);  // lone low surrogate
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (text_.substr(pos_, 2) != "\\u") return fail(JsonErrorKind::invalid_escape, at);
      pos_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(JsonErrorKind::invalid_escape, at);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<char32_t>(unit));
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (at_end()) return fail_here();
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        const std::size_t at = pos_++;
        if (!escape(out, at)) return false;
      } else if (c < 0x20) {
        return fail(JsonErrorKind::control_character, pos_);
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
      } else {
        const std::size_t from = pos_;
        if (!decode_utf8(text_, pos_)) return fail(JsonErrorKind::invalid_utf8, pos_);
        out.append(text_.substr(from, pos_ - from));
      }
    }
  }

  // After a member or item: true with `more` set for ',', false at `close`.
  bool separator(char close, bool& more) {
    skip_space();
    if (!at_end() && (peek() == ',' || peek() == close)) {
      more = text_[pos_++] == ',';
      return true;
    }
    return fail_here();
  }

  bool array(JsonValue& out, std::size_t depth) {
    ++pos_;
    JsonValue::Array items;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      out = JsonValue(std::move(items));
      return true;
    }
    for (bool more = true; more;) {
      skip_space();
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      items.push_back(std::move(item));
      if (!separator(']', more)) return false;
    }
    out = JsonValue(std::move(items));
    return true;
  }

  bool object(JsonValue& out, std::size_t depth) {
    ++pos_;
    JsonValue::Object members;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      out = JsonValue(std::move(members));
      return true;
    }
    for (bool more = true; more;) {
      skip_space();
      JsonMember member;
      const std::size_t key_at = pos_;
      if (at_end() || peek() != '"') return fail_here();
      if (!string(member.key)) return false;
      if (options_.duplicate_keys == JsonDuplicateKeys::refuse &&
          std::any_of(members.begin(), members.end(), [&](const JsonMember& m) { return m.key == member.key; })) {
        return fail(JsonErrorKind::duplicate_key, key_at);
      }
      skip_space();
      if (!expect(':')) return false;
      skip_space();
      if (!value(member.value, depth + 1)) return false;
      members.push_back(std::move(member));
      if (!separator('}', more)) return false;
    }
    out = JsonValue(std::move(members));
    return true;
  }

  std::string_view text_;
  const JsonReadOptions& options_;
  std::size_t pos_ = 0;
  JsonError error_{JsonErrorKind::unexpected_end, 0};
};

}  // namespace

std::expected<JsonValue, JsonError> parse_json(std::string_view text, const JsonReadOptions& options) {
  return Reader(text, options).document();
}

}  // namespace lumaro::base
