#include "lumaro/base/json.h"

#include <charconv>
#include <cmath>

#include "lumaro/base/utf8.h"

namespace lumaro::base {

namespace {

template <class N>
void append_integer(std::string& out, N n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

class Writer {
 public:
  Writer(std::string& out, const JsonFormat& format, bool check_utf8)
      : out_(out), format_(format), check_utf8_(check_utf8) {}

  // False when a string is not valid UTF-8 and the writer checks; `bad_at()` tells where.
  bool value(const JsonValue& v, std::size_t depth) {
    switch (v.kind()) {
      case JsonKind::null: out_ += "null"; return true;
      case JsonKind::boolean: out_ += *v.as_bool() ? "true" : "false"; return true;
      case JsonKind::number: number(v); return true;
      case JsonKind::string: return string(*v.as_string());
      case JsonKind::array: return array(*v.as_array(), depth);
      case JsonKind::object: return object(*v.as_object(), depth);
    }
    return true;
  }

  bool string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
      const auto c = static_cast<unsigned char>(s[pos]);
      if (c >= 0x80) {
        const std::size_t from = pos;
        if (!check_utf8_) {
          ++pos;
        } else if (!decode_utf8(s, pos)) {
          bad_at_ = out_.size();
          return false;
        }
        out_.append(s.substr(from, pos - from));
        continue;
      }
      ++pos;
      switch (c) {
        case '"': out_ += "\\\""; continue;
        case '\\': out_ += "\\\\"; continue;
        case '\n': out_ += "\\n"; continue;
        case '\r': out_ += "\\r"; continue;
        case '\t': out_ += "\\t"; continue;
        case '\b':
          if (format_.short_backspace_formfeed) {
            out_ += "\\b";
            continue;
          }
          break;
        case '\f':
          if (format_.short_backspace_formfeed) {
            out_ += "\\f";
            continue;
          }
          break;
        default: break;
      }
      if (c < 0x20) {
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
      } else {
        out_ += static_cast<char>(c);
      }
    }
    out_ += '"';
    return true;
  }

  std::size_t bad_at() const { return bad_at_; }

 private:
  void number(const JsonValue& v) {
    if (const auto n = v.as_uint64()) {
      append_integer(out_, *n);
    } else if (const auto i = v.as_int64()) {
      append_integer(out_, *i);
    } else {
      out_ += json_number(*v.as_double());
    }
  }

  void line_break(std::size_t depth) {
    if (!format_.pretty) return;
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }

  bool array(const JsonValue::Array& a, std::size_t depth) {
    if (a.empty()) {
      out_ += "[]";
      return true;
    }
    out_ += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out_ += ',';
      line_break(depth + 1);
      if (!value(a[i], depth + 1)) return false;
    }
    line_break(depth);
    out_ += ']';
    return true;
  }

  bool object(const JsonValue::Object& o, std::size_t depth) {
    if (o.empty()) {
      out_ += "{}";
      return true;
    }
    out_ += '{';
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i > 0) out_ += ',';
      line_break(depth + 1);
      if (!string(o[i].key)) return false;
      out_ += format_.pretty ? ": " : ":";
      if (!value(o[i].value, depth + 1)) return false;
    }
    line_break(depth);
    out_ += '}';
    return true;
  }

  std::string& out_;
  const JsonFormat& format_;
  bool check_utf8_;
  std::size_t bad_at_ = 0;
};

}  // namespace

void append_json(std::string& out, const JsonValue& value, const JsonFormat& format) {
  (void)Writer(out, format, false).value(value, 0);  // cannot fail without the UTF-8 check
}

std::string json_text(const JsonValue& value, const JsonFormat& format) {
  std::string out;
  append_json(out, value, format);
  return out;
}

std::expected<std::string, JsonError> json_utf8_text(const JsonValue& value, const JsonFormat& format) {
  std::string out;
  Writer writer(out, format, true);
  if (!writer.value(value, 0)) return std::unexpected(JsonError{JsonErrorKind::invalid_utf8, writer.bad_at()});
  return out;
}

bool append_json_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  const JsonFormat format;
  if (Writer(out, format, true).string(text)) return true;
  out.resize(mark);
  return false;
}

std::string json_number(double d) {
  if (!std::isfinite(d)) return "null";
  // Shortest round-trip digits in scientific form, then laid out as plain decimals where the
  // exponent is moderate.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (exponent >= 0 && point <= 16) {
    if (point >= length) {
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits.front());
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += 'e';
    append_integer(out, exponent);
  }
  return out;
}

}  // namespace lumaro::base
