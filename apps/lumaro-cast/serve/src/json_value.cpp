/*
 * Writes a JsonValue tree as indented JSON text, appending to one string. pretty() starts the
 * walk, append_pretty() visits the stored alternative and calls itself for array elements and
 * object members, and strings and doubles go through append_json_string() and json_number().
 * Object members are written in stored order, and a repeated key is not merged.
 */
#include "lumaro/serve/json_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace lumaro::serve {

namespace {

void append_indent(std::string& out, int indent) { out.append(static_cast<std::size_t>(indent) * 2, ' '); }

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // The test uses the unsigned byte because plain char may be signed, which would make UTF-8
        // bytes from 0x80 up look negative and be escaped. They are copied unchanged.
        if (u < 0x20) {
          out += fmt::format("\\u{:04x}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// JSON has no NaN or infinity, so these become null. A finite result has a fraction or an
// exponent, except that zero is written as 0.0.
std::string json_number(double d) {
  if (!std::isfinite(d)) return "null";
  // Shortest round-trip digits in scientific form, then laid out as plain decimals where the
  // exponent is moderate.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // 1500.0 arrives as 1.5e+03: digits 15, point 4, so two zeros are added to give 1500.0. 1234.5
  // has five digits for the same point and is split after 1234. 1e15 is still written out; 1e16
  // keeps its exponent.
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
    // 0.00012 has exponent -4 and point -3, so three zeros go before the digits 12. 0.000001 has
    // point -5 and becomes 1e-6 below.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits.front());
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", exponent);
  }
  return out;
}

// indent is the level of the line this value starts on. The caller has already written that line's
// indentation or key, so only children and the closing bracket are indented here.
void JsonValue::append_pretty(std::string& out, int indent) const {
  struct Visitor {
    std::string& out;
    int indent;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::uint64_t n) const { out += fmt::format("{}", n); }
    void operator()(double d) const { out += json_number(d); }
    void operator()(const std::string& s) const { append_json_string(out, s); }
    void operator()(const Array& a) const {
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < a.size(); ++i) {
        append_indent(out, indent + 1);
        a[i].append_pretty(out, indent + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      append_indent(out, indent);
      out += "]";
    }
    void operator()(const Object& o) const {
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (std::size_t i = 0; i < o.size(); ++i) {
        append_indent(out, indent + 1);
        append_json_string(out, o[i].first);
        out += ": ";
        o[i].second.append_pretty(out, indent + 1);
        out += i + 1 < o.size() ? ",\n" : "\n";
      }
      append_indent(out, indent);
      out += "}";
    }
  };
  std::visit(Visitor{out, indent}, value_);
}

std::string JsonValue::pretty(int indent) const {
  std::string out;
  append_pretty(out, indent);
  return out;
}

}  // namespace lumaro::serve
