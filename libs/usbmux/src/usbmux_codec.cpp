/*
 * Translates between usbmux frames, a little-endian header followed by an XML property list, and
 * typed requests and events. Outgoing, write_request sends the frame that encode_request builds.
 * Incoming, read_message fetches a header, lets check_header judge it, reads the remaining bytes
 * and hands the full frame to decode_usbmux_message, which can also be used alone on a partly
 * filled buffer. The inner steps report errors as plain strings, and the stream functions sort
 * them into I/O and malformed-message errors.
 */
#include "lumaro/usbmux/usbmux_codec.h"

#include <fmt/format.h>

#include <array>

#include "lumaro/base/bytes.h"
#include "lumaro/base/utf8.h"

namespace lumaro::usbmux {

namespace {

// The header's fields are little-endian.
std::uint32_t le32(base::ByteView b, std::size_t at) { return base::load_le<std::uint32_t>(b.subspan(at).first<4>()); }

// A text between double quotes with backslash, quote and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = base::decode_utf8_lossy(s, pos);
    switch (c) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  return out + "\"";
}

std::string device_text(const UsbmuxDevice& d) {
  return fmt::format("Attached {{ device_id: {}, udid: {}, product_id: {}, connection: {} }}", d.device_id,
                     quoted(d.udid), d.product_id ? fmt::format("Some({})", *d.product_id) : "None",
                     quoted(d.connection));
}

// A missing key, a value of another type, a negative number and one above max all give the same
// empty result. Callers pass the limit of their target type as max, which makes their narrowing
// casts lossless.
std::optional<std::uint64_t> integer_at(const PlistDict& dict, std::string_view key, std::uint64_t max) {
  const PlistValue* v = find(dict, key);
  if (!v || !v->integer()) return std::nullopt;
  auto n = v->integer()->as_u64();
  if (!n || *n > max) return std::nullopt;
  return n;
}

bool udid_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Returns a view into s, so the source string must outlive it.
std::string_view trim_space(std::string_view s) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(SPACE) - first + 1);
}

const char* message_type_name(UsbmuxRequest::Kind kind) {
  switch (kind) {
    case UsbmuxRequest::Kind::ListDevices: return "ListDevices";
    case UsbmuxRequest::Kind::Listen: return "Listen";
    case UsbmuxRequest::Kind::Connect: return "Connect";
  }
  // Reached for a kind that has no case above, which is then sent as Listen.
  return "Listen";
}

}  // namespace

std::string UsbmuxEvent::text() const {
  // std::visit needs a matching overload for every alternative, so a new event type must be given
  // one here as well.
  struct Print {
    std::string operator()(const Result& r) const { return fmt::format("Result({})", r.number); }
    std::string operator()(const DeviceList& l) const {
      std::string out = "DeviceList([";
      for (std::size_t i = 0; i < l.devices.size(); ++i) {
        if (i > 0) out += ", ";
        out += device_text(l.devices[i]);
      }
      return out + "])";
    }
    std::string operator()(const Attached& a) const { return fmt::format("Attached({})", device_text(a.device)); }
    std::string operator()(const Detached& d) const { return fmt::format("Detached({})", d.device_id); }
    std::string operator()(const Other& o) const { return fmt::format("Other({})", quoted(o.message_type)); }
  };
  return std::visit(Print{}, value);
}

std::string UsbmuxError::text() const {
  return kind == Kind::Io ? detail : fmt::format("malformed usbmux message: {}", detail);
}

// Returns the total frame length, header included. Only the first three fields are judged; the tag
// at offset 12 is left to decode_usbmux_message.
std::expected<std::uint32_t, std::string> check_header(base::ByteView header) {
  if (header.size() < USBMUX_HEADER_LEN) return std::unexpected("message shorter than its header says");
  const std::uint32_t length = le32(header, 0);
  const std::uint32_t version = le32(header, 4);
  const std::uint32_t type = le32(header, 8);
  // Callers rely on both bounds: the lower one keeps length minus the header size from wrapping
  // around, and the upper one limits how much read_message allocates.
  if (length < USBMUX_HEADER_LEN || length > USBMUX_MAX_FRAME) {
    return std::unexpected(fmt::format("length {} outside {}..={}", length, USBMUX_HEADER_LEN, USBMUX_MAX_FRAME));
  }
  if (version != USBMUX_VERSION || type != USBMUX_PLIST_MESSAGE) {
    return std::unexpected(
        fmt::format("version {}, message type {} (only property lists are expected)", version, type));
  }
  return length;
}

