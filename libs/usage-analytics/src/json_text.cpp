/*
 * Parses a whole JSON text into a tree of JsonValue and, going the other way, writes a string as a
 * JSON literal. parse_json runs a Reader over the text: value() picks a reading method from the
 * next character, and array() and object() call value() again for what they contain. They all
 * share the position pos_, which moves forward, and a false from any of them fails the whole
 * parse, so a half-read tree is never handed out. append_json_string works apart from the Reader
 * and puts its output back as it was when the text is not valid UTF-8.
 */
#include "lumaro/usage_analytics/json_text.h"

#include "lumaro/base/utf8.h"

namespace lumaro::usage_analytics {

// Members stay in the order of the text, repeated keys included, so in {"a":1,"a":2} this finds
// the 1. The pointer leads into this value's own members and must not outlive them. A key whose
// value is JSON null still gives a pointer; nullptr means the key is absent.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Tells a repeated key from a single one, which find() cannot show.
std::size_t JsonValue::count(std::string_view key) const {
  std::size_t n = 0;
  for (const auto& m : members) {
    if (m.key == key) ++n;
  }
  return n;
}

namespace {

// The outermost value has depth 0 and depth 64 is still read, so 65 levels pass. Each level is a
// nested call, and the limit keeps a long run of "[" from using up the stack.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Nothing but white space may follow the value: "1 2" is refused because pos_ stops before the
  // 2.
  std::optional<JsonValue> document() {
    JsonValue v;
    skip_space();
    if (!value(v, 0)) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return v;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check of its own; callers test at_end() first.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  // Near the end substr gives a shorter piece, which then compares unequal. The position moves
  // only on a match.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(JsonValue& out, int depth) {
    if (at_end() || depth > kMaxDepth) return false;
    switch (peek()) {
      case 'n':
        out.kind = JsonValue::Kind::null;
        return literal("null");
      case 't':
        out.kind = JsonValue::Kind::boolean;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::boolean;
        out.boolean = false;
        return literal("false");
      case '"':
        out.kind = JsonValue::Kind::string;
        return string(out.text);
      case '[':
        out.kind = JsonValue::Kind::array;
        return array(out, depth);
      case '{':
        out.kind = JsonValue::Kind::object;
        return object(out, depth);
      // Any other character lands here, and number() refuses what starts with neither a minus nor
      // a digit.
      default:
        out.kind = JsonValue::Kind::number;
        return number(out);
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the grammar, but keeps a value just for a plain run of digits that fits 64 bits. "-1",
  // "1.0" and "1e3" pass as numbers with unsigned_integer left unset.
  bool number(JsonValue& out) {
    const std::size_t start = pos_;
    bool plain = true;
    if (!at_end() && peek() == '-') {
      plain = false;
      ++pos_;
    }
    if (at_end() || !is_digit(peek())) return false;
    // A leading zero stands alone: "012" ends after the 0, and the caller then refuses the 1.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      plain = false;
      ++pos_;
      if (at_end() || !is_digit(peek())) return false;
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      plain = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return false;
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (plain) {
      std::uint64_t n = 0;
      bool fits = true;
      for (std::size_t i = start; i < pos_; ++i) {
        const auto d = static_cast<std::uint64_t>(text_[i] - '0');
        // Tested before multiplying, so that n * 10 + d cannot wrap. With n = 1844674407370955161,
        // d = 5 still fits and gives UINT64_MAX, while d = 6 lowers the bound to
        // 1844674407370955160 and fails.
        if (n > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        n = n * 10 + d;
      }
      if (fits) out.unsigned_integer = n;
    }
    return true;
  }

  bool hex4(std::uint32_t& out) {
    // pos_ never passes the end, so this subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + d;
    }
    return true;
  }

  bool escape(std::string& out) {
    if (at_end()) return false;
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
      default: return false;
    }
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // lone low surrogate
    // A high surrogate needs a low one in the very next escape. For D83D and DE00 the sum is
    // 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    base::append_utf8(out, static_cast<char32_t>(unit));
    return true;
  }

  // The caller has already seen the opening quote, so it is skipped unchecked.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
      } else {
        // Decoding checks one character and moves pos_ past it; its bytes are then copied
        // unchanged.
        const std::size_t from = pos_;
        if (!base::decode_utf8(text_, pos_)) return false;
        out.append(text_.substr(from, pos_ - from));
      }
    }
  }

  bool array(JsonValue& out, int depth) {
    ++pos_;
    skip_space();
    // The empty array is settled here, since after a comma a value must follow: "[1,]" fails in
    // value() at the bracket.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      JsonValue item;
      skip_space();
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      skip_space();
      if (at_end()) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool object(JsonValue& out, int depth) {
    ++pos_;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      JsonMember member;
      skip_space();
      // Also refuses a comma before the closing brace, because each further member has to begin
      // with a quote.
      if (at_end() || peek() != '"' || !string(member.key)) return false;
      skip_space();
      if (at_end() || peek() != ':') return false;
      ++pos_;
      skip_space();
      if (!value(member.value, depth + 1)) return false;
      out.members.push_back(std::move(member));
      skip_space();
      if (at_end()) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // A view, so the text must outlive the Reader. The resulting tree holds copies.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<JsonValue> parse_json(std::string_view text) { return Reader(text).document(); }

bool append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The length to return to on bad UTF-8, which also takes away the opening quote.
  const std::size_t mark = out.size();
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const std::size_t from = pos;
      if (!base::decode_utf8(text, pos)) {
        out.resize(mark);
        return false;
      }
      out.append(text.substr(from, pos - from));
      continue;
    }
    ++pos;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return true;
}

}  // namespace lumaro::usage_analytics
