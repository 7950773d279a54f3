// Bodies of Hello, Accept, Reject, Goodbye, TurnRequest and OrientationReport.
#include <algorithm>

#include "message_codec.h"

namespace lumaro::protocol {

// An empty list gives nullopt and not an empty set, because a Hello that names no decoder is
// refused by decode_hello.
std::optional<DecoderSet> decoder_mask(std::span<const VideoCodec> codecs) {
  if (codecs.empty()) return std::nullopt;
  DecoderSet set;
  for (VideoCodec c : codecs) set.insert(c);
  return set;
}

namespace detail {
namespace {

bool side_ok(std::uint16_t v) { return v >= 1 && v <= MAX_DISPLAY_SIDE; }
bool rate_ok(std::uint32_t v) { return v >= MIN_RATE_MHZ && v <= MAX_RATE_MHZ; }
bool physical_ok(std::uint16_t v) { return v >= 1 && v <= MAX_PHYSICAL_SIZE_MM; }

// The range is checked before the cast, so no Orientation outside 1 and 2 gets out. Both Accept
// and OrientationReport are read through here.
Result<Orientation> read_orientation(BodyReader& r) {
  LM_TRY_ASSIGN(std::uint8_t v, r.u8());
  if (v != 1 && v != 2) return invalid("orientation");
  return static_cast<Orientation>(v);
}

// The order decides the error: a peer that speaks something else gets bad magic, and a peer on
// another version gets the version error before any later field can be misread.
Status check_magic_and_version(BodyReader& r) {
  LM_TRY_ASSIGN(base::ByteView magic, r.bytes(PROTOCOL_MAGIC.size()));
  // r.bytes has already failed if fewer bytes were left, so both ranges have the same length here.
  if (!std::equal(magic.begin(), magic.end(), PROTOCOL_MAGIC.begin())) {
    return std::unexpected(ProtocolError::bad_magic());
  }
  LM_TRY_ASSIGN(std::uint16_t version, r.u16());
  if (version != PROTOCOL_VERSION) return std::unexpected(ProtocolError::unsupported_version(version));
  return {};
}

}  // namespace

// The body has a fixed part and an optional tail. The tail is a capability byte, followed by two
// sizes if its PHYSICAL_SIZE flag is set.
Result<Hello> decode_hello(BodyReader& r) {
  LM_TRY(check_magic_and_version(r));
  Hello m;
  DisplayDescription& d = m.display;
  LM_TRY_ASSIGN(d.width, r.u16());
  LM_TRY_ASSIGN(d.height, r.u16());
  LM_TRY_ASSIGN(d.refresh_mhz, r.u32());
  LM_TRY_ASSIGN(d.decoders.bits, r.u8());
  // At least one of the three low bits must be set, and no higher one.
  if (d.decoders.bits < 1 || d.decoders.bits > 7) return invalid("decoders");
  // The ranges are checked after the fixed part has been read, so a body cut short is reported as
  // truncated even if its width is also bad.
  if (!side_ok(d.width)) return invalid("display width");
  if (!side_ok(d.height)) return invalid("display height");
  if (!rate_ok(d.refresh_mhz)) return invalid("refresh rate");
  // A body may end here; physical_size and draws_pointer then keep their defaults.
  if (r.at_end()) return m;

  LM_TRY_ASSIGN(std::uint8_t caps, r.u8());
  // The encoder leaves the byte out when it would be 0, so accepting a 0 would give the same Hello
  // two encodings.
  if (caps == 0) return invalid("client capabilities");
  if (caps & ClientCapabilities::PHYSICAL_SIZE) {
    PhysicalSize size;
    LM_TRY_ASSIGN(size.width_mm, r.u16());
    LM_TRY_ASSIGN(size.height_mm, r.u16());
    if (!physical_ok(size.width_mm) || !physical_ok(size.height_mm)) return invalid("physical size");
    d.physical_size = size;
  }
  // Bits above the lowest two are refused only after the size is read, so a byte with the size
  // flag, an unknown bit and nothing behind it reports truncation.
  if (caps > 3) return invalid("client capabilities");
  d.draws_pointer = (caps & ClientCapabilities::DRAWS_POINTER) != 0;
  return m;
}

Status encode_hello(const Hello& m, base::ByteWriter& w) {
  const DisplayDescription& d = m.display;
  if (!side_ok(d.width)) return invalid("display width");
  if (!side_ok(d.height)) return invalid("display height");
  if (!rate_ok(d.refresh_mhz)) return invalid("refresh rate");
  if (d.physical_size && (!physical_ok(d.physical_size->width_mm) || !physical_ok(d.physical_size->height_mm))) {
    return invalid("physical size");
  }
  w.bytes(PROTOCOL_MAGIC).u16(PROTOCOL_VERSION).u16(d.width).u16(d.height).u32(d.refresh_mhz).u8(d.decoders.bits);
  const std::uint8_t caps = ClientCapabilities::of(d);
  // The decoder looks for the sizes only if the flag in this byte is set, so
  // ClientCapabilities::of must set it whenever physical_size is present.
  if (caps != 0) w.u8(caps);
  if (d.physical_size) w.u16(d.physical_size->width_mm).u16(d.physical_size->height_mm);
  return {};
}

Result<OrientationSetting> read_orientation_setting(BodyReader& r) {
  OrientationSetting s;
  LM_TRY_ASSIGN(s.orientation, read_orientation(r));
  LM_TRY_ASSIGN(std::uint8_t follow, r.u8());
  // Only 0 and 1 pass; taking any non-zero byte as true would lose the value on re-encoding.
  if (follow > 1) return invalid("orientation flags");
  s.follow_rotation = follow == 1;
  return s;
}

void write_orientation_setting(const OrientationSetting& s, base::ByteWriter& w) {
  w.u8(static_cast<std::uint8_t>(s.orientation)).u8(s.follow_rotation ? 1 : 0);
}

Result<Accept> decode_accept(BodyReader& r) {
  LM_TRY_ASSIGN(std::uint16_t version, r.u16());
  // The version comes first in the body and is checked before the rest, whose layout belongs to
  // this version.
  if (version != PROTOCOL_VERSION) return std::unexpected(ProtocolError::unsupported_version(version));
  Accept m;
  LM_TRY_ASSIGN(m.epoch, r.u32());
  LM_TRY_ASSIGN(m.video_port, r.u16());
  LM_TRY_ASSIGN(std::uint8_t codec, r.u8());
  if (codec < 1 || codec > 3) return invalid("codec");
  // The wire value is the enumerator plus one: 1 stands for enumerator 0 and 3 for enumerator 2,
  // which leaves 0 as invalid. encode_accept adds the one back.
  m.codec = static_cast<VideoCodec>(codec - 1);
  LM_TRY_ASSIGN(m.stream_width, r.u16());
  LM_TRY_ASSIGN(m.stream_height, r.u16());
  LM_TRY_ASSIGN(m.frame_rate_mhz, r.u32());
  LM_TRY_ASSIGN(m.orientation, read_orientation_setting(r));
  if (!r.at_end()) {
    LM_TRY_ASSIGN(std::uint8_t features, r.u8());
    // The byte is optional and a 0 is refused, as in Hello. Bit 1 is let through but not kept: 3
    // turns pointer_updates on, 2 leaves it off.
    if (features == 0 || features > 3) return invalid("session features");
    m.features.pointer_updates = (features & 1) != 0;
  }
  if (m.video_port == 0) return invalid("video port");
  if (!side_ok(m.stream_width)) return invalid("stream width");
  if (!side_ok(m.stream_height)) return invalid("stream height");
  if (!rate_ok(m.frame_rate_mhz)) return invalid("frame rate");
  return m;
}

Status encode_accept(const Accept& m, base::ByteWriter& w) {
  // The same limits as in decode_accept, all tested before the first write, so a refused message
  // adds no bytes.
  if (m.video_port == 0) return invalid("video port");
  if (!side_ok(m.stream_width)) return invalid("stream width");
  if (!side_ok(m.stream_height)) return invalid("stream height");
  if (!rate_ok(m.frame_rate_mhz)) return invalid("frame rate");
  w.u16(PROTOCOL_VERSION).u32(m.epoch).u16(m.video_port).u8(static_cast<std::uint8_t>(static_cast<unsigned>(m.codec) + 1));
  w.u16(m.stream_width).u16(m.stream_height).u32(m.frame_rate_mhz);
  write_orientation_setting(m.orientation, w);
  // Leaving the byte out means no features; writing 0 would make the peer's decoder refuse the
  // message.
  if (m.features.pointer_updates) w.u8(1);
  return {};
}

Result<Reject> decode_reject(BodyReader& r) {
  Reject m;
  // The version is stored and not compared with PROTOCOL_VERSION, so a Reject from a peer on
  // another version still decodes and its reason can be read.
  LM_TRY_ASSIGN(m.version, r.u16());
  LM_TRY_ASSIGN(std::uint8_t reason, r.u8());
  auto parsed = reject_reason_from_wire(reason);
  if (!parsed) return invalid("reject reason");
  m.reason = *parsed;
  return m;
}

void encode_reject(const Reject& m, base::ByteWriter& w) {
  w.u16(m.version).u8(static_cast<std::uint8_t>(m.reason));
}

Result<Goodbye> decode_goodbye(BodyReader& r) {
  LM_TRY_ASSIGN(std::uint8_t reason, r.u8());
  // The cast below accepts any number, so this range must follow the enumerators of GoodbyeReason.
  if (reason < 1 || reason > 4) return invalid("goodbye reason");
  return Goodbye{static_cast<GoodbyeReason>(reason)};
}

void encode_goodbye(const Goodbye& m, base::ByteWriter& w) { w.u8(static_cast<std::uint8_t>(m.reason)); }

Result<OrientationReport> decode_orientation_report(BodyReader& r) {
  LM_TRY_ASSIGN(Orientation o, read_orientation(r));
  return OrientationReport{o};
}

void encode_orientation_report(const OrientationReport& m, base::ByteWriter& w) {
  w.u8(static_cast<std::uint8_t>(m.orientation));
}

}  // namespace detail
}  // namespace lumaro::protocol
