/*
 * Turns a MediaDatagram into the bytes of one packet and back: a kind byte, a 32-bit epoch, then a
 * body laid out by kind. Encoding checks the value, writes the header and lets BodyWriter add the
 * body; decoding reads the header, picks a body decoder by kind and refuses leftover bytes. The
 * check functions serve both directions, so sender and receiver apply the same limits. No state is
 * kept between calls. A decoded Fragment or Parity holds its payload as a view into the input, so
 * that buffer must outlive it.
 */
#include "lumaro/protocol/media_datagram.h"

#include <algorithm>

#include "message_codec.h"

namespace lumaro::protocol {

namespace {

using detail::BodyReader;
using base::ByteView;
using base::ByteWriter;

// Views have no comparison of their own, so this compares contents. Passing both ends makes views
// of different length unequal instead of reading past the shorter one.
bool same_bytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }


using Decoded = std::expected<MediaDatagram, ProtocolError>;
using Checked = std::expected<void, ProtocolError>;

// Checks shared by the encoder and the decoder, in decoding order.

Checked check_fragment(std::uint16_t index, std::uint16_t count, std::size_t payload_len) {
  if (count < 1 || count > MAX_FRAGMENTS) return std::unexpected(ProtocolError::invalid_field("fragment count"));
  // Indexes start at zero: with a count of 3, index 2 is the last one accepted. Testing the count
  // first means a zero count is reported as such and not as a bad index.
  if (index >= count) return std::unexpected(ProtocolError::invalid_field("fragment index"));
  if (payload_len == 0) return std::unexpected(ProtocolError::invalid_field("payload"));
  if (payload_len > MAX_FRAGMENT_PAYLOAD) {
    return std::unexpected(ProtocolError::too_long(payload_len, MAX_FRAGMENT_PAYLOAD));
  }
  return {};
}

// Kept apart from the range check so that decode_nack can judge the count before it reads a single
// range.
Checked check_nack_count(std::size_t count) {
  if (count < 1 || count > MAX_NACK_RANGES) return std::unexpected(ProtocolError::invalid_field("nack ranges"));
  return {};
}

Checked check_nack_range(NackRange r) {
  // The sum is formed in 32 bits, so first 65535 with count 2 is compared as 65537 and not as 1.
  // The bound is MAX_FRAGMENTS because a Nack does not carry the fragment count of its frame.
  if (r.count < 1 || std::uint32_t{r.first} + r.count > MAX_FRAGMENTS) {
    return std::unexpected(ProtocolError::invalid_field("nack range"));
  }
  return {};
}

// Separate from the body checks because the decoder must settle the version before it trusts the
// layout of the fields that follow.
Checked check_report_version(std::uint8_t version) {
  if (version != RECEIVER_REPORT_VERSION) return std::unexpected(ProtocolError::invalid_field("report version"));
  return {};
}

// Everything of a receiver report but its version, which the decoder checks at once.
Checked check_report_body(const ReceiverReport& r) {
  if (r.interval_us < 1 || r.interval_us > MAX_REPORT_INTERVAL_US) {
    return std::unexpected(ProtocolError::invalid_field("report interval"));
  }
  // Losing everything that was expected is valid; losing more than that is not.
  if (r.fragments_lost > r.fragments_expected) return std::unexpected(ProtocolError::invalid_field("fragments lost"));
  // Without samples both delays must be zero, so lowest 5 with 0 samples fails. With samples they
  // must be in order and may be negative: -200 and 150 with 3 samples passes.
  const bool delays_ok = r.delay_samples == 0 ? (r.lowest_delay_us == 0 && r.highest_delay_us == 0)
                                              : r.lowest_delay_us <= r.highest_delay_us;
  if (!delays_ok) return std::unexpected(ProtocolError::invalid_field("report delay"));
  if (r.frame_timeout_ms < 1 || r.frame_timeout_ms > MAX_FRAME_TIMEOUT_MS) {
    return std::unexpected(ProtocolError::invalid_field("frame timeout"));
  }
  if (r.round_trip_us > MAX_ROUND_TRIP_US) return std::unexpected(ProtocolError::invalid_field("round-trip time"));
  return {};
}

Checked check_parity(const Parity& p) {
  // The group must lie wholly inside the frame. A group of 4 starting at fragment 8 covers 8 to 11
  // and needs a fragment count of at least 12.
  const bool group_ok = p.fragment_count >= 1 && p.fragment_count <= MAX_FRAGMENTS &&
                        p.group_size >= MIN_PARITY_GROUP && p.group_size <= MAX_PARITY_GROUP &&
                        std::uint32_t{p.first} + p.group_size <= p.fragment_count;
  if (!group_ok) return std::unexpected(ProtocolError::invalid_field("parity group"));
  // An exact size, not an upper limit. Since the decoder takes all remaining bytes as payload,
  // both a short and an overlong packet fail here.
  if (p.payload.size() != MAX_FRAGMENT_PAYLOAD) return std::unexpected(ProtocolError::invalid_field("parity payload"));
  return {};
}

// Must pass before BodyWriter runs, which cannot report errors. Kinds without a branch, such as
// Probe or PointerUpdate, have no limits to check and succeed at the end.
Checked check_for_encoding(const MediaDatagram& datagram) {
  if (const auto* f = std::get_if<Fragment>(&datagram)) {
    return check_fragment(f->fragment_index, f->fragment_count, f->payload.size());
  }
  if (const auto* n = std::get_if<Nack>(&datagram)) {
    // A list marked as overflowed is refused whatever its size, so it is not sent as if it were
    // complete.
    if (n->ranges.overflowed()) return std::unexpected(ProtocolError::invalid_field("nack ranges"));
    if (auto ok = check_nack_count(n->ranges.size()); !ok) return ok;
    for (const auto& r : n->ranges) {
      if (auto ok = check_nack_range(r); !ok) return ok;
    }
    return {};
  }
  if (const auto* r = std::get_if<ReceiverReport>(&datagram)) {
    if (auto ok = check_report_version(r->version); !ok) return ok;
    return check_report_body(*r);
  }
  if (const auto* p = std::get_if<Parity>(&datagram)) return check_parity(*p);
  return {};
}

// Writes the body behind the kind and epoch that encode_datagram has already put down. Each
// overload must write its fields in the order the matching decoder reads them, and a datagram type
// without an overload does not compile. Payloads go last and without a length, since the end of
// the packet marks their end.
struct BodyWriter {
  ByteWriter& w;

