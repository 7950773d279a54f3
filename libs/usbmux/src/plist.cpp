/*
 * Converts XML property lists to PlistValue trees and back. parse_xml_plist runs a Reader, a
 * recursive-descent parser whose methods share one cursor, pos_: each starts where the previous
 * one stopped and, on success, leaves the cursor just past what it consumed. Its low-level steps
 * report plain text, which fail() turns into a TextError with the byte position. write_xml_plist
 * runs a Writer, which visits the tree and appends to one output string, and the fixed prolog and
 * plist element are put around that string only once the whole tree has been written.
 */
#include "lumaro/usbmux/plist.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "lumaro/base/number_text.h"
#include "lumaro/base/utf8.h"

namespace lumaro::usbmux {

// The magnitude is built without negating v itself, because negating the smallest int64 would
// overflow. For -5, -(v + 1) is 4 and adding 1 as unsigned gives 5; for the smallest value the
// same steps give 2^63.
PlistInteger PlistInteger::of(std::int64_t v) {
  if (v >= 0) return {false, static_cast<std::uint64_t>(v), false};
  return {true, static_cast<std::uint64_t>(-(v + 1)) + 1, false};
}

// A negative zero still counts as 0; other negative numbers, and those marked too_large, have no
// unsigned form.
std::optional<std::uint64_t> PlistInteger::as_u64() const {
  if (too_large || (negative && magnitude != 0)) return std::nullopt;
  return magnitude;
}

// The two signs have different limits: a positive magnitude may reach 2^63 - 1, a negative one
// 2^63.
std::optional<std::int64_t> PlistInteger::as_i64() const {
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (too_large) return std::nullopt;
  if (!negative) return magnitude <= MAX ? std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude))
                                         : std::nullopt;
  if (magnitude > MAX + 1) return std::nullopt;
  // A magnitude of 2^63 has no positive int64 to negate, so the minimum is returned directly.
  return magnitude == MAX + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

PlistValue::PlistValue() = default;
bool PlistValue::operator==(const PlistValue& other) const { return value == other.value; }

