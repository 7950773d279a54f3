/*
 * Pins down the usbmux wire format: a 16-byte header followed by an XML property list. The helpers
 * build frames from small dictionary bodies, so a test states only the keys it cares about, and
 * the decoder's answer is compared through its text. Encoding is checked byte for byte.
 * PieceConnection stands in for the socket in the tests of read_message and write_request, handing
 * out bytes in pieces or failing on demand.
 */
#include "lumaro/usbmux/usbmux_codec.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include <fmt/format.h>

namespace lumaro::usbmux {
namespace {

// Puts a body into the envelope that encode_request also produces, which lets a test compare whole
// payloads.
std::string plist(std::string_view body) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n{}\n</plist>\n",
      body);
}

// Builds the header as four little-endian 32-bit numbers: length, version, type and tag. The
// length counts the header too, so 100 bytes of payload give 116, stored as 74 00 00 00. An
// explicit length makes the header disagree with the payload, as the error tests need.
base::Bytes frame(std::string_view payload, std::uint32_t tag = 0, std::uint32_t version = 1,
                  std::uint32_t type = 8, std::optional<std::uint32_t> length = std::nullopt) {
  base::Bytes out;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(length.value_or(static_cast<std::uint32_t>(payload.size() + 16)));
  put(version);
  put(type);
  put(tag);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string props(std::string_view inner) { return fmt::format("<key>Properties</key><dict>{}</dict>", inner); }

constexpr std::string_view UDID = "00008030-001A2B3C4D5E6F70";

// Wraps the keys in a dictionary and a valid frame, so that a failure comes from the dictionary's
// contents and not from the framing.
DecodeOutcome decode(std::string_view dict_body) {
  return decode_usbmux_message(frame(plist(fmt::format("<dict>{}</dict>", dict_body))));
}

// Also used to explain a failed assertion; the fixed text stands for both a message and NeedMore.
std::string error_of(const DecodeOutcome& o) {
  if (auto* e = std::get_if<std::string>(&o)) return *e;
  return "(no error)";
}

// ADD_FAILURE is used because ASSERT macros need a function that returns void. The test is marked
// as failed and goes on with an empty event.
UsbmuxEvent event_of(const DecodeOutcome& o) {
  if (auto* m = std::get_if<UsbmuxMessage>(&o)) return m->event;
  ADD_FAILURE() << "no message: " << error_of(o);
  return {};
}

TEST(UsbmuxCodecTest, ConnectAndListenRequestsAreTheStandardPropertyList) {
  // The port goes out with its two bytes swapped: 47804 is 0xBABC, and 0xBCBA is 48314, the number
  // in the expected list. The service reads the port in network byte order.
  auto connect = encode_request({UsbmuxRequest::Kind::Connect, 47804, 7}, CONNECT_TAG);
  ASSERT_TRUE(connect.has_value());
  const std::string want_payload =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>MessageType</key>\n\t<string>Connect</string>\n"
      "\t<key>ProgName</key>\n\t<string>Lumaro</string>\n"
      "\t<key>ClientVersionString</key>\n\t<string>lumaro-0.1.2</string>\n"
      "\t<key>DeviceID</key>\n\t<integer>7</integer>\n"
      "\t<key>PortNumber</key>\n\t<integer>48314</integer>\n"
      "</dict>\n"
      "</plist>\n";
  // Compares the full frame, so the order of the keys and the white space are fixed as well.
  EXPECT_EQ(*connect, frame(want_payload, 2));
  EXPECT_EQ((*connect)[0], static_cast<std::uint8_t>((want_payload.size() + 16) & 0xFF));

  auto listen = encode_request({UsbmuxRequest::Kind::Listen, 0, 0}, LISTEN_TAG);
  ASSERT_TRUE(listen.has_value());
  // Skips the 16 header bytes and parses the rest. A Listen request has neither DeviceID nor
  // PortNumber.
  auto decoded = parse_xml_plist(std::string_view(reinterpret_cast<const char*>(listen->data()) + 16,
                                                  listen->size() - 16));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  const PlistDict want{{"MessageType", PlistValue{std::string("Listen")}},
                       {"ProgName", PlistValue{std::string("Lumaro")}},
                       {"ClientVersionString", PlistValue{std::string("lumaro-0.1.2")}}};
  EXPECT_EQ(*decoded, PlistValue{want});
}

TEST(UsbmuxCodecTest, HeaderChecks) {
  // The rows sit on both sides of each limit: 16 is a bare header and 262144 is 256 KiB, both
  // allowed. The want texts are the exact error messages.
  struct Case {
    std::uint32_t length, version, type;
    std::string want;  // empty: passes
  } cases[] = {
      {15, 1, 8, "length 15 outside 16..=262144"},
      {262145, 1, 8, "length 262145 outside 16..=262144"},
      {16, 1, 8, ""},
      {262144, 1, 8, ""},
      {100, 2, 8, "version 2, message type 8 (only property lists are expected)"},
      {100, 1, 7, "version 1, message type 7 (only property lists are expected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The payload stays empty while the length claims more, since check_header looks at the header
    // alone.
    const auto header = frame("", 0, c.version, c.type, c.length);
    auto got = check_header(header);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.length);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want);
    }
  }
  // A header error comes before the payload has arrived; an empty payload is no property list.
  EXPECT_EQ(error_of(decode_usbmux_message(frame("", 0, 2, 8, 500))),
            "version 2, message type 8 (only property lists are expected)");
  // Length 16 passes the header check, so this error must come from parsing an empty payload.
  EXPECT_NE(error_of(decode_usbmux_message(frame(""))), "(no error)");
}