  void operator()(const Fragment& f) const {
    w.u32(f.frame_number).u8(f.keyframe ? 1 : 0).u64(f.presentation_time_us);
    w.u16(f.fragment_index).u16(f.fragment_count).bytes(f.payload);
  }
  void operator()(const Nack& n) const {
    w.u32(n.frame_number).u8(static_cast<std::uint8_t>(n.ranges.size()));
    for (const auto& r : n.ranges) w.u16(r.first).u16(r.count);
  }
  // The kind and the epoch say everything, so the whole datagram is 1 + 4 = 5 bytes.
  void operator()(const KeyframeRequest&) const {}
  void operator()(const Probe& p) const { w.u32(p.probe_id).u64(p.device_time); }
  void operator()(const ProbeAnswer& a) const {
    w.u32(a.probe_id).u64(a.device_time).u64(a.host_arrival_us).u64(a.host_departure_us);
  }
  void operator()(const ReceiverReport& r) const {
    w.u8(r.version).u32(r.report_number).u32(r.interval_us).u32(r.bytes_received);
    w.u32(r.fragments_expected).u32(r.fragments_lost).u16(r.delay_samples);
    w.i32(r.lowest_delay_us).i32(r.highest_delay_us).u32(r.round_trip_us).u16(r.frame_timeout_ms);
  }
  void operator()(const Parity& p) const {
    w.u32(p.frame_number).u16(p.fragment_count).u16(p.first).u16(p.group_size).u16(p.length_parity);
    w.bytes(p.payload);
  }
  void operator()(const PointerUpdate& u) const {
    w.u32(u.sequence).u64(u.sample_time_us).u8(u.visible ? 1 : 0).u16(u.shape_id).u16(u.x).u16(u.y);
  }
  void operator()(const DisplayReport& d) const {
    // The version is written from the constant because DisplayReport has no field for it, unlike
    // ReceiverReport, which carries its own.
    w.u8(DISPLAY_REPORT_VERSION).u32(d.report_number).u32(d.frames_shown).u32(d.frames_dropped);
  }
};

// Body decoders: the reader stands after the epoch. Trailing bytes are checked by the caller.

Decoded decode_fragment(BodyReader& r, std::uint32_t epoch) {
  LM_TRY_ASSIGN(const auto frame, r.u32());
  LM_TRY_ASSIGN(const auto flags, r.u8());
  // Bit 0 is the keyframe mark; a value with another bit set is refused, not masked.
  if (flags > 1) return std::unexpected(ProtocolError::invalid_field("flags"));
  LM_TRY_ASSIGN(const auto pts, r.u64());
  LM_TRY_ASSIGN(const auto index, r.u16());
  LM_TRY_ASSIGN(const auto count, r.u16());
  // Must come after the fixed fields, as it takes all that is left. With the header those fields
  // make 22 bytes, so a 100-byte datagram has a payload of 78. An empty rest is refused by
  // check_fragment.
  const ByteView payload = r.rest();
  if (auto ok = check_fragment(index, count, payload.size()); !ok) return std::unexpected(ok.error());
  return Fragment{epoch, frame, flags == 1, pts, index, count, payload};
}

Decoded decode_nack(BodyReader& r, std::uint32_t epoch) {
  Nack n{.epoch = epoch, .frame_number = 0, .ranges = {}};
  LM_TRY_ASSIGN(const auto frame, r.u32());
  n.frame_number = frame;
  LM_TRY_ASSIGN(const auto count, r.u8());
  // Bounds the loop and the number of ranges pushed below. Each range takes four bytes, so a Nack
  // with two ranges is 10 + 8 = 18 bytes long.
  if (auto ok = check_nack_count(count); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < count; ++i) {
    LM_TRY_ASSIGN(const auto first, r.u16());
    LM_TRY_ASSIGN(const auto length, r.u16());
    const NackRange range{first, length};
    if (auto ok = check_nack_range(range); !ok) return std::unexpected(ok.error());
    n.ranges.push_back(range);
  }
  return n;
}

Decoded decode_probe(BodyReader& r, std::uint32_t epoch) {
  LM_TRY_ASSIGN(const auto id, r.u32());
  LM_TRY_ASSIGN(const auto device_time, r.u64());
  return Probe{epoch, id, device_time};
}

Decoded decode_probe_answer(BodyReader& r, std::uint32_t epoch) {
  LM_TRY_ASSIGN(const auto id, r.u32());
  LM_TRY_ASSIGN(const auto device_time, r.u64());
  LM_TRY_ASSIGN(const auto arrival, r.u64());
  LM_TRY_ASSIGN(const auto departure, r.u64());
  return ProbeAnswer{epoch, id, device_time, arrival, departure};
}

Decoded decode_receiver_report(BodyReader& r, std::uint32_t epoch) {
  ReceiverReport rep;
  rep.epoch = epoch;
  LM_TRY_ASSIGN(const auto version, r.u8());
  // Stops at an unknown version before reading on, since another version could lay out its fields
  // differently.
  if (auto ok = check_report_version(version); !ok) return std::unexpected(ok.error());
  rep.version = version;
  LM_TRY_ASSIGN(const auto number, r.u32());
  LM_TRY_ASSIGN(const auto interval, r.u32());
  LM_TRY_ASSIGN(const auto bytes, r.u32());
  LM_TRY_ASSIGN(const auto expected, r.u32());
  LM_TRY_ASSIGN(const auto lost, r.u32());
  LM_TRY_ASSIGN(const auto samples, r.u16());
  LM_TRY_ASSIGN(const auto lowest, r.i32());
  LM_TRY_ASSIGN(const auto highest, r.i32());
  LM_TRY_ASSIGN(const auto rtt, r.u32());
  LM_TRY_ASSIGN(const auto timeout, r.u16());
  rep.report_number = number;
  rep.interval_us = interval;
  rep.bytes_received = bytes;
  rep.fragments_expected = expected;
  rep.fragments_lost = lost;
  rep.delay_samples = samples;
  rep.lowest_delay_us = lowest;
  rep.highest_delay_us = highest;
  rep.round_trip_us = rtt;
  rep.frame_timeout_ms = timeout;
  // Waits for the complete report because some rules compare fields with each other, such as lost
  // against expected and the delays against the sample count.
  if (auto ok = check_report_body(rep); !ok) return std::unexpected(ok.error());
  return rep;
}

Decoded decode_parity(BodyReader& r, std::uint32_t epoch) {
  LM_TRY_ASSIGN(const auto frame, r.u32());
  LM_TRY_ASSIGN(const auto count, r.u16());
  LM_TRY_ASSIGN(const auto first, r.u16());
  LM_TRY_ASSIGN(const auto group, r.u16());
  LM_TRY_ASSIGN(const auto length_parity, r.u16());
  // The payload is taken unchecked here and judged with the group by check_parity, the same
  // function the encoder uses.
  Parity p{epoch, frame, count, first, group, length_parity, r.rest()};
  if (auto ok = check_parity(p); !ok) return std::unexpected(ok.error());
  return p;
}

Decoded decode_pointer_update(BodyReader& r, std::uint32_t epoch) {
  LM_TRY_ASSIGN(const auto sequence, r.u32());
  LM_TRY_ASSIGN(const auto time, r.u64());
  LM_TRY_ASSIGN(const auto visible, r.u8());
  // Visibility is one strict flag: 0 or 1, anything else is an error.
  if (visible > 1) return std::unexpected(ProtocolError::invalid_field("pointer flags"));
  LM_TRY_ASSIGN(const auto shape, r.u16());
  LM_TRY_ASSIGN(const auto x, r.u16());
  LM_TRY_ASSIGN(const auto y, r.u16());
  return PointerUpdate{epoch, sequence, time, visible == 1, shape, x, y};
}

Decoded decode_display_report(BodyReader& r, std::uint32_t epoch) {
  LM_TRY_ASSIGN(const auto version, r.u8());
  // Checked before the counters are read, and then dropped, because the decoded struct does not
  // store it.
  if (version != DISPLAY_REPORT_VERSION) return std::unexpected(ProtocolError::invalid_field("display report version"));
  LM_TRY_ASSIGN(const auto number, r.u32());
  LM_TRY_ASSIGN(const auto shown, r.u32());
  LM_TRY_ASSIGN(const auto dropped, r.u32());
  return DisplayReport{epoch, number, shown, dropped};
}

}  // namespace