// Scans in stored order, so with duplicate keys the first entry wins. The pointer refers into dict
// and must not be used after the dictionary is changed or destroyed; null means the key is absent.
const PlistValue* find(const PlistDict& dict, std::string_view key) {
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// A character's position is its six-bit value, so 'B' stands for 1. Writer indexes this table to
// encode and Reader searches it to decode, so the order must not change.
constexpr std::string_view BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into the argument, so the text behind it must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Characters XML 1.0 may hold.
bool xml_char(char32_t c) {
  // The gaps between the ranges leave out the surrogates D800 to DFFF, the values FFFE and FFFF,
  // and the control characters below 0x20 other than tab, line feed and carriage return.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Keeps only a view of the document, and tag names are views into it too, so the caller's text
// must stay alive while parsing runs. A Reader serves one document, since the cursor is not
// rewound.
class Reader {
 public:
  explicit Reader(std::string_view doc) : doc_(doc) {}

  std::expected<PlistValue, base::TextError> document() {
    // A UTF-8 byte order mark takes three bytes and would otherwise stand where the first tag is
    // expected.
    if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (auto e = misc(true)) return fail(*e);
    auto root = open_tag();
    if (!root) return fail(root.error());
    // An empty <plist/> has no value to return, so it is refused along with other root names.
    if (root->name != "plist" || root->empty) return fail("the root element is not a plist");
    if (auto e = misc(false)) return fail(*e);
    auto value = read_value(0);
    // Errors from read_value already carry a message and position, so they are passed on as they
    // are; fail() would add its prefix a second time.
    if (!value) return std::unexpected(value.error());
    if (auto e = misc(false)) return fail(*e);
    if (auto e = close_tag("plist")) return fail(*e);
    if (auto e = misc(false)) return fail(*e);
    if (pos_ != doc_.size()) return fail("content after the plist element");
    return value;
  }

 private:
  struct Tag {
    std::string_view name;
    bool empty = false;  // <name/>
  };

  // The position is the cursor's when the error is raised, which may lie after the faulty text: a
  // bad integer is noticed only once its end tag has been consumed.
  std::unexpected<base::TextError> fail(std::string_view what) const {
    return std::unexpected(base::TextError{fmt::format("XML property list: {} at byte {}", what, pos_)});
  }

  // Needs pos_ to be no greater than the document's size, or substr throws. At the very end the
  // remainder is empty and no non-empty marker matches.
  bool at(std::string_view s) const { return doc_.substr(pos_).starts_with(s); }

  void skip_space() {
    while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
  }

  // Skips up to and past `end`; false when it never comes.
  bool skip_past(std::string_view end) {
    // The cursor moves only when the marker is found, so an "unterminated" error points to where
    // the construct begins.
    const auto at = doc_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // White space, comments and (in the prolog) the declaration and the document type.
  std::optional<std::string> misc(bool prolog) {
    // The result is inverted compared with the expected-returning methods: an empty optional means
    // success and a filled one holds the error text. The loop lets white space, comments and
    // prolog items follow each other in any number, and stops without complaint at the first thing
    // it does not know.
    for (;;) {
      skip_space();
      if (at("<!--")) {
        if (!skip_past("-->")) return "an unterminated comment";
      } else if (prolog && at("<?")) {
        if (!skip_past("?>")) return "an unterminated declaration";
      } else if (prolog && at("<!DOCTYPE")) {
        // Whichever of '[' and '>' comes first tells whether there is an internal subset. If there
        // is, it is skipped up to ']' before the closing '>' is sought, so that a '>' in its
        // declarations does not end the document type early. Nothing in it is interpreted, so
        // entities declared there stay unknown to reference().
        const auto close = doc_.find_first_of("[>", pos_);
        if (close == std::string_view::npos) return "an unterminated document type";
        pos_ = close;
        if (doc_[pos_] == '[' && !skip_past("]")) return "an unterminated document type";
        skip_space();
        if (!skip_past(">")) return "an unterminated document type";
      } else {
        return std::nullopt;
      }
    }
  }

  // Expects the cursor right on '<', so callers run misc() first wherever white space or comments
  // may precede an element. On success the cursor is past '>' or '/>', and tag.empty tells the
  // caller that no content or end tag follows.
  std::expected<Tag, std::string> open_tag() {
    if (!at("<") || at("</")) return std::unexpected("an element was expected");
    ++pos_;
    const std::size_t start = pos_;
    while (pos_ < doc_.size() && !is_space(doc_[pos_]) && doc_[pos_] != '>' && doc_[pos_] != '/') ++pos_;
    Tag tag{doc_.substr(start, pos_ - start)};
    if (tag.name.empty()) return std::unexpected("an element without a name");
    // Attributes are read over and not kept.
    for (;;) {
      skip_space();
      if (pos_ >= doc_.size()) return std::unexpected("an unterminated element");
      if (doc_[pos_] == '>') {
        ++pos_;
        return tag;
      }
      if (at("/>")) {
        pos_ += 2;
        tag.empty = true;
        return tag;
      }
      const auto eq = doc_.find('=', pos_);
      if (eq == std::string_view::npos) return std::unexpected("a malformed attribute");
      pos_ = eq + 1;
      skip_space();
      if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) {
        return std::unexpected("a malformed attribute");
      }
      // The value runs to the next quote of the same kind, so a '>' or the other quote inside it
      // does not end the tag: note="a>b" is skipped whole.
      const char quote = doc_[pos_++];
      const auto end = doc_.find(quote, pos_);
      if (end == std::string_view::npos) return std::unexpected("a malformed attribute");
      pos_ = end + 1;
    }
  }

  // As in misc(), an empty optional means success. The name is compared as a prefix, but the '>'
  // required after optional white space rejects longer names: </dictx> does not close a dict.
  std::optional<std::string> close_tag(std::string_view name) {
    if (!at("</")) return fmt::format("</{}> was expected", name);
    pos_ += 2;
    if (!at(name)) return fmt::format("</{}> was expected", name);
    pos_ += name.size();
    skip_space();
    if (!at(">")) return fmt::format("</{}> was expected", name);
    ++pos_;
    return std::nullopt;
  }

  // Character data up to the element's end tag, with references and CDATA sections resolved.
  std::expected<std::string, std::string> text(std::string_view name) {
    // Starts just after the opening tag and consumes the end tag as well, so callers must not call
    // close_tag again.
    std::string out;
    for (;;) {
      if (pos_ >= doc_.size()) return std::unexpected(fmt::format("an unterminated <{}>", name));
      const char c = doc_[pos_];
      if (c == '<') {
        if (at("<![CDATA[")) {
          pos_ += 9;
          const auto end = doc_.find("]]>", pos_);
          if (end == std::string_view::npos) return std::unexpected("an unterminated CDATA section");
          // CDATA content is copied literally, so '&' and '<' in it have no special meaning.
          out.append(doc_.substr(pos_, end - pos_));
          pos_ = end + 3;
          continue;
        }
        if (at("<!--")) {
          // A comment inside text vanishes and the pieces around it join: ab<!--x-->cd yields
          // abcd.
          if (!skip_past("-->")) return std::unexpected("an unterminated comment");
          continue;
        }
        // Any other '<' has to begin this element's end tag, so a child element inside text is an
        // error.
        if (auto e = close_tag(name)) return std::unexpected(*e);
        return out;
      }
      if (c == '&') {
        auto r = reference();
        if (!r) return std::unexpected(r.error());
        base::append_utf8(out, *r);
        continue;
      }
      std::size_t next = pos_;
      // Decoding validates one character and moves next past it; the original bytes are then
      // copied unchanged.
      const auto decoded = base::decode_utf8(doc_, next);
      if (!decoded || !xml_char(*decoded)) return std::unexpected("a character XML does not allow");
      out.append(doc_.substr(pos_, next - pos_));
      pos_ = next;
    }
  }

  std::expected<char32_t, std::string> reference() {
    const auto end = doc_.find(';', pos_);
    // The distance from '&' to ';' is capped, so a stray '&' does not pair up with a semicolon far
    // away. The longest useful form, &#x10FFFF;, has a distance of 9.
    if (end == std::string_view::npos || end - pos_ > 12) return std::unexpected("a malformed reference");
    const std::string_view name = doc_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (name == "amp") return U'&';
    if (name == "lt") return U'<';
    if (name == "gt") return U'>';
    if (name == "quot") return U'"';
    if (name == "apos") return U'\'';
    if (name.size() >= 2 && name[0] == '#') {
      // Decimal and hexadecimal share the loop below. For &#x41; v becomes 4, then 4 * 16 + 1 =
      // 65, the letter A. In decimal mode letters leave n at -1 and are refused.
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t v = 0;
      if (digits.empty()) return std::unexpected("a malformed reference");
      for (char d : digits) {
        int n = -1;
        if (d >= '0' && d <= '9') n = d - '0';
        if (hex && d >= 'a' && d <= 'f') n = d - 'a' + 10;
        if (hex && d >= 'A' && d <= 'F') n = d - 'A' + 10;
        if (n < 0) return std::unexpected("a malformed reference");
        v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(n);
        // Checking after each digit keeps v at 0x10FFFF or less before the next multiplication, so
        // 32 bits cannot overflow however many digits there are.
        if (v > 0x10FFFF) return std::unexpected("a malformed reference");
      }
      // A well-formed number may still name a forbidden character: &#0; ends here.
      if (!xml_char(v)) return std::unexpected("a character XML does not allow");
      return static_cast<char32_t>(v);
    }
    return std::unexpected("an unknown entity");
  }

  // Reads one element of any type. The root value has depth 0 and each dict or array passes depth
  // + 1 to its children, so the limit bounds the recursion and with it the stack that nested input
  // can use.
  std::expected<PlistValue, base::TextError> read_value(std::size_t depth) {
    if (depth >= MAX_PLIST_DEPTH) return fail("nested too deeply");
    auto tag = open_tag();
    if (!tag) return fail(tag.error());
    const std::string_view name = tag->name;
    if (name == "dict") return tag->empty ? PlistValue{PlistDict{}} : read_dict(depth);
    if (name == "array") return tag->empty ? PlistValue{PlistArray{}} : read_array(depth);
    if (name == "true" || name == "false") {
      if (!tag->empty) {
        skip_space();
        if (auto e = close_tag(name)) return fail(*e);
      }
      return PlistValue{name == "true"};
    }
    // An empty element leaves body empty, so <string/> is an empty string and <data/> is zero
    // bytes, while <integer/> fails for lack of digits.
    std::string body;
    if (!tag->empty) {
      auto t = text(name);
      if (!t) return fail(t.error());
      body = std::move(*t);
    }
    // Strings keep their surrounding white space; the numbers and dates below are trimmed.
    if (name == "string") return PlistValue{std::move(body)};
    if (name == "integer") {
      auto v = integer(trim(body));
      if (!v) return fail("an integer that is not a number");
      return PlistValue{*v};
    }
    if (name == "real") {
      const auto v = base::parse_double(trim(body));
      if (!v) return fail("a real that is not a number");
      return PlistValue{*v};
    }
    if (name == "data") {
      auto bytes = base64(body);
      if (!bytes) return fail("data that is not base64");
      return PlistValue{PlistData{std::move(*bytes)}};
    }
    if (name == "date") return PlistValue{PlistDate{std::string(trim(body))}};
    // An unknown element gets here only after its text was read, so one with child elements fails
    // earlier, in text(), with a message about the end tag.
    return fail(fmt::format("an unknown element <{}>", name));
  }

  // Entered after <dict> has been consumed. Entries are appended in document order and duplicate
  // keys are all kept; find() then returns the first.
  std::expected<PlistValue, base::TextError> read_dict(std::size_t depth) {
    PlistDict dict;
    for (;;) {
      if (auto e = misc(false)) return fail(*e);
      if (at("</")) {
        if (auto e = close_tag("dict")) return fail(*e);
        return PlistValue{std::move(dict)};
      }
      auto key_tag = open_tag();
      if (!key_tag) return fail(key_tag.error());
      if (key_tag->name != "key") return fail("a dictionary entry without a key");
      std::string key;
      if (!key_tag->empty) {
        auto k = text("key");
        if (!k) return fail(k.error());
        key = std::move(*k);
      }
      if (auto e = misc(false)) return fail(*e);
      // Without this check read_value would meet the end tag and report only that an element was
      // expected.
      if (at("</")) return fail("a key without a value");
      auto value = read_value(depth + 1);
      if (!value) return std::unexpected(value.error());
      dict.emplace_back(std::move(key), std::move(*value));
    }
  }

  std::expected<PlistValue, base::TextError> read_array(std::size_t depth) {
    PlistArray array;
    for (;;) {
      if (auto e = misc(false)) return fail(*e);
      if (at("</")) {
        if (auto e = close_tag("array")) return fail(*e);
        return PlistValue{std::move(array)};
      }
      auto value = read_value(depth + 1);
      if (!value) return std::unexpected(value.error());
      array.push_back(std::move(*value));
    }
  }

  // Accepts decimal digits with one optional sign. A number beyond 64 bits is not a failure: it
  // comes back marked too_large, and only malformed text gives an empty result.
  static std::optional<PlistInteger> integer(std::string_view s) {
    PlistInteger v;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      v.negative = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests whether magnitude * 10 + d would pass the 64-bit maximum before computing it. With
      // magnitude 1844674407370955161, a digit 5 gives exactly 18446744073709551615, while a 6
      // sets too_large. The loop still goes on, so that a later non-digit is caught.
      if (v.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) v.too_large = true;
      if (!v.too_large) v.magnitude = v.magnitude * 10 + d;
    }
    // Drops the digits gathered before the overflow, so no truncated number remains; the sign is
    // kept.
    if (v.too_large) v.magnitude = 0;
    if (!v.too_large && v.magnitude == 0) v.negative = false;  // "-0" is zero, equal to "0"
    return v;
  }

  static std::optional<base::Bytes> base64(std::string_view s) {
    base::Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (char c : s) {
      if (is_space(c)) continue;
      if (c == '=') {
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;
      const auto at = BASE64.find(c);
      if (at == std::string_view::npos) return std::nullopt;
      // Each character adds six bits, and a byte is emitted whenever eight or more are waiting.
      // For TWE= the values 19, 22 and 4 leave 6, 12 and then 10 waiting bits, which yields 0x4D
      // and 0x61 and drops the last two. Older bits may fall off the top of acc, since only the
      // lowest waiting ones matter.
      acc = (acc << 6) | static_cast<std::uint32_t>(at);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<std::uint8_t>(acc >> bits));
      }
    }
    if (padding > 2) return std::nullopt;
    return out;
  }

  std::string_view doc_;
  std::size_t pos_ = 0;
};

