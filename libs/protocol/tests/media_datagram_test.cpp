/*
 * Pins down the wire format of the nine datagram kinds and the checks on both sides of it. Raw
 * builders assemble bytes without validation for the decoder table, which states for each input
 * either the decoded kind or the error, including which error wins when several apply. Round
 * trips, fixed byte sequences and known sizes then tie the encoder to the same layout, and a table
 * of typed values shows the encoder refusing bad fields itself. The remaining tests cover memory:
 * decoded payloads point into the input, and the encoder clears and reuses the caller's buffer.
 */
#include "lumaro/protocol/media_datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaro::protocol {
namespace {

using base::ByteView;
using base::Bytes;
using base::ByteWriter;

// Builders for raw datagrams, so that the decoder also meets bytes the encoder would refuse.

Bytes header(std::uint8_t kind, std::uint32_t epoch = 0x01020304) {
  // Every datagram begins with these five bytes, the kind and a big-endian epoch. The other
  // builders append their fields behind them.
  Bytes b;
  ByteWriter(b).u8(kind).u32(epoch);
  return b;
}

// Header fields take 22 bytes, so a payload of 1154 makes a datagram of 1176, the largest allowed.
// Payload bytes count upwards and wrap after 255.
Bytes raw_fragment(std::uint8_t flags, std::uint16_t index, std::uint16_t count, std::size_t payload_len) {
  Bytes b = header(1);
  ByteWriter w(b);
  w.u32(77).u8(flags).u64(123456).u16(index).u16(count);
  for (std::size_t i = 0; i < payload_len; ++i) w.u8(static_cast<std::uint8_t>(i));
  return b;
}

// `announced` is written as given and may differ from the number of ranges that follow, which is
// how a count without its ranges is produced. The length is 10 bytes plus 4 for each range.
Bytes raw_nack(std::uint8_t announced, const std::vector<NackRange>& ranges) {
  Bytes b = header(2);
  ByteWriter w(b);
  w.u32(9).u8(announced);
  for (const auto& r : ranges) w.u16(r.first).u16(r.count);
  return b;
}

// A report that passes every check, used as the base from which cases change one or two fields.
// Both delays are negative, so they also exercise signed handling.
ReceiverReport good_report() {
  return ReceiverReport{.epoch = 5,
                        .version = 1,
                        .report_number = 17,
                        .interval_us = 250000,
                        .bytes_received = 120000,
                        .fragments_expected = 100,
                        .fragments_lost = 3,
                        .delay_samples = 4,
                        .lowest_delay_us = -30,
                        .highest_delay_us = -20,
                        .round_trip_us = 9000,
                        .frame_timeout_ms = 150};
}

// A receiver report written field by field, whatever the values.
Bytes raw_report(const ReceiverReport& r) {
  Bytes b = header(6, r.epoch);
  ByteWriter w(b);
  w.u8(r.version).u32(r.report_number).u32(r.interval_us).u32(r.bytes_received);
  w.u32(r.fragments_expected).u32(r.fragments_lost).u16(r.delay_samples);
  w.i32(r.lowest_delay_us).i32(r.highest_delay_us).u32(r.round_trip_us).u16(r.frame_timeout_ms);
  return b;
}

Bytes raw_parity(std::uint16_t count, std::uint16_t first, std::uint16_t group, std::size_t payload_len) {
  Bytes b = header(7);
  ByteWriter w(b);
  w.u32(3).u16(count).u16(first).u16(group).u16(0x1234);
  // The 17 header bytes are in place by now; the payload is appended to the buffer directly. With
  // 1154 payload bytes the datagram is 1171 long.
  b.resize(b.size() + payload_len, 0xa5);
  return b;
}

Bytes raw_pointer(std::uint8_t visible) {
  Bytes b = header(8);
  ByteWriter(b).u32(1).u64(2).u8(visible).u16(3).u16(4).u16(5);
  return b;
}

// Takes the version as a parameter because DisplayReport has no such member; an encoded value
// could not carry a wrong one.
Bytes raw_display(std::uint8_t version) {
  Bytes b = header(9);
  ByteWriter(b).u8(version).u32(1).u32(2).u32(3);
  return b;
}

// Takes a copy and appends zeros. Besides adding a stray byte, it fills whole bodies: header(4)
// with 12 extra bytes is a complete probe of 17 bytes.
Bytes with_extra(Bytes b, std::size_t n = 1) {
  b.resize(b.size() + n, 0);
  return b;
}

// The input must not be empty, as pop_back on an empty container is undefined.
Bytes without_last(Bytes b) {
  b.pop_back();
  return b;
}

// Reduces a result to one string so that success and every kind of error fit the same table
// column. Invalid fields are shortened to their name; other errors keep their full text, including
// the lengths or the kind number.
std::string describe(const std::expected<MediaDatagram, ProtocolError>& r) {
  if (r) return "decoded kind " + std::to_string(datagram_kind(*r));
  if (r.error().kind == ProtocolError::Kind::InvalidField) return "field " + std::string(r.error().field);
  return r.error().text();
}

const std::string TRUNCATED = "message is truncated";
const std::string TRAILING = "unexpected bytes after the end of the message";

struct DecodeCase {
  const char* name;
  Bytes input;
  std::string want;  // "decoded kind N", "field NAME" or the error's text
};

TEST(MediaDatagramDecode, Cases) {
  // With no samples both delays must be zero. The first report breaks that with a lowest delay of
  // 5; the second differs only in setting it back to 0 and is accepted.
  ReceiverReport no_samples = good_report();
  no_samples.delay_samples = 0;
  no_samples.lowest_delay_us = 5;
  no_samples.highest_delay_us = 0;
  ReceiverReport zero_samples_ok = no_samples;
  zero_samples_ok.lowest_delay_us = 0;
  // Applies a change to a fresh good report and writes it raw, so values the encoder would refuse
  // still reach the decoder.
  auto report_with = [](auto change) {
    ReceiverReport r = good_report();
    change(r);
    return raw_report(r);
  };

  // Cases that break two rules fix the order of the checks. Total size comes before the kind, so 5
  // header bytes plus 1172 more fail as 1177 even with kind 0. The kind comes before the epoch, so
  // a lone 0 is an unknown kind, not a truncated message. Fragment flags, the nack count and each
  // nack range are judged as soon as they are read, ahead of missing bytes. A range may end
  // exactly at 4096: {4095, 1} passes, {4095, 2} does not.
  const std::vector<DecodeCase> cases = {
      // Size and kind come first, in this order.
      {"largest fragment", raw_fragment(0, 0, 1, 1154), "decoded kind 1"},
      {"one byte too long", raw_fragment(0, 0, 1, 1155), "length 1177 exceeds the maximum of 1176"},
      {"too long whatever the kind", with_extra(header(0), 1172), "length 1177 exceeds the maximum of 1176"},
      {"empty", {}, TRUNCATED},
      {"kind 0", header(0), "unknown datagram kind 0x00"},
      {"kind 10", header(10), "unknown datagram kind 0x0a"},
      {"kind 0 without epoch", Bytes{0}, "unknown datagram kind 0x00"},
      {"kind 3 alone", Bytes{3}, TRUNCATED},
      {"epoch cut", Bytes{3, 0, 0, 0}, TRUNCATED},
      {"keyframe request", header(3), "decoded kind 3"},
      {"keyframe request with a body", with_extra(header(3)), TRAILING},

      // Fragment: flags at once, then count, index, payload.
      {"fragment flags 2 with count 0", raw_fragment(2, 0, 0, 10), "field flags"},
      {"fragment flags 2 cut after flags", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 2}, "field flags"},
      {"fragment keyframe", raw_fragment(1, 0, 1, 1), "decoded kind 1"},
      {"fragment count 0", raw_fragment(0, 0, 0, 10), "field fragment count"},
      {"fragment count 4097", raw_fragment(0, 0, 4097, 10), "field fragment count"},
      {"fragment count 4096", raw_fragment(0, 4095, 4096, 10), "decoded kind 1"},
      {"fragment index at count", raw_fragment(0, 5, 5, 10), "field fragment index"},
      {"fragment index at count, no payload", raw_fragment(0, 5, 5, 0), "field fragment index"},
      {"fragment no payload", raw_fragment(0, 0, 1, 0), "field payload"},
      {"fragment header cut", without_last(raw_fragment(0, 0, 1, 0)), TRUNCATED},

      // Nack: count at once, each range as read.
      {"nack no ranges", raw_nack(0, {}), "field nack ranges"},
      {"nack 33 ranges", raw_nack(33, std::vector<NackRange>(33, {0, 1})), "field nack ranges"},
      {"nack 32 ranges", raw_nack(32, std::vector<NackRange>(32, {0, 1})), "decoded kind 2"},
      {"nack last fragment", raw_nack(1, {{4095, 1}}), "decoded kind 2"},
      {"nack past the end", raw_nack(1, {{4095, 2}}), "field nack range"},
      {"nack empty range", raw_nack(1, {{7, 0}}), "field nack range"},
      {"nack bad range before missing ones", raw_nack(3, {{7, 0}}), "field nack range"},
      {"nack announces 3 carries 2", raw_nack(3, {{1, 1}, {5, 2}}), TRUNCATED},
      {"nack trailing", with_extra(raw_nack(1, {{1, 1}})), TRAILING},
      {"nack frame number cut", Bytes{2, 0, 0, 0, 0, 0, 0, 0}, TRUNCATED},

      // Probe and answer are exactly 17 and 33 bytes.
      {"probe", with_extra(header(4), 12), "decoded kind 4"},
      {"probe short", with_extra(header(4), 11), TRUNCATED},
      {"probe long", with_extra(header(4), 13), TRAILING},
      {"probe answer", with_extra(header(5), 28), "decoded kind 5"},
      {"probe answer short", with_extra(header(5), 27), TRUNCATED},
      {"probe answer long", with_extra(header(5), 29), TRAILING},

      // Receiver report: version at once, the rest after the body in a fixed order.
      {"report", raw_report(good_report()), "decoded kind 6"},
      {"report version 2", report_with([](auto& r) { r.version = 2; }), "field report version"},
      {"report version 2 cut", Bytes{6, 0, 0, 0, 0, 2}, "field report version"},
      {"report cut", without_last(raw_report(good_report())), TRUNCATED},
      {"report trailing", with_extra(raw_report(good_report())), TRAILING},
      {"report interval 0", report_with([](auto& r) { r.interval_us = 0; }), "field report interval"},
      {"report interval max", report_with([](auto& r) { r.interval_us = 10000000; }), "decoded kind 6"},
      {"report interval 10000001", report_with([](auto& r) { r.interval_us = 10000001; }), "field report interval"},
      {"report lost above expected", report_with([](auto& r) { r.fragments_lost = 101; }), "field fragments lost"},
      {"report lost equals expected", report_with([](auto& r) { r.fragments_lost = 100; }), "decoded kind 6"},
      {"report no samples but a delay", raw_report(no_samples), "field report delay"},
      {"report no samples, zero delays", raw_report(zero_samples_ok), "decoded kind 6"},
      {"report lowest above highest (signed)",
       report_with([](auto& r) {
         // These are the delays of the good report swapped: -20 lies above -30, so the lowest
         // exceeds the highest.
         r.lowest_delay_us = -20;
         r.highest_delay_us = -30;
       }),
       "field report delay"},
      {"report frame timeout 0", report_with([](auto& r) { r.frame_timeout_ms = 0; }), "field frame timeout"},
      {"report frame timeout 10001", report_with([](auto& r) { r.frame_timeout_ms = 10001; }), "field frame timeout"},
      {"report round trip 10000001", report_with([](auto& r) { r.round_trip_us = 10000001; }), "field round-trip time"},
      {"report round trip max", report_with([](auto& r) { r.round_trip_us = 10000000; }), "decoded kind 6"},
      {"report order: interval before lost",
       report_with([](auto& r) {
         // Both fields are wrong here, 1000 lost against 100 expected, and the interval has to be
         // the one reported.
         r.interval_us = 0;
         r.fragments_lost = 1000;
       }),
       "field report interval"},
      {"report order: timeout before round trip",
       report_with([](auto& r) {
         // Again two broken fields; the frame timeout is judged first although it follows the
         // round trip on the wire.
         r.frame_timeout_ms = 0;
         r.round_trip_us = 10000001;
       }),
       "field frame timeout"},
      {"report order: checks before trailing bytes",
       with_extra(report_with([](auto& r) { r.interval_us = 0; })), "field report interval"},

      // Parity: group rule after the header, then the payload length.
      {"parity", raw_parity(10, 0, 2, 1154), "decoded kind 7"},
      {"parity whole frame", raw_parity(64, 0, 64, 1154), "decoded kind 7"},
      {"parity group 1", raw_parity(10, 0, 1, 1154), "field parity group"},
      {"parity group 65", raw_parity(100, 0, 65, 1154), "field parity group"},
      {"parity past the count", raw_parity(10, 9, 2, 1154), "field parity group"},
      {"parity count 0", raw_parity(0, 0, 2, 1154), "field parity group"},
      {"parity count 4097", raw_parity(4097, 0, 2, 1154), "field parity group"},
      {"parity short payload", raw_parity(10, 0, 2, 1153), "field parity payload"},
      {"parity long payload", raw_parity(10, 0, 2, 1155), "field parity payload"},
      {"parity bad group and payload", raw_parity(10, 0, 1, 3), "field parity group"},
      {"parity header cut", without_last(raw_parity(10, 0, 2, 0)), TRUNCATED},

      // Pointer update and display report.
      {"pointer", raw_pointer(1), "decoded kind 8"},
      {"pointer visible 2", raw_pointer(2), "field pointer flags"},
      {"pointer cut", without_last(raw_pointer(0)), TRUNCATED},
      {"pointer trailing", with_extra(raw_pointer(0)), TRAILING},
      {"display", raw_display(1), "decoded kind 9"},
      {"display version 0", raw_display(0), "field display report version"},
      {"display cut", without_last(raw_display(1)), TRUNCATED},
      {"display trailing", with_extra(raw_display(1)), TRAILING},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since the loop gives all cases the same source line.
    EXPECT_EQ(describe(decode_datagram(c.input)), c.want) << c.name;
  }
}