// Properties, a device id and a valid serial number are required, and without them there is no
// device. Product id and connection type are optional: a bad value leaves the field at its default
// and the device is still returned.
std::optional<UsbmuxDevice> parse_device(const PlistDict& dict) {
  const PlistValue* props_value = find(dict, "Properties");
  if (!props_value || !props_value->dict()) return std::nullopt;
  const PlistDict& props = *props_value->dict();
  UsbmuxDevice d;
  // The id beside Properties takes precedence; the one inside is used only when the outer one is
  // missing or unusable.
  auto id = integer_at(dict, "DeviceID", 0xFFFFFFFFu);
  if (!id) id = integer_at(props, "DeviceID", 0xFFFFFFFFu);
  if (!id) return std::nullopt;
  d.device_id = static_cast<std::uint32_t>(*id);
  const PlistValue* serial = find(props, "SerialNumber");
  if (!serial || !serial->string()) return std::nullopt;
  const std::string_view udid = trim_space(*serial->string());
  // The length is checked after trimming, so surrounding white space does not count towards the 64
  // characters.
  if (udid.empty() || udid.size() > 64) return std::nullopt;
  for (char c : udid) {
    if (!udid_char(c)) return std::nullopt;
  }
  d.udid = std::string(udid);
  if (auto product = integer_at(props, "ProductID", 0xFFFF)) d.product_id = static_cast<std::uint16_t>(*product);
  if (const PlistValue* c = find(props, "ConnectionType"); c && c->string()) d.connection = *c->string();
  return d;
}

// An empty optional equals neither number, so an unknown product falls through to the general
// name.
std::string_view device_kind_name(std::optional<std::uint16_t> product_id) {
  if (product_id == 0x12A8) return "iPhone";
  if (product_id == 0x12AB) return "iPad";
  return "iPad or iPhone";
}

// Has three outcomes: NeedMore while the frame is incomplete, a string if it is malformed, or the
// message. Bytes after the frame are ignored and nothing is consumed, so a caller with a longer
// buffer uses the message's length to find the next frame.
DecodeOutcome decode_usbmux_message(base::ByteView bytes) {
  if (bytes.size() < USBMUX_HEADER_LEN) return NeedMore{};
  // The header is judged before waiting for the payload, so a bad length is reported at once and
  // not answered with NeedMore.
  auto length = check_header(bytes.first(USBMUX_HEADER_LEN));
  if (!length) return length.error();
  if (bytes.size() < *length) return NeedMore{};
  const std::uint32_t tag = le32(bytes, 12);
  const auto payload = bytes.subspan(USBMUX_HEADER_LEN, *length - USBMUX_HEADER_LEN);
  auto parsed = parse_xml_plist(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!parsed) return parsed.error().text();
  const PlistDict* dict = parsed->dict();
  if (!dict) return std::string("not a dictionary");
  UsbmuxMessage m{{}, tag, *length};
  // A device list is recognised by its key alone, so this test has to come before the one that
  // requires a MessageType.
  if (const PlistValue* list = find(*dict, "DeviceList")) {
    if (!list->array()) return std::string("DeviceList is not an array");
    UsbmuxEvent::DeviceList devices;
    for (const auto& entry : *list->array()) {
      // Entries that are not dictionaries or do not describe a usable device are left out, so one
      // odd entry does not cost the whole list.
      if (!entry.dict()) continue;
      if (auto d = parse_device(*entry.dict())) devices.devices.push_back(std::move(*d));
    }
    m.event.value = std::move(devices);
    return m;
  }
  const PlistValue* type = find(*dict, "MessageType");
  if (!type || !type->string()) return std::string("no MessageType");
  const std::string& name = *type->string();
  if (name == "Result") {
    // The mask is the largest 64-bit value, so every unsigned result number is accepted.
    auto number = integer_at(*dict, "Number", ~std::uint64_t{0});
    if (!number) return std::string("Result without a Number");
    m.event.value = UsbmuxEvent::Result{*number};
  } else if (name == "Attached") {
    auto d = parse_device(*dict);
    if (!d) return std::string("Attached without a device");
    m.event.value = UsbmuxEvent::Attached{std::move(*d)};
  } else if (name == "Detached") {
    auto id = integer_at(*dict, "DeviceID", 0xFFFFFFFFu);
    if (!id) return std::string("Detached without a DeviceID");
    m.event.value = UsbmuxEvent::Detached{static_cast<std::uint32_t>(*id)};
  } else {
    // An unknown type is kept by name and is not an error, so new kinds of message do not break
    // the reading loop.
    m.event.value = UsbmuxEvent::Other{name};
  }
  return m;
}