// Call value() once for the root and then take(), which moves the text out. After an error out_
// holds a partial document that must not be used.
class Writer {
 public:
  std::expected<void, base::TextError> value(const PlistValue& v, std::size_t depth) {
    // The visit picks the write overload for the held type; the array and dictionary overloads
    // call back here with depth + 1. Depth only sets the number of leading tabs.
    return std::visit([&](const auto& x) { return write(x, depth); }, v.value);
  }
  std::string take() { return std::move(out_); }

 private:
  void indent(std::size_t depth) { out_.append(depth, '\t'); }

  // Quotes need no escape because the text goes only between tags, never into an attribute.
  // Escaping '>' also prevents a literal "]]>", which XML forbids in content.
  std::expected<void, base::TextError> escaped(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
      const std::size_t start = pos;
      const auto c = base::decode_utf8(s, pos);
      if (!c || !xml_char(*c)) {
        return std::unexpected(base::TextError{"a property-list string holds a character XML cannot carry"});
      }
      switch (*c) {
        case U'&': out_ += "&amp;"; break;
        case U'<': out_ += "&lt;"; break;
        case U'>': out_ += "&gt;"; break;
        default: out_.append(s.substr(start, pos - start));
      }
    }
    return {};
  }

  std::expected<void, base::TextError> element(std::string_view name, std::string_view body, std::size_t depth) {
    indent(depth);
    out_ += fmt::format("<{}>", name);
    if (auto e = escaped(body); !e) return e;
    out_ += fmt::format("</{}>\n", name);
    return {};
  }

  std::expected<void, base::TextError> write(const std::string& s, std::size_t depth) {
    return element("string", s, depth);
  }
  std::expected<void, base::TextError> write(const PlistInteger& v, std::size_t depth) {
    if (v.too_large) return std::unexpected(base::TextError{"a property-list integer beyond 64 bits"});
    // A negative zero is written as 0, the same value the Reader makes of "-0".
    const bool minus = v.negative && v.magnitude != 0;
    return element("integer", fmt::format("{}{}", minus ? "-" : "", v.magnitude), depth);
  }
  std::expected<void, base::TextError> write(double v, std::size_t depth) {
    // fmt would print inf or nan here, which are not property-list numbers.
    if (!std::isfinite(v)) return std::unexpected(base::TextError{"a property-list real that is not finite"});
    return element("real", fmt::format("{}", v), depth);
  }
  std::expected<void, base::TextError> write(bool v, std::size_t depth) {
    indent(depth);
    out_ += v ? "<true/>\n" : "<false/>\n";
    return {};
  }
  std::expected<void, base::TextError> write(const PlistData& d, std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < d.bytes.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, d.bytes.size() - i);
      std::uint32_t chunk = 0;
      for (std::size_t k = 0; k < 3; ++k) chunk = (chunk << 8) | (k < n ? d.bytes[i + k] : 0u);
      // n input bytes give n + 1 characters, and '=' fills the group up to four. For the bytes 4D
      // 61, chunk is 0x4D6100; its six-bit groups 19, 22 and 4 give TWE, and k = 3 exceeds n = 2,
      // so the result is TWE=.
      for (std::size_t k = 0; k < 4; ++k) text += k <= n ? BASE64[(chunk >> (18 - 6 * k)) & 63] : '=';
    }
    return element("data", text, depth);
  }
  std::expected<void, base::TextError> write(const PlistDate& d, std::size_t depth) {
    return element("date", d.text, depth);
  }
  std::expected<void, base::TextError> write(const PlistArray& a, std::size_t depth) {
    indent(depth);
    if (a.empty()) {
      out_ += "<array/>\n";
      return {};
    }
    out_ += "<array>\n";
    for (const auto& v : a) {
      if (auto e = value(v, depth + 1); !e) return e;
    }
    indent(depth);
    out_ += "</array>\n";
    return {};
  }
  std::expected<void, base::TextError> write(const PlistDict& d, std::size_t depth) {
    indent(depth);
    if (d.empty()) {
      out_ += "<dict/>\n";
      return {};
    }
    out_ += "<dict>\n";
    for (const auto& [k, v] : d) {
      // The key goes directly before its value at the same depth, the pairing read_dict relies on;
      // keys are escaped like any other text.
      if (auto e = element("key", k, depth + 1); !e) return e;
      if (auto e = value(v, depth + 1); !e) return e;
    }
    indent(depth);
    out_ += "</dict>\n";
    return {};
  }

  std::string out_;
};

}  // namespace

std::expected<PlistValue, base::TextError> parse_xml_plist(std::string_view document) {
  return Reader(document).document();
}

std::expected<std::string, base::TextError> write_xml_plist(const PlistValue& value) {
  Writer w;
  if (auto e = w.value(value, 0); !e) return std::unexpected(e.error());
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         w.take() + "</plist>\n";
}

}  // namespace lumaro::usbmux