// Covers the way a stream reader uses the decoder: decode, erase the used bytes, wait for more,
// decode again.
TEST(UsbmuxCodecTest, OneAndAHalfFramesGiveOneMessageThenNeedMore) {
  const auto first = frame(plist("<dict><key>MessageType</key><string>Result</string>"
                                 "<key>Number</key><integer>0</integer></dict>"),
                           1);
  const auto second = frame(plist("<dict><key>MessageType</key><string>Detached</string>"
                                  "<key>DeviceID</key><integer>7</integer></dict>"),
                            9);
  base::Bytes buffer = first;
  // 40 bytes are the complete header of the second frame and 24 bytes of its payload, so its
  // length is known but the frame is not all there.
  buffer.insert(buffer.end(), second.begin(), second.begin() + 40);
  auto out = decode_usbmux_message(buffer);
  auto* m = std::get_if<UsbmuxMessage>(&out);
  ASSERT_NE(m, nullptr) << error_of(out);
  // used covers the first frame alone, not the bytes behind it. A caller that erased more would
  // lose the start of the next message.
  EXPECT_EQ(m->used, first.size());
  EXPECT_EQ(m->tag, 1u);
  EXPECT_EQ(m->event.text(), "Result(0)");
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(m->used));
  EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_usbmux_message(buffer)));
  // Ten bytes do not even fill the header, which must also count as waiting and not as an error.
  EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_usbmux_message(base::ByteView(buffer).first(10))));
  buffer.insert(buffer.end(), second.begin() + 40, second.end());
  EXPECT_EQ(event_of(decode_usbmux_message(buffer)).text(), "Detached(7)");
}