std::expected<base::Bytes, std::string> encode_request(const UsbmuxRequest& request, std::uint32_t tag) {
  PlistDict dict{
      {"MessageType", PlistValue{std::string(message_type_name(request.kind))}},
      {"ProgName", PlistValue{std::string("Lumaro")}},
      {"ClientVersionString", PlistValue{std::string("lumaro-0.1.2")}},
  };
  if (request.kind == UsbmuxRequest::Kind::Connect) {
    // The port is sent with its two bytes exchanged, as network byte order appears on a
    // little-endian host: port 80 is 0x0050 and goes out as 0x5000, or 20480. The cast drops the
    // bits shifted above 16.
    const auto swapped = static_cast<std::uint16_t>((request.port >> 8) | (request.port << 8));
    dict.emplace_back("DeviceID", PlistValue{PlistInteger::of_unsigned(request.device_id)});
    dict.emplace_back("PortNumber", PlistValue{PlistInteger::of_unsigned(swapped)});
  }
  auto payload = write_xml_plist(PlistValue{std::move(dict)});
  if (!payload) return std::unexpected(payload.error().text());
  // The length field counts header and payload together in 32 bits, so the largest payload is
  // 0xFFFFFFFF minus the header length.
  if (payload->size() >= std::size_t{0xFFFFFFFFu} - USBMUX_HEADER_LEN + 1) {
    return std::unexpected("usbmux request too long");
  }
  base::Bytes frame;
  frame.reserve(USBMUX_HEADER_LEN + payload->size());
  // The order of these calls is the wire layout: length, version, type and tag at offsets 0, 4, 8
  // and 12, where check_header and decode_usbmux_message read them.
  base::ByteWriter(frame)
      .u32le(static_cast<std::uint32_t>(payload->size() + USBMUX_HEADER_LEN))
      .u32le(USBMUX_VERSION)
      .u32le(USBMUX_PLIST_MESSAGE)
      .u32le(tag)
      .text(*payload);
  return frame;
}

std::expected<void, UsbmuxError> write_request(transport::StreamWriter& connection, const UsbmuxRequest& request,
                                               std::uint32_t tag) {
  auto frame = encode_request(request, tag);
  // If encoding fails nothing is sent. The error is filed as I/O, so its text appears without the
  // "malformed usbmux message" prefix.
  if (!frame) return std::unexpected(UsbmuxError::io(frame.error()));
  if (auto written = connection.write_all(*frame); !written) {
    return std::unexpected(UsbmuxError::io(written.error().text()));
  }
  return {};
}

namespace {

// A single read may deliver fewer bytes than asked for, so this loops until out is full. Zero
// bytes means the peer closed the connection. An empty span returns at once without reading, which
// is what a frame with no payload needs.
std::expected<void, UsbmuxError> read_exact(transport::StreamReader& connection, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = connection.read(out.subspan(got));
    if (!n) return std::unexpected(UsbmuxError::io(n.error().text()));
    if (*n == 0) return std::unexpected(UsbmuxError::io("the usbmux connection was closed"));
    got += *n;
  }
  return {};
}

}  // namespace

// Blocks of input are taken strictly frame by frame. If only the payload is malformed, the frame
// has been consumed and the next call starts at a new header; after a rejected header or a failed
// read the position in the stream no longer matches a frame boundary.
std::expected<UsbmuxMessage, UsbmuxError> read_message(transport::StreamReader& connection) {
  base::Bytes frame(USBMUX_HEADER_LEN);
  if (auto r = read_exact(connection, frame); !r) return std::unexpected(r.error());
  auto length = check_header(frame);
  if (!length) return std::unexpected(UsbmuxError::malformed(length.error()));
  // Resizing keeps the header bytes already read, because the decoder expects the whole frame. The
  // span for the payload is made afterwards, since resizing may move the buffer.
  frame.resize(*length);
  if (auto r = read_exact(connection, std::span(frame).subspan(USBMUX_HEADER_LEN)); !r) {
    return std::unexpected(r.error());
  }
  auto decoded = decode_usbmux_message(frame);
  if (auto* m = std::get_if<UsbmuxMessage>(&decoded)) return std::move(*m);
  if (auto* e = std::get_if<std::string>(&decoded)) return std::unexpected(UsbmuxError::malformed(std::move(*e)));
  // Left for NeedMore, which is not expected here because frame holds exactly the announced number
  // of bytes.
  return std::unexpected(UsbmuxError::malformed("message shorter than its header says"));
}

}  // namespace lumaro::usbmux