// Compares the payload by content, so equal fragments held in different buffers are equal.
bool operator==(const Fragment& a, const Fragment& b) {
  return a.epoch == b.epoch && a.frame_number == b.frame_number && a.keyframe == b.keyframe &&
         a.presentation_time_us == b.presentation_time_us && a.fragment_index == b.fragment_index &&
         a.fragment_count == b.fragment_count && same_bytes(a.payload, b.payload);
}

bool operator==(const NackRanges& a, const NackRanges& b) {
  // Two lists with the same ranges still differ if just one of them has overflowed.
  return a.overflowed_ == b.overflowed_ && std::ranges::equal(a.view(), b.view());
}

bool operator==(const Parity& a, const Parity& b) {
  return a.epoch == b.epoch && a.frame_number == b.frame_number && a.fragment_count == b.fragment_count &&
         a.first == b.first && a.group_size == b.group_size && a.length_parity == b.length_parity &&
         same_bytes(a.payload, b.payload);
}

std::uint32_t datagram_epoch(const MediaDatagram& d) {
  // Works without a case per kind because every alternative has an epoch member; a new one needs
  // it too, with the same type.
  return std::visit([](const auto& v) { return v.epoch; }, d);
}

// Replaces the contents of out, unlike encode_message, which appends. After a failed check out is
// empty, so no half-written datagram is left behind.
std::expected<void, ProtocolError> encode_datagram(const MediaDatagram& datagram, base::Bytes& out) {
  out.clear();
  if (auto ok = check_for_encoding(datagram); !ok) return ok;
  // Clearing keeps the capacity, so a caller that reuses one buffer pays for this allocation once.
  if (out.capacity() < MAX_DATAGRAM) out.reserve(MAX_DATAGRAM);
  ByteWriter w(out);
  w.u8(datagram_kind(datagram)).u32(datagram_epoch(datagram));
  std::visit(BodyWriter{w}, datagram);
  return {};
}