TEST(UsbmuxCodecTest, MessagesAndTheirTexts) {
  // Shared by several rows. 4779 is 0x12AB, the product id that DeviceRules expects to be called
  // iPad.
  const std::string device = fmt::format(
      "<key>DeviceID</key><integer>7</integer>{}",
      props(fmt::format("<key>SerialNumber</key><string>{}</string><key>ConnectionType</key><string>USB</string>"
                        "<key>ProductID</key><integer>4779</integer>",
                        UDID)));
  // Numbers that do not fit count as absent: a Result of -1 or 2^64 has no Number. For Attached, a
  // bad DeviceID of -1 gives way to the 12 in the properties, and a product id of 70000 becomes
  // None without spoiling the message. Detached has no such fallback.
  struct Case {
    const char* name;
    std::string body;
    std::string text;  // the event's text, or the error
  } cases[] = {
      {"result", "<key>MessageType</key><string>Result</string><key>Number</key><integer>3</integer>", "Result(3)"},
      {"largest result",
       "<key>MessageType</key><string>Result</string><key>Number</key><integer>18446744073709551615</integer>",
       "Result(18446744073709551615)"},
      {"result -1", "<key>MessageType</key><string>Result</string><key>Number</key><integer>-1</integer>",
       "Result without a Number"},
      {"result 2^64",
       "<key>MessageType</key><string>Result</string><key>Number</key><integer>18446744073709551616</integer>",
       "Result without a Number"},
      {"result as text", "<key>MessageType</key><string>Result</string><key>Number</key><string>0</string>",
       "Result without a Number"},
      {"attached", "<key>MessageType</key><string>Attached</string>" + device,
       fmt::format("Attached(Attached {{ device_id: 7, udid: \"{}\", product_id: Some(4779), connection: \"USB\" }})",
                   UDID)},
      {"attached, id in the properties",
       "<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>-1</integer>" +
           props(fmt::format("<key>DeviceID</key><integer>12</integer><key>SerialNumber</key><string> {} </string>"
                             "<key>ProductID</key><integer>70000</integer>",
                             UDID)),
       fmt::format("Attached(Attached {{ device_id: 12, udid: \"{}\", product_id: None, connection: \"\" }})", UDID)},
      {"attached without properties",
       "<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>7</integer>",
       "Attached without a device"},
      {"detached", "<key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>4294967295</integer>",
       "Detached(4294967295)"},
      {"detached id only in the properties",
       "<key>MessageType</key><string>Detached</string>" + props("<key>DeviceID</key><integer>3</integer>"),
       "Detached without a DeviceID"},
      {"detached id too large",
       "<key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>4294967296</integer>",
       "Detached without a DeviceID"},
      {"other", "<key>MessageType</key><string>Paired\t\"x\"\\</string>", "Other(\"Paired\\t\\\"x\\\"\\\\\")"},
      {"other with line breaks",
       "<key>MessageType</key><string>A\nB\xC2\x85" "C\xE2\x80\xA8" "D</string>",
       "Other(\"A\\nB\\u{85}C\\u{2028}D\")"},
      {"no message type", "<key>Number</key><integer>0</integer>", "no MessageType"},
      {"message type not a string", "<key>MessageType</key><integer>1</integer>", "no MessageType"},
      {"device list wins over the message type",
       "<key>MessageType</key><string>Attached</string><key>DeviceList</key><array/>", "DeviceList([])"},
      {"device list not an array", "<key>DeviceList</key><dict/>", "DeviceList is not an array"},
      {"device list skips what is no device",
       "<key>DeviceList</key><array><dict>" + device +
           "</dict><dict><key>DeviceID</key><integer>8</integer></dict><string>x</string></array>",
       fmt::format("DeviceList([Attached {{ device_id: 7, udid: \"{}\", product_id: Some(4779), connection: \"USB\" "
                   "}}])",
                   UDID)},
  };
  // Both outcomes go through one text column, so a row that should fail but decodes shows up as a
  // wrong text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = decode(c.body);
    if (auto* m = std::get_if<UsbmuxMessage>(&out)) {
      EXPECT_EQ(m->event.text(), c.text);
    } else {
      EXPECT_EQ(error_of(out), c.text);
    }
  }
  // The payload is a valid property list, but a message has to have a dictionary at its top.
  EXPECT_EQ(error_of(decode_usbmux_message(frame(plist("<array/>")))), "not a dictionary");
}

TEST(UsbmuxCodecTest, DeviceRules) {
  // Builds a device whose serial is the only thing that varies, so each result below depends on
  // the serial alone.
  auto device = [](std::string serial) {
    PlistDict props{{"SerialNumber", PlistValue{std::move(serial)}}};
    return parse_device(PlistDict{{"DeviceID", PlistValue{PlistInteger::of(5)}}, {"Properties", PlistValue{props}}});
  };
  // Blanks around the serial are trimmed before it becomes the udid.
  ASSERT_TRUE(device("  " + std::string(UDID) + " ").has_value());
  EXPECT_EQ(device(" " + std::string(UDID) + " ")->udid, UDID);
  // 64 characters is the longest serial accepted.
  EXPECT_TRUE(device(std::string(64, 'a')).has_value());
  EXPECT_FALSE(device(std::string(65, 'a')).has_value());
  EXPECT_FALSE(device("0000:1111").has_value());
  // A serial that would break the "usbmux {udid}" label's line is no device.
  EXPECT_FALSE(device(std::string(UDID) + "\nusbmux: forged").has_value());
  // The three bytes are U+2028, a line separator, which must be refused just like a plain newline.
  EXPECT_FALSE(device(std::string(UDID) + "\xE2\x80\xA8x").has_value());
  EXPECT_FALSE(device("").has_value());
  // Nothing is left after trimming, so this is the same case as the empty serial.
  EXPECT_FALSE(device("   ").has_value());
  // The properties have to be a dictionary; a string in their place means no device, even with a
  // good DeviceID.
  EXPECT_FALSE(parse_device(PlistDict{{"DeviceID", PlistValue{PlistInteger::of(5)}},
                                      {"Properties", PlistValue{std::string("x")}}})
                   .has_value());

  EXPECT_EQ(device_kind_name(0x12A8), "iPhone");
  EXPECT_EQ(device_kind_name(0x12AB), "iPad");
  // An unknown or absent product id still gives a usable name, so callers need no case of their
  // own for it.
  EXPECT_EQ(device_kind_name(0x1234), "iPad or iPhone");
  EXPECT_EQ(device_kind_name(std::nullopt), "iPad or iPhone");
}

