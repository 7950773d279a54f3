// Writes the seed corpora of the fuzz programs from the tree's own encoders:
//   make_fuzz_seeds <corpus folder>   (fuzz/corpus; one sub-folder per target)
// Every seed is a real sample of what the parser under test reads; the fuzzers mutate from there.
#include <sodium.h>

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
#include "lumaro/usage_analytics/usage_queue.h"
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

// --- sender feedback ------------------------------------------------------------------------

Bytes op_u16(std::uint8_t op, std::uint16_t v) {
  Bytes body{op, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  Bytes out;
  append_piece(out, body);
  return out;
}

void sender_feedback_seeds() {
  constexpr std::string_view t = "sender_feedback_fuzz";
  auto feedback = [](const protocol::MediaDatagram& d) { return op_piece(0, datagram(d)); };
  auto join = [](std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const protocol::ReceiverReport report{7, protocol::RECEIVER_REPORT_VERSION, 1, 1000000, 250000, 300, 3, 30,
                                        -500, 4000, 12000, 250};
  protocol::ReceiverReport later = report;
  later.report_number = 2;
  later.fragments_lost = 0;
  write_seed(t, "frames-then-nacks",
             join({op_u16(1 | 16, 9000), op_u16(2, 20), op_u16(1, 3000), op_u16(2, 30),
                   feedback(protocol::Nack{7, 0, protocol::NackRanges{{0, 2}, {5, 1}}}),
                   feedback(protocol::Nack{7, 1, protocol::NackRanges{{1, 1}}}), op_u16(2, 200),
                   feedback(protocol::Nack{7, 0, protocol::NackRanges{{0, 8}}})}));
  write_seed(t, "reports-and-probes",
             join({op_u16(1 | 16, 2000), feedback(report), op_u16(2, 1000), feedback(later),
                   feedback(protocol::Probe{7, 1, 99}), feedback(protocol::DisplayReport{7, 1, 60, 1}),
                   feedback(protocol::DisplayReport{7, 1, 61, 1})}));
  write_seed(t, "keyframe-requests",
             join({op_u16(1 | 16, 500), feedback(protocol::KeyframeRequest{7}), op_u16(3, 0), op_u16(2, 600),
                   feedback(protocol::KeyframeRequest{7}), op_u16(3, 0), feedback(protocol::KeyframeRequest{8})}));
}

// --- text inputs ----------------------------------------------------------------------------

void json_seeds() {
  constexpr std::string_view t = "json_command_fuzz";
  write_seed(t, "command", std::string_view(R"({"cmd":"pair_device","args":{"code":"123 456","device":{"id":7,"name":"Tab"}}})"));
  write_seed(t, "numbers", std::string_view(R"({"cmd":"set","args":{"a":-0,"b":1.5e-7,"c":18446744073709551615,"d":-9223372036854775808,"e":[true,false,null]}})"));
  write_seed(t, "escapes", std::string_view("{\"cmd\":\"x\\u00e9\\ud83d\\ude00\",\"args\":{\"t\":\"a\\\"b\\\\c\\n\\t\\b\\f\\/\"}}"));
  write_seed(t, "repeated-keys", std::string_view(R"( {"cmd":"a","cmd":"b","args":{"k":1,"k":2}} )"));
  write_seed(t, "nested", std::string(40, '[') + std::string(40, ']'));
}

Bytes answer(std::uint16_t status, std::string_view body) {
  Bytes out{static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void identity_seeds() {
  constexpr std::string_view t = "identity_answer_fuzz";
  auto script = [](Bytes ops, std::vector<Bytes> answers) {
    Bytes out;
    append_piece(out, ops);
    for (const Bytes& a : answers) append_piece(out, a);
    return out;
  };
  const std::string_view sign_in = R"({"localId":"uid-1","email":"a@b.example","refreshToken":"rt","idToken":"it"})";
  write_seed(t, "sign-ins", script({1, 2, 4, 5}, {answer(200, sign_in), answer(200, sign_in), answer(200, sign_in),
                                                  answer(200, R"({"users":[{"localId":"u2","email":"c@d.example"}]})"),
                                                  answer(200, R"({"id_token":"new","refresh_token":"rt2"})")}));
  write_seed(t, "refusals", script({0, 2, 3, 5, 3},
                                   {answer(400, R"({"error":{"code":400,"message":"INVALID_EMAIL : bad","status":"INVALID_ARGUMENT"}})"),
                                    answer(400, R"({"error":{"message":"INVALID_LOGIN_CREDENTIALS"}})"),
                                    answer(400, R"({"error":{"message":"EMAIL_NOT_FOUND"}})"),
                                    answer(400, R"({"error":{"message":"TOKEN_EXPIRED"}})"), answer(503, "")}));
  write_seed(t, "links", script({6, 7, 7, 7, 8, 9, 10, 11, 12},
                                {answer(200, R"({"result":{"requestId":"AAAAAAAAAAAAAAAAAAAAAA","secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","code":"123456","expiresAtMs":1700000000000}})"),
                                 answer(200, R"({"result":{"state":"pending"}})"),
                                 answer(200, R"({"result":{"state":"approved","email":"a@b.example"}})"),
                                 answer(200, R"({"result":{"state":"expired"}})"),
                                 answer(200, R"({"result":{"customToken":"ct"}})"), answer(200, R"({"result":null})"),
                                 answer(200, R"({"result":{"kind":"device"}})"),
                                 answer(403, R"({"error":{"status":"PERMISSION_DENIED","message":"no"}})"),
                                 answer(200, R"({"result":{"customToken":"ct2"}})")}));
  write_seed(t, "link-refusals", script({6, 7, 10, 8},
                                        {answer(429, R"({"error":{"status":"RESOURCE_EXHAUSTED"}})"),
                                         answer(404, R"({"error":{"status":"NOT_FOUND"}})"),
                                         answer(400, R"({"error":{"status":"FAILED_PRECONDITION"}})"), Bytes{}}));
}

void usage_seeds() {
  constexpr std::string_view t = "usage_track_fuzz";
  auto line = [](usage_analytics::QueuedEvent e) {
    auto text = usage_analytics::queued_event_json(e);
    require(text.has_value());
    return text_bytes(*text);
  };
  usage_analytics::QueuedEvent opened{"app_opened", 1700000000123, {{"version", std::string("0.1.2")}, {"first", true}}};
  usage_analytics::QueuedEvent session{"session_ended", 1700000100000,
                                       {{"seconds", std::uint64_t{3600}}, {"device", std::string("Tab \xc3\xa9 & =")}}};
  Bytes out;
  append_piece(out, answer(200, "1"));
  append_piece(out, line(opened));
  append_piece(out, line(session));
  write_seed(t, "two-events-accepted", out);
  Bytes verbose;
  append_piece(verbose, answer(200, R"({"status":0,"error":"data, missing or empty"})"));
  append_piece(verbose, line(opened));
  write_seed(t, "verbose-refusal", verbose);
  Bytes refused;
  append_piece(refused, answer(413, ""));
  append_piece(refused, line(session));
  write_seed(t, "too-large", refused);
}

void loopback_seeds() {
  constexpr std::string_view t = "loopback_request_fuzz";
  write_seed(t, "accepted", std::string_view("GET /?oobCode=AbC-12_x&state={state} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  write_seed(t, "state-first", std::string_view("GET /?state={state}&oobCode=c HTTP/1.0\r\n\r\n"));
  write_seed(t, "wrong-state", std::string_view("GET /?oobCode=c&state=0123 HTTP/1.1\r\n\r\n"));
  write_seed(t, "favicon", std::string_view("GET /favicon.ico HTTP/1.1\r\nAccept: */*\r\n\r\n"));
  write_seed(t, "post", std::string_view("POST /?oobCode=c&state={state} HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"));
  write_seed(t, "unfinished", std::string_view("GET /?oobCode=c&state={state} HTTP/1.1\r\nHost: x"));
}

std::string base64(ByteView bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

void minisign_seeds() {
  constexpr std::string_view t = "minisign_fuzz";
  require(sodium_init() >= 0);
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  seed.fill(0x21);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  const Bytes key_id{1, 2, 3, 4, 5, 6, 7, 8};
  Bytes key_blob{'E', 'd'};
  key_blob.insert(key_blob.end(), key_id.begin(), key_id.end());
  key_blob.insert(key_blob.end(), pk.begin(), pk.end());
  const std::string key_text = "untrusted comment: minisign public key 0807060504030201\n" + base64(key_blob) + "\n";

  auto signature_file = [&](std::string_view file, bool hashed, std::string_view trusted) {
    Bytes signed_bytes(file.begin(), file.end());
    if (hashed) {
      signed_bytes.assign(crypto_generichash_BYTES_MAX, 0);
      crypto_generichash(signed_bytes.data(), signed_bytes.size(), reinterpret_cast<const std::uint8_t*>(file.data()),
                         file.size(), nullptr, 0);
    }
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, signed_bytes.data(), signed_bytes.size(), sk.data());
    Bytes sig_blob{'E', static_cast<std::uint8_t>(hashed ? 'D' : 'd')};
    sig_blob.insert(sig_blob.end(), key_id.begin(), key_id.end());
    sig_blob.insert(sig_blob.end(), sig.begin(), sig.end());
    Bytes global_input(sig.begin(), sig.end());
    global_input.insert(global_input.end(), trusted.begin(), trusted.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), sk.data());
    return "untrusted comment: signature from minisign secret key\n" + base64(sig_blob) + "\ntrusted comment: " +
           std::string(trusted) + "\n" + base64(global) + "\n";
  };
  auto script = [](std::string_view key, std::string_view file, std::string_view sig) {
    Bytes out;
    append_piece(out, base::as_bytes(key));
    append_piece(out, base::as_bytes(file));
    append_piece(out, base::as_bytes(sig));
    return out;
  };
  const std::string installer = "MZ installer bytes";
  write_seed(t, "hashed", script(key_text, installer, signature_file(installer, true, "timestamp:1700000000\tfile:Lumaro-Setup.exe")));
  write_seed(t, "plain", script(key_text, installer, signature_file(installer, false, "0.1.2")));
  write_seed(t, "key-line-only", script(base64(key_blob), installer, signature_file(installer, true, "")));
  write_seed(t, "other-file", script(key_text, "another file", signature_file(installer, true, "x")));
}

void vdd_seeds() {
  constexpr std::string_view t = "vdd_settings_fuzz";
  write_seed(t, "three-modes", std::string_view(
      "<?xml version='1.0'?>\n<vdd_settings><monitors><count>1</count></monitors>\n"
      "<gpu><friendlyname>Sim GPU</friendlyname></gpu><resolutions>\n"
      "<resolution><width>1920</width><height>1080</height><refresh_rate>60</refresh_rate></resolution>\n"
      "<resolution><width>2560</width><height>1600</height><refresh_rate>120</refresh_rate></resolution>\n"
      "<resolution><width>3840</width><height>2160</height><refresh_rate>59.94</refresh_rate></resolution>\n"
      "</resolutions><global><g_refresh_rate>120</g_refresh_rate><g_refresh_rate>144</g_refresh_rate></global></vdd_settings>\n"));
  write_seed(t, "height-first", std::string_view(
      "<vdd_settings><resolutions><resolution><height>1080</height><width>1920</width></resolution></resolutions></vdd_settings>"));
  write_seed(t, "entities-and-cdata", std::string_view(
      "<vdd_settings><monitors><count>&#50;</count></monitors><gpu><friendlyname>A &amp; B</friendlyname></gpu>"
      "<resolutions><resolution><width><![CDATA[1280]]></width><height> 800 </height><refresh_rate>x</refresh_rate>"
      "</resolution></resolutions></vdd_settings>"));
  write_seed(t, "broken-off", std::string_view("<vdd_settings><resolutions><resolution><width>1920</width><height>10"));
  write_seed(t, "other-encoding", std::string_view(
      "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><vdd_settings><gpu><friendlyname>\x8e</friendlyname></gpu></vdd_settings>"));
}

void command_line_seeds() {
  constexpr std::string_view t = "command_line_fuzz";
  auto list = [](std::vector<std::string_view> args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) out.push_back('\0');
      out += args[i];
    }
    return out;
  };
  write_seed(t, "serve", list({"lumaro-cast", "serve", "--listen", "[::]:47800", "--mux-listen", "off", "--discovery",
                               "off", "--usb-device", " first ", "--usb-device=second", "--input", "log", "--monitor",
                               "VIRTUAL", "--virtual-driver", "auto", "--bitrate-kbps", "+800", "--min-bitrate-kbps",
                               "800", "--max-fps", "480", "--fec", "7", "--codec", "h265", "--pairing-code", "123 456",
                               "--orientation", "ask", "--keys-file", "k.bin"}));
  write_seed(t, "pattern", list({"lumaro-cast", "serve", "--source", "test-pattern", "--monitor", "1", "--pattern-hz", "59.94"}));
  write_seed(t, "help", list({"lumaro-cast", "help", "serve"}));
  write_seed(t, "version", list({"lumaro-cast", "-V"}));
  write_seed(t, "conflict", list({"lumaro-cast", "serve", "--usb", "off", "--usb-device", "x", "--", "extra"}));
  write_seed(t, "setup-usage", list({"lumaro-setup", "usage", "setup_finished", "--prop", "a=b=c", "--prop=e=", "--app-dir", "rel", "--dry-run"}));
  write_seed(t, "setup-bind", list({"lumaro-setup", "bind-usb", "--instance", "USB\\VID_04E8&PID_6860\\R58M", "--dry-run"}));
  write_seed(t, "setup-help", list({"lumaro-setup", "help", "bind-usb"}));
  write_seed(t, "setup-catalog", list({"lumaro-setup", "verify-catalog", "--catalog", "lumaro.cat"}));
}

void mux_link_seeds() {
  constexpr std::string_view t = "mux_link_fuzz";
  const Bytes session = mux_session();
  auto script = [](std::uint8_t flags, std::vector<ByteView> reads) {
    Bytes out;
    append_piece(out, Bytes{flags});
    for (ByteView r : reads) append_piece(out, r);
    return out;
  };
  const ByteView s(session);
  write_seed(t, "one-read", script(0, {s}));
  write_seed(t, "split-reads", script(0, {s.subspan(0, 3), s.subspan(3, 9), ByteView{}, s.subspan(12, 700), s.subspan(712)}));
  write_seed(t, "failure-at-end", script(1, {s.subspan(0, s.size() - 3)}));
  write_seed(t, "small-queues", script(6, {s, s.subspan(6), s.subspan(6)}));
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
  sender_feedback_seeds();
  json_seeds();
  identity_seeds();
  usage_seeds();
  loopback_seeds();
  minisign_seeds();
  vdd_seeds();
  command_line_seeds();
  mux_link_seeds();
  return 0;
}