std::expected<MediaDatagram, ProtocolError> decode_datagram(base::ByteView in) {
  if (in.size() > MAX_DATAGRAM) return std::unexpected(ProtocolError::too_long(in.size(), MAX_DATAGRAM));
  BodyReader r(in);
  auto kind = r.u8();
  if (!kind) return std::unexpected(kind.error());
  // The upper bound follows the variant's size, so an unknown kind is refused before the epoch is
  // read.
  if (*kind < 1 || *kind > std::variant_size_v<MediaDatagram>) {
    return std::unexpected(ProtocolError::unknown_datagram_kind(*kind));
  }
  auto epoch = r.u32();
  if (!epoch) return std::unexpected(epoch.error());

  // Starts out holding a default datagram; each path through the switch overwrites it.
  Decoded d;
  switch (*kind) {
    case 1: d = decode_fragment(r, *epoch); break;
    case 2: d = decode_nack(r, *epoch); break;
    case 3: d = KeyframeRequest{*epoch}; break;
    case 4: d = decode_probe(r, *epoch); break;
    case 5: d = decode_probe_answer(r, *epoch); break;
    case 6: d = decode_receiver_report(r, *epoch); break;
    case 7: d = decode_parity(r, *epoch); break;
    case 8: d = decode_pointer_update(r, *epoch); break;
    // Takes every kind that passed the range check and has no case above. A newly added datagram
    // type needs its own case, or it would be read as a display report.
    default: d = decode_display_report(r, *epoch); break;
  }
  // A body error is returned as it is, ahead of leftover bytes. A KeyframeRequest of six bytes
  // fails here, because its header uses five and one remains.
  if (d && !r.at_end()) return std::unexpected(ProtocolError::trailing_bytes());
  return d;
}

}  // namespace lumaro::protocol