// A connection that hands out its bytes in small pieces and records what is written.
class PieceConnection final : public transport::StreamReader, public transport::StreamWriter {
 public:
  // piece is the most that one read gives, however large the caller's buffer is.
  explicit PieceConnection(base::Bytes bytes, std::size_t piece) : bytes_(bytes.begin(), bytes.end()), piece_(piece) {}
  transport::StreamReadResult read(std::span<std::uint8_t> buffer) override {
    if (fail_read) return std::unexpected(transport::StreamError{110, "timed out"});
    // Becomes 0 once the bytes run out, which a reader takes as the end of the stream.
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size()});
    for (std::size_t i = 0; i < n; ++i) {
      buffer[i] = bytes_.front();
      bytes_.pop_front();
    }
    return n;
  }
  std::expected<void, transport::StreamError> write_all(base::ByteView bytes) override {
    // Takes the bytes in one go and never fails, so it checks what is written but not how partial
    // writes are handled.
    written.insert(written.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::size_t left() const { return bytes_.size(); }
  // Set by a test to make each read fail, whatever bytes are left.
  bool fail_read = false;
  base::Bytes written;

 private:
  std::deque<std::uint8_t> bytes_;
  std::size_t piece_;
};

TEST(UsbmuxCodecTest, ReadMessageReadsExactlyOneFrame) {
  const auto result = frame(plist("<dict><key>MessageType</key><string>Result</string>"
                                  "<key>Number</key><integer>0</integer></dict>"),
                            2);
  base::Bytes two = result;
  two.insert(two.end(), result.begin(), result.end());
  // With 7 bytes at a time the 16-byte header alone needs at least three reads, so read_message
  // has to join the pieces.
  PieceConnection c(two, 7);
  auto m = read_message(c);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->event.text(), "Result(0)");
  EXPECT_EQ(m->tag, 2u);
  // The second frame must be untouched. The watcher relies on this: events that follow the answer
  // to Listen are read later from the same socket.
  EXPECT_EQ(c.left(), result.size());

  // The header is refused for its length, and the text gains the prefix that UsbmuxError puts
  // before malformed messages.
  PieceConnection bad(frame("", 0, 1, 8, 15), 64);
  EXPECT_EQ(read_message(bad).error().text(), "malformed usbmux message: length 15 outside 16..=262144");
  // Here the frame is complete and only its property list is broken, which counts as Malformed
  // too.
  PieceConnection garbage(frame("<plist>"), 64);
  EXPECT_EQ(read_message(garbage).error().kind, UsbmuxError::Kind::Malformed);
  // The last 3 bytes are missing, so the stream ends inside the payload. That is an Io error, not
  // a malformed message, as the bytes that did arrive were good.
  PieceConnection short_frame(base::Bytes(result.begin(), result.end() - 3), 64);
  EXPECT_EQ(read_message(short_frame).error().kind, UsbmuxError::Kind::Io);
  PieceConnection timed_out({}, 64);
  timed_out.fail_read = true;
  // A failed read keeps the text of the stream's error, so a time-out can still be recognised in
  // the log.
  EXPECT_EQ(read_message(timed_out).error(), UsbmuxError::io("timed out"));

  PieceConnection out({}, 1);
  ASSERT_TRUE(write_request(out, {UsbmuxRequest::Kind::Listen, 0, 0}, LISTEN_TAG).has_value());
  // write_request must send just what encode_request makes, with nothing added before or after.
  EXPECT_EQ(out.written, *encode_request({UsbmuxRequest::Kind::Listen, 0, 0}, LISTEN_TAG));
}

}  // namespace
}  // namespace lumaro::usbmux