TEST(MediaDatagramDecode, PayloadsAreViewsIntoTheInput) {
  // The buffer is a named variable because the decoded payload refers to its memory and must not
  // outlive it.
  const Bytes frag = raw_fragment(1, 2, 3, 40);
  auto d = decode_datagram(frag);
  ASSERT_TRUE(d);
  const auto& f = std::get<Fragment>(*d);
  EXPECT_EQ(f.epoch, 0x01020304u);
  EXPECT_EQ(f.frame_number, 77u);
  EXPECT_TRUE(f.keyframe);
  EXPECT_EQ(f.presentation_time_us, 123456u);
  EXPECT_EQ(f.fragment_index, 2);
  EXPECT_EQ(f.fragment_count, 3);
  // Comparing addresses proves that nothing was copied; equal contents alone would not.
  EXPECT_EQ(f.payload.data(), frag.data() + FRAGMENT_HEADER_LEN);
  EXPECT_EQ(f.payload.size(), 40u);

  const Bytes par = raw_parity(10, 4, 3, 1154);
  auto p = decode_datagram(par);
  ASSERT_TRUE(p);
  // The parity payload starts right after the 17 header bytes.
  EXPECT_EQ(std::get<Parity>(*p).payload.data(), par.data() + 17);
  EXPECT_EQ(par.size(), 1171u);
}

