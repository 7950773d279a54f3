// Writes the seed corpora of the fuzz programs from the tree's own encoders:
//   make_fuzz_seeds <corpus folder>   (fuzz/corpus; one sub-folder per target)
// Every seed is a real sample of what the parser under test reads; the fuzzers mutate from there.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixed_user_key.h"
#include "fuzz_input.h"
#include "lumaro/base/bytes.h"
#include "lumaro/platform/protected_data.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/protocol/media_datagram.h"
#include "lumaro/transport/discovery.h"
#include "lumaro/transport/frame_sender.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/keys.h"
#include "lumaro/transport/mux_link.h"
#include "lumaro/transport/noise.h"
#include "lumaro/usbmux/plist.h"
#include "message_samples.h"
#include "session_device.h"

namespace {

using namespace lumaro;
using base::Bytes;
using base::ByteView;
using fuzz::append_piece;
using fuzz::require;

std::filesystem::path root;

void write_seed(std::string_view target, std::string_view name, ByteView bytes) {
  const auto dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  require(out.good());
}
void write_seed(std::string_view target, std::string_view name, std::string_view text) {
  write_seed(target, name, base::as_bytes(text));
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

base::SecretBytes fixed_key(std::uint8_t fill) {
  base::SecretBytes k(32);
  for (auto& b : k.span()) b = fill;
  return k;
}

// --- discovery ------------------------------------------------------------------------------

Bytes announcement(std::uint64_t id, std::string_view name, std::string_view model, std::uint8_t battery) {
  Bytes out;
  base::ByteWriter w(out);
  w.text("LMDA").u16(protocol::PROTOCOL_VERSION).u64(id).u16(2560).u16(1600).u32(120000).u8(battery);
  w.u8(static_cast<std::uint8_t>(name.size())).text(name).u8(static_cast<std::uint8_t>(model.size())).text(model);
  return out;
}

void discovery_seeds() {
  constexpr std::string_view t = "discovery_datagram_fuzz";
  write_seed(t, "announcement", announcement(1, "Tablet", "SM-X710", 80));
  write_seed(t, "announcement-no-battery", announcement(0xfeedfacecafebeef, "Küchen-Tab", "", 255));
  Bytes answer;
  base::ByteWriter(answer).text("LMIA").u16(protocol::PROTOCOL_VERSION).u64(0x0102030405060708).u32(7).u8(1);
  write_seed(t, "invite-answer", answer);
  write_seed(t, "query-record", Bytes{'L', 'M', 'D', 'Q', 0, 6});
  write_seed(t, "query-info", Bytes{'L', 'M', 'D', 'D', 0, 6});
  auto record = transport::encode_host_record({"Office PC", 0x0102030405060708, 47800, 47801});
  require(record.has_value());
  write_seed(t, "host-record", *record);
  write_seed(t, "language-tag", std::string_view(" pt_BR "));
  write_seed(t, "name-with-controls", std::string_view("\tOffice\x7f PC\xc2\x85\xe2\x80\xa8"));
}

// --- handshake ------------------------------------------------------------------------------

void handshake_seeds() {
  constexpr std::string_view t = "host_handshake_fuzz";
  namespace noise = transport::noise;
  auto device = noise::HandshakeState::create(noise::PROTOCOL_NAME, noise::Role::Initiator, fixed_key(0x55),
                                              noise::PROLOGUE, fixed_key(0x66));
  auto host = noise::HandshakeState::create(noise::PROTOCOL_NAME, noise::Role::Responder, fixed_key(0x11),
                                            noise::PROLOGUE, fixed_key(0x22));
  require(device && host);
  Bytes m1, m2, m3, payload;
  require(device->write_message({}, m1) && host->read_message(m1, payload));
  require(host->write_message({}, m2) && device->read_message(m2, payload));
  require(device->write_message({}, m3) && host->read_message(m3, payload) && host->is_finished());

  protocol::SecureHello hello;
  require(m1.size() == hello.message.size());
  std::copy(m1.begin(), m1.end(), hello.message.begin());
  auto framed = [](const protocol::ControlMessage& m) {
    auto f = protocol::encode_framed(m);
    require(f.has_value());
    return *f;
  };
  Bytes wire = framed(hello);
  const Bytes last = framed(protocol::Handshake{m3});
  wire.insert(wire.end(), last.begin(), last.end());

  Bytes whole;
  append_piece(whole, wire);
  append_piece(whole, m1);
  append_piece(whole, m3);
  write_seed(t, "secure-hello-and-last", whole);

  Bytes hello_only;
  append_piece(hello_only, framed(hello));
  write_seed(t, "secure-hello", hello_only);

  protocol::Introduce introduce;
  introduce.device_id = 0xfeedfacecafebeef;
  introduce.device_name = "Tab";
  Bytes unsealed;
  append_piece(unsealed, framed(introduce));
  write_seed(t, "introduce-first", unsealed);

  // A hello of another protocol version, as an older device would send it.
  Bytes old{0, 0, 0, 39, 9, 'L', 'M', 'O', 'N', 0, 5};
  old.resize(old.size() + 32, 0x42);
  Bytes old_piece;
  append_piece(old_piece, old);
  write_seed(t, "secure-hello-version-5", old_piece);
}

// --- video path -----------------------------------------------------------------------------

class Capture final : public transport::DatagramTransport {
 public:
  std::vector<Bytes> sent;
  std::expected<void, transport::TransportError> send(ByteView d) override {
    sent.emplace_back(d.begin(), d.end());
    return {};
  }
  transport::RecvResult recv(std::span<std::uint8_t>, std::chrono::nanoseconds) override {
    return std::optional<std::size_t>{};
  }
  void confirm_peer() override {}
};

std::vector<Bytes> sent_frames(transport::ParityMode parity, std::vector<std::size_t> sizes) {
  auto sink = std::make_shared<Capture>();
  transport::SenderConfig config;
  config.parity = parity;
  const auto start = std::chrono::steady_clock::now();
  transport::FrameSender sender(sink, 0, start, config);
  transport::SendStats stats;
  std::uint64_t pts = 0;
  for (std::size_t n : sizes) {
    transport::EncodedFrame frame;
    frame.bytes.resize(n);
    for (std::size_t i = 0; i < n; ++i) frame.bytes[i] = static_cast<std::uint8_t>(i * 7 + n);
    frame.pts_us = pts;
    frame.keyframe = pts == 0;
    pts += 16667;
    require(sender.send_frame(std::move(frame), start, stats).has_value());
  }
  return sink->sent;
}

Bytes sealed_piece(std::uint64_t counter, ByteView plain, std::uint8_t op = 0) {
  Bytes body{op};
  base::ByteWriter(body).u64(counter);
  body.insert(body.end(), plain.begin(), plain.end());
  Bytes out;
  append_piece(out, body);
  return out;
}
Bytes op_piece(std::uint8_t op, ByteView rest) {
  Bytes body{op};
  body.insert(body.end(), rest.begin(), rest.end());
  Bytes out;
  append_piece(out, body);
  return out;
}

void video_seeds() {
  constexpr std::string_view t = "video_receiver_fuzz";
  const auto frames = sent_frames(transport::ParityMode::fixed(4), {3000, 200, 9000});
  Bytes in_order;
  std::uint64_t counter = 0;
  for (const Bytes& d : frames) {
    const Bytes p = sealed_piece(counter++, d);
    in_order.insert(in_order.end(), p.begin(), p.end());
  }
  write_seed(t, "sealed-in-order", in_order);

  // Reversed counters, a replayed copy, a lost datagram rebuilt from parity, time passing.
  Bytes shuffled;
  for (std::size_t i = frames.size(); i-- > 0;) {
    if (i == 2) continue;
    const Bytes p = sealed_piece(10000 + i, frames[i], i == 1 ? 4 : 0);
    shuffled.insert(shuffled.end(), p.begin(), p.end());
  }
  const Bytes wait = op_piece(2, Bytes{0, 200});
  shuffled.insert(shuffled.end(), wait.begin(), wait.end());
  write_seed(t, "sealed-shuffled-with-loss", shuffled);

  Bytes plain;
  for (const Bytes& d : sent_frames(transport::ParityMode::off(), {2500, 100})) {
    const Bytes p = op_piece(3, d);
    plain.insert(plain.end(), p.begin(), p.end());
    const Bytes tick = op_piece(2, Bytes{0, 7});
    plain.insert(plain.end(), tick.begin(), tick.end());
  }
  write_seed(t, "plain-with-ticks", plain);

  Bytes forged = op_piece(1, Bytes(40, 0xab));
  const Bytes far = sealed_piece(~std::uint64_t{0}, frames[0]);
  forged.insert(forged.end(), far.begin(), far.end());
  write_seed(t, "forged-and-last-counter", forged);
}

// --- control messages and the sealed session -----------------------------------------------

Bytes encoded(const protocol::ControlMessage& m) {
  Bytes out;
  require(protocol::encode_message(m, out).has_value());
  return out;
}
Bytes framed(const protocol::ControlMessage& m) {
  auto f = protocol::encode_framed(m);
  require(f.has_value());
  return *f;
}

void control_message_seeds() {
  constexpr std::string_view t = "control_message_fuzz";
  const auto samples = protocol::test::sample_messages();
  Bytes stream;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string name = "m" + std::to_string(i) + "-" + std::string(protocol::message_name(samples[i]));
    write_seed(t, name, encoded(samples[i]));
    if (i % 4 == 0) {
      const Bytes f = framed(samples[i]);
      stream.insert(stream.end(), f.begin(), f.end());
    }
  }
  write_seed(t, "framed-stream", stream);
}

void session_seeds() {
  namespace s = fuzz::session;
  constexpr std::string_view t = "host_session_fuzz";
  auto script = [](std::uint8_t flags, std::vector<Bytes> pieces) {
    Bytes out;
    append_piece(out, Bytes{flags});
    for (const Bytes& p : pieces) append_piece(out, p);
    return out;
  };
  auto introduce = [](std::uint64_t id, protocol::PairingMethod method, bool paired, std::string name,
                      std::string_view code = s::CODE) {
    protocol::Introduce i{id, method, paired, {}, std::move(name)};
    if (method == protocol::PairingMethod::Code) i.spake2 = s::device_pairing(code).spake.message();
    return encoded(i);
  };
  using protocol::PairingMethod;
  const Bytes turn = encoded(protocol::TurnRequest{{protocol::Orientation::portrait, true}});
  const Bytes bye = encoded(protocol::Goodbye{protocol::GoodbyeReason::Ended});
  write_seed(t, "paired", script(s::KNOWN_KEY, {introduce(s::PAIRED_DEVICE_ID, PairingMethod::None, true, "Pad"), turn, bye}));
  write_seed(t, "paired-renamed", script(s::KNOWN_KEY | s::END_CLOSES,
                                        {introduce(s::PAIRED_DEVICE_ID, PairingMethod::None, true, "Pad 2"), turn}));
  write_seed(t, "paired-flag-missing", script(s::KNOWN_KEY, {introduce(1, PairingMethod::None, false, "Pad")}));
  write_seed(t, "unknown-asks", script(0, {introduce(9, PairingMethod::None, false, "Tab")}));
  write_seed(t, "key-changed", script(s::NO_AUTO_OPEN, {introduce(s::PAIRED_DEVICE_ID, PairingMethod::None, true, "Pad")}));
  write_seed(t, "code-pairing", script(s::CODE_OPEN, {introduce(9, PairingMethod::Code, false, "Tab"), Bytes{}, turn}));
  write_seed(t, "code-pairing-wrong-code",
             script(s::CODE_OPEN, {introduce(9, PairingMethod::Code, false, "Tab", "654321"), Bytes{}}));
  write_seed(t, "code-pairing-closed", script(s::NO_AUTO_OPEN, {introduce(9, PairingMethod::Code, false, "Tab"), Bytes{}}));
  write_seed(t, "code-free", script(s::CODE_FREE_LINK, {introduce(9, PairingMethod::CodeFree, false, "Tab"), bye}));
  write_seed(t, "code-free-refused", script(s::CODE_FREE_LINK | s::NO_CODE_FREE,
                                           {introduce(9, PairingMethod::CodeFree, false, "Tab")}));
  Bytes raw{s::RAW_BOX};
  raw.resize(40, 0xab);
  write_seed(t, "forged-box", script(s::KNOWN_KEY, {raw}));
  write_seed(t, "not-an-introduce", script(s::KNOWN_KEY, {turn}));
}

// --- media datagrams ------------------------------------------------------------------------

Bytes datagram(const protocol::MediaDatagram& d) {
  Bytes out;
  require(protocol::encode_datagram(d, out).has_value());
  return out;
}

void media_seeds() {
  constexpr std::string_view t = "media_datagram_fuzz";
  // The sender's own datagrams: fragments of three frames and their parity.
  std::size_t i = 0;
  bool parity_seen = false;
  for (const Bytes& d : sent_frames(transport::ParityMode::fixed(4), {3000, 200, 9000})) {
    auto decoded = protocol::decode_datagram(d);
    require(decoded.has_value());
    const bool parity = std::holds_alternative<protocol::Parity>(*decoded);
    parity_seen = parity_seen || parity;
    write_seed(t, (parity ? "parity-" : "fragment-") + std::to_string(i++), d);
  }
  require(parity_seen);
  protocol::NackRanges ranges{{0, 2}, {5, 1}, {4000, 96}};
  write_seed(t, "nack", datagram(protocol::Nack{7, 2, ranges}));
  write_seed(t, "keyframe-request", datagram(protocol::KeyframeRequest{7}));
  write_seed(t, "probe", datagram(protocol::Probe{7, 3, 123456789}));
  write_seed(t, "probe-answer", datagram(protocol::ProbeAnswer{7, 3, 123456789, 1000, 1200}));
  write_seed(t, "receiver-report", datagram(protocol::ReceiverReport{7, protocol::RECEIVER_REPORT_VERSION, 4, 1000000,
                                                                      250000, 300, 3, 30, -500, 4000, 12000, 250}));
  write_seed(t, "receiver-report-no-samples",
             datagram(protocol::ReceiverReport{7, protocol::RECEIVER_REPORT_VERSION, 5, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
  write_seed(t, "pointer-update", datagram(protocol::PointerUpdate{7, 9, 5000, true, 2, 32768, 100}));
  write_seed(t, "display-report", datagram(protocol::DisplayReport{7, 1, 600, 2}));
}

// --- LMUX -----------------------------------------------------------------------------------

Bytes mux_record(transport::MuxChannel channel, ByteView payload) {
  Bytes out{static_cast<std::uint8_t>(channel)};
  base::ByteWriter(out).u32(static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes mux_session() {
  Bytes out(transport::MUX_PREAMBLE.begin(), transport::MUX_PREAMBLE.end());
  auto add = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  const auto samples = protocol::test::sample_messages();
  add(mux_record(transport::MuxChannel::Control, encoded(samples[0])));
  const auto frames = sent_frames(transport::ParityMode::fixed(2), {2000, 100});
  for (const Bytes& d : frames) add(mux_record(transport::MuxChannel::Datagram, d));
  add(mux_record(transport::MuxChannel::Control, encoded(protocol::Goodbye{protocol::GoodbyeReason::Ended})));
  return out;
}

void mux_seeds() {
  write_seed("mux_record_fuzz", "session", mux_session());
  Bytes preamble_only(transport::MUX_PREAMBLE.begin(), transport::MUX_PREAMBLE.end());
  write_seed("mux_record_fuzz", "preamble-only", preamble_only);
  Bytes longest = preamble_only;
  const Bytes big = mux_record(transport::MuxChannel::Control, encoded(protocol::test::sample_messages().back()));
  longest.insert(longest.end(), big.begin(), big.end());
  write_seed("mux_record_fuzz", "pointer-chunk", longest);
}

// --- keyring file ---------------------------------------------------------------------------

void keyring_seeds() {
  constexpr std::string_view t = "keyring_file_fuzz";
  const base::SecretBytes identity = fixed_key(0x40);
  auto peer = [](std::uint8_t seed, std::uint64_t id, std::string name) {
    return transport::PeerRecord{transport::KeyPair::from_private(fixed_key(seed)).public_key, id, 1700000000u + seed, std::move(name)};
  };
  const std::vector<transport::PeerRecord> none;
  const std::vector<transport::PeerRecord> two{peer(1, 0x0102030405060708, "Pad"), peer(2, 9, "Küchen-Tablet")};
  const base::SecretBytes empty_blob = transport::write_keyring(identity, none);
  const base::SecretBytes two_blob = transport::write_keyring(identity, two);
  write_seed(t, "keyring-empty", empty_blob.view());
  write_seed(t, "keyring-two-peers", two_blob.view());
  auto sealed = platform::protected_data::protect_data(two_blob.view(), {});
  require(sealed.has_value());
  write_seed(t, "protected-two-peers", *sealed);
  auto sealed_empty = platform::protected_data::protect_data(empty_blob.view(), {});
  require(sealed_empty.has_value());
  write_seed(t, "protected-empty", *sealed_empty);
}

// --- usbmux ---------------------------------------------------------------------------------

using usbmux::PlistDict;
using usbmux::PlistInteger;
using usbmux::PlistValue;

std::string plist_text(PlistDict dict) {
  auto text = usbmux::write_xml_plist(PlistValue{std::move(dict)});
  require(text.has_value());
  return *text;
}

Bytes usbmux_frame(std::string_view payload, std::uint32_t tag) {
  Bytes out;
  base::ByteWriter(out)
      .u32le(static_cast<std::uint32_t>(payload.size() + 16))
      .u32le(1)
      .u32le(8)
      .u32le(tag);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

PlistDict attached_properties() {
  return {{"ConnectionType", PlistValue{std::string("USB")}},
          {"DeviceID", PlistValue{PlistInteger::of(7)}},
          {"ProductID", PlistValue{PlistInteger::of(4779)}},
          {"SerialNumber", PlistValue{std::string("00008030-001A2B3C4D5E6F70")}}};
}

void usbmux_seeds() {
  constexpr std::string_view t = "usbmux_frame_fuzz";
  const std::string result = plist_text({{"MessageType", PlistValue{std::string("Result")}},
                                         {"Number", PlistValue{PlistInteger::of(0)}}});
  const std::string attached = plist_text({{"MessageType", PlistValue{std::string("Attached")}},
                                           {"DeviceID", PlistValue{PlistInteger::of(7)}},
                                           {"Properties", PlistValue{attached_properties()}}});
  const std::string detached = plist_text({{"MessageType", PlistValue{std::string("Detached")}},
                                           {"DeviceID", PlistValue{PlistInteger::of(7)}}});
  const std::string list = plist_text(
      {{"DeviceList", PlistValue{usbmux::PlistArray{PlistValue{PlistDict{
                          {"DeviceID", PlistValue{PlistInteger::of(7)}},
                          {"MessageType", PlistValue{std::string("Attached")}},
                          {"Properties", PlistValue{attached_properties()}}}}}}}});
  write_seed(t, "result", usbmux_frame(result, 1));
  Bytes two = usbmux_frame(attached, 0);
  const Bytes d = usbmux_frame(detached, 0);
  two.insert(two.end(), d.begin(), d.end());
  write_seed(t, "attached-then-detached", two);
  write_seed(t, "device-list", usbmux_frame(list, 3));

  constexpr std::string_view p = "plist_fuzz";
  write_seed(p, "attached", attached);
  write_seed(p, "device-list", list);
  PlistDict every{{"string", PlistValue{std::string("a < b & \"c\"")}},
                  {"negative", PlistValue{PlistInteger::of(-42)}},
                  {"large", PlistValue{PlistInteger::of_unsigned(~std::uint64_t{0})}},
                  {"real", PlistValue{0.1}},
                  {"true", PlistValue{true}},
                  {"false", PlistValue{false}},
                  {"data", PlistValue{usbmux::PlistData{Bytes{0, 1, 2, 0xfe, 0xff}}}},
                  {"date", PlistValue{usbmux::PlistDate{"2024-01-31T12:00:00Z"}}},
                  {"empty-array", PlistValue{usbmux::PlistArray{}}},
                  {"empty-dict", PlistValue{PlistDict{}}}};
  write_seed(p, "every-kind", plist_text(std::move(every)));
}

// --- accessory ------------------------------------------------------------------------------

void accessory_seeds() {
  constexpr std::string_view t = "accessory_answer_fuzz";
  auto script = [](std::vector<Bytes> answers) {
    Bytes out;
    for (const Bytes& a : answers) append_piece(out, a);
    return out;
  };
  const Bytes ok{0};
  write_seed(t, "version-2", script({{0, 2, 0}, ok, ok, ok, ok, ok, ok, ok, text_bytes("  R58M12ABCDE  ")}));
  write_seed(t, "version-0", script({{0, 0, 0}}));
  write_seed(t, "short-answer", script({{0, 1}}));
  write_seed(t, "string-taken-in-part", script({{0, 1, 0}, ok, {0, 0, 3}}));
  write_seed(t, "start-fails", script({{0, 2, 0}, ok, ok, ok, ok, ok, ok, {1, 3}, text_bytes("ABC\\serial-1")}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <corpus folder>\n");
    return 2;
  }
  root = argv[1];
  fuzz::use_fixed_user_key();
  discovery_seeds();
  handshake_seeds();
  video_seeds();
  keyring_seeds();
  usbmux_seeds();
  accessory_seeds();
  control_message_seeds();
  session_seeds();
  media_seeds();
  mux_seeds();
  return 0;
}