TEST(MediaDatagramDecode, TruncatedKeepsTheReadSize) {
  auto r = decode_datagram(Bytes{3, 0});
  ASSERT_FALSE(r);
  // The kind is read, then the epoch needs four bytes while one is left. The error records the
  // size of the failed read, 4, and not the three bytes that are missing.
  EXPECT_EQ(r.error(), ProtocolError::truncated(4));
  auto empty = decode_datagram(ByteView{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ProtocolError::Kind::Truncated);
}

// One datagram of every kind, with values that fill every field.
std::vector<MediaDatagram> one_of_each(const Bytes& payload, const Bytes& parity) {
  // The entries stand in the order of their kind numbers, so index k holds kind k + 1, which the
  // round trip relies on. Several values sit at a limit: fragment 4095 of 4096, and a parity group
  // whose 4032 + 64 ends exactly at 4096. The fragment and the parity entry only view the two
  // buffers passed in, so those must outlive the result.
  return {
      Fragment{.epoch = 0xdeadbeef,
               .frame_number = 0xfffffffe,
               .keyframe = true,
               .presentation_time_us = 0x0102030405060708,
               .fragment_index = 4095,
               .fragment_count = 4096,
               .payload = payload},
      Nack{.epoch = 1, .frame_number = 2, .ranges = {{0, 1}, {10, 20}, {4095, 1}}},
      KeyframeRequest{.epoch = 0xffffffff},
      Probe{.epoch = 3, .probe_id = 4, .device_time = 0xffffffffffffffff},
      ProbeAnswer{.epoch = 5, .probe_id = 6, .device_time = 7, .host_arrival_us = 8, .host_departure_us = 9},
      good_report(),
      Parity{.epoch = 10,
             .frame_number = 11,
             .fragment_count = 4096,
             .first = 4032,
             .group_size = 64,
             .length_parity = 0xbeef,
             .payload = parity},
      PointerUpdate{
          .epoch = 12, .sequence = 13, .sample_time_us = 14, .visible = true, .shape_id = 15, .x = 65535, .y = 0},
      DisplayReport{.epoch = 16, .report_number = 17, .frames_shown = 18, .frames_dropped = 19},
  };
}

TEST(MediaDatagramRoundTrip, EveryKind) {
  Bytes payload(MAX_FRAGMENT_PAYLOAD);
  // Since 7 is odd, the low byte takes all 256 values before repeating, so a payload shifted by a
  // few bytes would not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  Bytes parity(MAX_FRAGMENT_PAYLOAD, 0x3c);
  // Encoded sizes in kind order. The fragment is 22 + 1154, the nack 10 + 3 * 4 for its three
  // ranges, and the parity 17 + 1154.
  const std::size_t sizes[] = {1176, 22, 5, 17, 33, 42, 1171, 24, 18};

  const auto all = one_of_each(payload, parity);
  Bytes out;
  for (std::size_t k = 0; k < all.size(); ++k) {
    // The trace adds the kind number to any failure below.
    SCOPED_TRACE(k + 1);
    ASSERT_TRUE(encode_datagram(all[k], out));
    EXPECT_EQ(out.size(), sizes[k]);
    EXPECT_EQ(out[0], k + 1);
    auto back = decode_datagram(out);
    ASSERT_TRUE(back) << back.error().text();
    // The decoded payload views `out` and the original views another buffer, so equality here has
    // to go by contents, not by address.
    EXPECT_EQ(*back, all[k]);
    EXPECT_EQ(datagram_epoch(*back), datagram_epoch(all[k]));
  }
}

TEST(MediaDatagramRoundTrip, KnownBytes) {
  Bytes out;
  const Bytes payload{0xaa, 0xbb};
  ASSERT_TRUE(encode_datagram(Fragment{.epoch = 0x01020304,
                                       .frame_number = 0x05060708,
                                       .keyframe = true,
                                       .presentation_time_us = 0x1112131415161718,
                                       .fragment_index = 0x0102,
                                       .fragment_count = 0x0203,
                                       .payload = payload},
                              out));
  // A round trip would still pass if encoder and decoder changed together; literal bytes do not.
  // The digits of each field rise, so a wrong byte order or two swapped fields would show. The
  // single 1 after the frame number is the keyframe flag.
  EXPECT_EQ(out, (Bytes{1, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 1, 2, 2, 3,
                        0xaa, 0xbb}));

  ASSERT_TRUE(encode_datagram(Nack{.epoch = 9, .frame_number = 0x0a, .ranges = {{0x0102, 3}}}, out));
  // After the frame number come the range count 1, the first fragment 0x0102 and the length 3,
  // both in 16 bits.
  EXPECT_EQ(out, (Bytes{2, 0, 0, 0, 9, 0, 0, 0, 0x0a, 1, 1, 2, 0, 3}));

  ASSERT_TRUE(
      encode_datagram(DisplayReport{.epoch = 1, .report_number = 2, .frames_shown = 3, .frames_dropped = 4}, out));
  EXPECT_EQ(out, (Bytes{9, 0, 0, 0, 1, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}));

  ReceiverReport r = good_report();
  // A lowest delay of -2 and a highest of -1 keep the report valid while giving byte patterns that
  // differ only at the end.
  r.lowest_delay_us = -2;
  r.highest_delay_us = -1;
  ASSERT_TRUE(encode_datagram(r, out));
  // The signed delays sit at bytes 28..35 as two's complement.
  EXPECT_EQ(Bytes(out.begin() + 28, out.begin() + 36), (Bytes{0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff}));
}

TEST(MediaDatagramEncode, RefusesWhatTheDecoderRefuses) {
  // Table entries hold views of these buffers, so they have to live until the loop has finished.
  const Bytes one(1, 0);
  const Bytes too_long(MAX_FRAGMENT_PAYLOAD + 1, 0);
  const Bytes parity(MAX_FRAGMENT_PAYLOAD, 0);
  const Bytes short_parity(MAX_FRAGMENT_PAYLOAD - 1, 0);
  auto fragment = [&](std::uint16_t index, std::uint16_t count, const Bytes& payload) {
    return Fragment{.epoch = 0, .frame_number = 0, .keyframe = false, .presentation_time_us = 0,
                    .fragment_index = index, .fragment_count = count, .payload = payload};
  };
  auto report_with = [](auto change) {
    ReceiverReport r = good_report();
    change(r);
    return r;
  };
  auto parity_of = [&](std::uint16_t count, std::uint16_t first, std::uint16_t group, const Bytes& payload) {
    return Parity{.epoch = 0, .frame_number = 0, .fragment_count = count, .first = first, .group_size = group,
                  .length_parity = 0, .payload = payload};
  };
  // The list holds 32 ranges. A 33rd is dropped but remembered in overflowed(), which lets the
  // encoder refuse the nack instead of sending a list that is silently incomplete.
  NackRanges overfull;
  for (int i = 0; i < 33; ++i) overfull.push_back({0, 1});
  EXPECT_EQ(overfull.size(), 32u);
  EXPECT_TRUE(overfull.overflowed());

  // Full errors are compared here, not just field names. An oversized payload is reported by its
  // own length, 1155 against 1154, whereas the decoder measures the whole datagram, 1177 against
  // 1176. The first fragment cases also have an empty payload, which shows that count and index
  // are checked before it.
  struct Case {
    const char* name;
    MediaDatagram datagram;
    ProtocolError want;
  } cases[] = {
      {"fragment count 0", fragment(0, 0, Bytes{}), ProtocolError::invalid_field("fragment count")},
      {"fragment count 4097", fragment(0, 4097, one), ProtocolError::invalid_field("fragment count")},
      {"fragment index", fragment(3, 3, Bytes{}), ProtocolError::invalid_field("fragment index")},
      {"fragment empty", fragment(0, 1, Bytes{}), ProtocolError::invalid_field("payload")},
      {"fragment too long", fragment(0, 1, too_long), ProtocolError::too_long(1155, 1154)},
      {"nack empty", Nack{}, ProtocolError::invalid_field("nack ranges")},
      {"nack overfull", Nack{.epoch = 0, .frame_number = 0, .ranges = overfull},
       ProtocolError::invalid_field("nack ranges")},
      {"nack range", Nack{.epoch = 0, .frame_number = 0, .ranges = {{1, 1}, {4095, 2}}},
       ProtocolError::invalid_field("nack range")},
      {"report version", report_with([](auto& r) { r.version = 0; }), ProtocolError::invalid_field("report version")},
      {"report version first",
       report_with([](auto& r) {
         // Version and interval are both invalid, and the version must be the one named, as in the
         // decoder.
         r.version = 2;
         r.interval_us = 0;
       }),
       ProtocolError::invalid_field("report version")},
      {"report interval", report_with([](auto& r) { r.interval_us = 0; }),
       ProtocolError::invalid_field("report interval")},
      {"report lost", report_with([](auto& r) { r.fragments_lost = 1000; }),
       ProtocolError::invalid_field("fragments lost")},
      {"report delay", report_with([](auto& r) { r.lowest_delay_us = 1; }),
       ProtocolError::invalid_field("report delay")},
      {"report timeout", report_with([](auto& r) { r.frame_timeout_ms = 0; }),
       ProtocolError::invalid_field("frame timeout")},
      {"report round trip", report_with([](auto& r) { r.round_trip_us = 10000001; }),
       ProtocolError::invalid_field("round-trip time")},
      {"parity group", parity_of(10, 9, 2, parity), ProtocolError::invalid_field("parity group")},
      {"parity payload", parity_of(10, 0, 2, short_parity), ProtocolError::invalid_field("parity payload")},
  };
  Bytes out;
  for (const auto& c : cases) {
    auto r = encode_datagram(c.datagram, out);
    // Stops at the first value that is accepted, because reading error() from a result without one
    // is not allowed.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(MediaDatagramEncode, UncheckedKindsWriteAnyValue) {
  // The display report's version is not part of the value: it is always written as 1.
  Bytes out;
  ASSERT_TRUE(encode_datagram(PointerUpdate{.epoch = 0, .sequence = 0, .sample_time_us = 0, .visible = false,
                                            .shape_id = 0xffff, .x = 1, .y = 2},
                              out));
  // Offset 17 is the visible flag, behind the kind, epoch, sequence and sample time: 1 + 4 + 4 +
  // 8.
  EXPECT_EQ(out[17], 0);
  ASSERT_TRUE(encode_datagram(DisplayReport{}, out));
  EXPECT_EQ(out[5], 1);
}

TEST(MediaDatagramEncode, ClearsAndReusesTheBuffer) {
  // The old content is longer than the new datagram, so anything not cleared would remain visible
  // behind the five bytes.
  Bytes stale(3000, 0xee);
  ASSERT_TRUE(encode_datagram(KeyframeRequest{.epoch = 7}, stale));
  EXPECT_EQ(stale, (Bytes{3, 0, 0, 0, 7}));

  Bytes out;
  ASSERT_TRUE(encode_datagram(KeyframeRequest{.epoch = 7}, out));
  const Bytes payload(MAX_FRAGMENT_PAYLOAD, 1);
  const Fragment big{.epoch = 0, .frame_number = 0, .keyframe = false, .presentation_time_us = 0,
                     .fragment_index = 0, .fragment_count = 1, .payload = payload};
  // The largest datagram goes first, so the buffer has its full capacity before the address is
  // noted. Taking the address after the small request could record storage that later has to grow.
  ASSERT_TRUE(encode_datagram(big, out));
  const auto* storage = out.data();
  for (int i = 0; i < 100; ++i) {
    // Alternates a 42-byte report with the full 1176-byte fragment. Shrinking and growing again
    // must keep the capacity; an encoder that built a new buffer or released the old one could
    // move the data.
    ASSERT_TRUE(encode_datagram(i % 2 ? MediaDatagram{big} : MediaDatagram{good_report()}, out));
  }
  EXPECT_EQ(out.data(), storage) << "a steady stream must not reallocate";
}

}  // namespace
}  // namespace lumaro::protocol
