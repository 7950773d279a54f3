// The plain wire end to end: the host's transports (ControlChannel on an accepted socket, MuxLink
// over TCP and over a socket pair, UdpEndpoint) against the test device, over loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/base/bytes.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/protocol/media_datagram.h"
#include "lumaro/test_device/wire_peer.h"
#include "lumaro/test_support/bytes.h"
#include "lumaro/transport/control_channel.h"
#include "lumaro/transport/mux_link.h"
#include "lumaro/transport/mux_stream.h"
#include "lumaro/transport/udp_endpoint.h"

namespace {

using namespace std::chrono_literals;
using lumaro::base::Bytes;
using lumaro::base::ByteView;
using lumaro::base::UniqueFd;
using lumaro::protocol::ControlMessage;
using lumaro::protocol::MediaDatagram;
using lumaro::protocol::ProtocolError;
using lumaro::test_device::ControlPeer;
using lumaro::test_device::DeviceUdp;
using lumaro::test_device::MuxPeer;
using lumaro::test_support::bytes_of;
using lumaro::transport::ControlChannel;
using lumaro::transport::ControlTransport;
using lumaro::transport::DatagramTransport;
using lumaro::transport::MuxLink;
using lumaro::transport::TransportError;
using lumaro::transport::UdpEndpoint;

namespace protocol = lumaro::protocol;
namespace test_device = lumaro::test_device;
namespace transport = lumaro::transport;

// Generous: only a broken link waits this long.
constexpr auto WAIT = 5s;
// How long "nothing arrives" is watched for.
constexpr auto QUIET = 100ms;

// ---------------------------------------------------------------------------------------------
// Samples: one of each control type and datagram kind, with every optional part present and
// values at their limits where the wire has them.

template <std::size_t N>
std::array<std::uint8_t, N> counting_array(std::uint8_t start) {
  // The cast keeps the low eight bits, so the values wrap from 255 to 0. A start of 9 gives 9, 10,
  // 11 and so on, and a different start for each field lets a mix-up of two arrays show in a
  // comparison.
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

// A step of 7 makes neighbouring bytes differ, and because 7 and 256 share no factor the pattern
// repeats only after 256 bytes. From start 3 the bytes are 3, 10, 17, 24. A payload that is
// shifted, cut or filled with a constant therefore does not compare equal.
Bytes counting_bytes(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i * 7);
  return b;
}

// The order is part of the contract: the message at index i must have wire type i + 1, and the
// Sealed message must stay at index 10, where the size check looks for it. A new control type
// needs its sample at the matching place, or WireSamples fails.
std::vector<ControlMessage> control_samples() {
  using namespace protocol;
  std::vector<ControlMessage> m;
  m.emplace_back(Hello{DisplayDescription{2560, 1600, 120000, DecoderSet{0b101}, true, PhysicalSize{270, 4095}}});
  m.emplace_back(Accept{0xA1B2C3D4, 50123, VideoCodec::av1, 1920, 8192, 59940,
                        OrientationSetting{Orientation::portrait, true}, SessionFeatures{true}});
  m.emplace_back(Reject{PROTOCOL_VERSION, RejectReason::NoCommonCodec});
  m.emplace_back(Goodbye{GoodbyeReason::DeviceTimedOut});
  m.emplace_back(InputStatus{true});
  m.emplace_back(InputCapabilities{10, PenCapabilities{true, true, true, true, true, true, 4096}});
  // Both samples carry the same first value, 1000, so equal neighbours have to be accepted by the
  // encoder. The first sample also holds two contacts and the second just one, which makes the
  // nested lists differ in length within one message.
  m.emplace_back(TouchFrame{{TouchSample{1000, {TouchContact{0, TouchPhase::down, 100, 200, 30},
                                                TouchContact{9, TouchPhase::move, 65535, 0, 0}}},
                             TouchSample{1000, {TouchContact{0, TouchPhase::cancel, 101, 201, 0}}}}});
  // The first sample leaves its numbers small and its buttons at their defaults, the second sets
  // all three buttons and a negative angle-like value. Together they show that signed fields and
  // flags keep their own places on the wire.
  m.emplace_back(PenFrame{{PenSample{5000, PenPhase::hover, 1, 2, 0, 0, 0, 0, PenButtons{}},
                           PenSample{5100, PenPhase::down, 40000, 30000, 2048, -9000, 9000, 35999,
                                     PenButtons{true, true, true}}}});
  m.emplace_back(SecureHello{counting_array<NOISE_FIRST_MESSAGE_LEN>(1)});
  m.emplace_back(Handshake{counting_bytes(MAX_HANDSHAKE_MESSAGE, 3)});
  // The largest frame there is: 4096 bytes with the type byte.
  m.emplace_back(Sealed{counting_bytes(MAX_SEALED_BOX, 5)});
  // The escaped bytes are a two-byte and a four-byte UTF-8 sequence after seven ASCII characters:
  // 13 bytes for 9 code points. A length counted in characters instead of bytes would cut this
  // name short.
  m.emplace_back(Introduce{0x0123456789ABCDEF, PairingMethod::Code, true, counting_array<SPAKE2_MESSAGE_LEN>(9),
                           "Tablet \xC2\xA0\xF0\x9F\x93\xBA"});
  m.emplace_back(PairingAnswer{counting_array<SPAKE2_MESSAGE_LEN>(11), counting_array<CONFIRMATION_MAC_LEN>(13)});
  m.emplace_back(PairingConfirm{counting_array<CONFIRMATION_MAC_LEN>(17)});
  // The name has exactly MAX_PEER_NAME_LEN bytes, the longest the constant allows, so a limit that
  // is off by one in the encoder or the decoder shows up here.
  m.emplace_back(AuthStatus{AuthStatusCode::WrongCode, true, 0xFEDCBA9876543210, std::string(MAX_PEER_NAME_LEN, 'h')});
  m.emplace_back(TurnRequest{OrientationSetting{Orientation::portrait, false}});
  m.emplace_back(OrientationReport{Orientation::portrait});
  m.emplace_back(PointerShapeChunk{7, 64, 64, 63, 5, 2560, 1600, MAX_POINTER_CHUNK,
                                   counting_bytes(MAX_POINTER_CHUNK, 19)});
  return m;
}

// Datagrams borrow their payloads; the samples own them.
struct DatagramSamples {
  // Declared before the list that borrows from them, the two payloads exist before the constructor
  // body runs and outlive the list on destruction. Their different starts, 23 and 29, keep a swap
  // of the two payloads visible.
  Bytes fragment_payload = counting_bytes(protocol::MAX_FRAGMENT_PAYLOAD, 23);
  Bytes parity_payload = counting_bytes(protocol::MAX_FRAGMENT_PAYLOAD, 29);
  std::vector<MediaDatagram> all;

  // The position in the list matters as it does for the control samples: index i holds datagram
  // kind i + 1, and tests pick entries by number, such as 0 for the full-size fragment and 5 for
  // the receiver report. The entries refer to this object's payloads, so a copy of the struct
  // would still point into the original; keep the object alive for as long as its datagrams are
  // used.
  DatagramSamples() {
    using namespace protocol;
    constexpr std::uint32_t epoch = 0x5EED0001;
    // A full-size fragment: exactly MAX_DATAGRAM bytes.
    all.emplace_back(Fragment{epoch, 77, true, 123456789012, 4095, 4096, fragment_payload});
    // The list is filled to exactly MAX_NACK_RANGES entries: MAX_NACK_RANGES - 1 from the loop,
    // which start at 0, 10, 20 and so on with a length of 3, then one of length 1 at 4095. The
    // loop's ranges leave gaps (0 to 2, then 10 to 12), so there is nothing to merge.
    Nack nack{epoch, 78, {}};
    for (std::uint16_t i = 0; i < MAX_NACK_RANGES - 1; ++i) nack.ranges.push_back({static_cast<std::uint16_t>(i * 10), 3});
    nack.ranges.push_back({4095, 1});
    all.emplace_back(nack);
    all.emplace_back(KeyframeRequest{epoch});
    all.emplace_back(Probe{epoch, 0xAABBCCDD, 0x1122334455667788});
    all.emplace_back(ProbeAnswer{epoch, 0xAABBCCDD, 0x1122334455667788, 1000, 1250});
    // The two negative values check that signed fields come back with their sign, beside fields
    // set to their named maximum.
    all.emplace_back(ReceiverReport{epoch, RECEIVER_REPORT_VERSION, 9, MAX_REPORT_INTERVAL_US, 4000000, 1000, 1000,
                                    12, -30, -20, MAX_ROUND_TRIP_US, MAX_FRAME_TIMEOUT_MS});
    all.emplace_back(Parity{epoch, 79, 4096, 4032, MAX_PARITY_GROUP, 0x0482, parity_payload});
    all.emplace_back(PointerUpdate{epoch, 41, 987654, true, 7, 65535, 1});
    all.emplace_back(DisplayReport{epoch, 3, 600, 2});
  }
};

// A sample that does not encode is a mistake in the samples rather than a result to test, so this
// throws. The thrown text carries the encoder's reason, and GoogleTest reports it as a failure of
// the running test.
Bytes encoded(const MediaDatagram& d) {
  Bytes out;
  auto ok = protocol::encode_datagram(d, out);
  if (!ok) throw std::runtime_error("sample does not encode: " + ok.error().text());
  return out;
}

// This guards the other tests: they loop over the sample lists and would pass without complaint if
// a type had no sample. Comparing the list sizes with the protocol's own counts, and each position
// with its type number, makes a newly added type fail here until it has a sample.
TEST(WireSamples, OneOfEachTypeInOrderAndEachEncodes) {
  auto controls = control_samples();
  // Fatal, because the checks below index into the list and a wrong size would make their messages
  // misleading.
  ASSERT_EQ(controls.size(), protocol::MAX_MESSAGE_TYPE);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    EXPECT_EQ(protocol::message_type(controls[i]), i + 1);
    EXPECT_TRUE(protocol::encode_framed(controls[i]).has_value()) << protocol::message_name(controls[i]);
  }
  // Index 10 is the Sealed message. Its 4095-byte box and the type byte make 4096 bytes, the
  // largest frame body, and the length prefix comes on top of that.
  EXPECT_EQ(protocol::encode_framed(controls[10])->size(), protocol::FRAME_PREFIX_LEN + protocol::MAX_CONTROL_FRAME);

  DatagramSamples datagrams;
  // The variant's size is the number of datagram kinds known to the compiler, so an alternative
  // added to MediaDatagram without a sample is caught here.
  ASSERT_EQ(datagrams.all.size(), std::variant_size_v<MediaDatagram>);
  for (std::size_t i = 0; i < datagrams.all.size(); ++i) {
    EXPECT_EQ(protocol::datagram_kind(datagrams.all[i]), i + 1);
    EXPECT_NO_THROW(encoded(datagrams.all[i]));
  }
  EXPECT_EQ(encoded(datagrams.all[0]).size(), protocol::MAX_DATAGRAM);
}

// ---------------------------------------------------------------------------------------------
// Loopback plumbing.

// A TCP listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  // The address is zeroed first, so its port is 0 and the system picks a free one at bind. That
  // lets several test programs run at the same time without a clash over a fixed port.
  Listener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The order matters: the port exists only after bind, and getsockname then overwrites the same
    // address with it. The chain stops at the first call that fails, and each failure gives the
    // same exception.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    // The socket address holds the port in network byte order; it is kept here in host order,
    // which is how address() passes it on.
    port_ = ntohs(a.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  sockaddr_storage address() const { return *test_device::socket_address("127.0.0.1", port_); }

  // The next connection, within WAIT.
  int accept() const {
    // Polling first puts a bound on the wait, since a plain accept would block for good if the
    // device never connected. WAIT becomes 5000 milliseconds. A result other than 1 covers both
    // the time-out (0) and an error (-1).
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(WAIT).count())) != 1)
      throw std::runtime_error("no connection");
    // The handle is returned bare: the caller has to close it or hand it over, as the tests do
    // when they build a host channel or link from it.
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) throw std::runtime_error("accept");
    return fd;
  }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Both ends come back as bare handles that belong to the caller. By the convention of the tests
// here, index 0 is the host's end and index 1 the device's.
std::array<int, 2> socket_pair() {
  std::array<int, 2> fds{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) throw std::runtime_error("socketpair");
  return fds;
}

// The host's side of an LMUX link, kept with its two channels (dropping any closes the link).
struct HostMux {
  // Members are destroyed in reverse order, so the datagram and control channels go before the
  // link they came from. The initializer in of() also depends on this order.
  MuxLink link;
  std::unique_ptr<ControlTransport> control;
  std::unique_ptr<DatagramTransport> datagrams;

  // Both channels are taken before the link is moved. In the braced initializer the link member is
  // set up first, so asking `started` for its channels there would address an object already moved
  // from.
  static HostMux of(std::expected<MuxLink, TransportError> started) {
    if (!started) throw std::runtime_error("host link: " + started.error().text());
    auto control = started->control_transport();
    auto datagrams = started->datagram_transport();
    return HostMux{std::move(*started), std::move(control), std::move(datagrams)};
  }
  static HostMux on_tcp(int fd) { return of(MuxLink::start_on_stream(fd)); }
  static HostMux on_local(int fd) {
    // A local socket is first wrapped as a stream and then given to MuxLink::start, while the TCP
    // path hands its handle straight to start_on_stream. The two helpers thus cover both ways of
    // starting a host link.
    auto stream = transport::local_socket_stream(fd);
    if (!stream) throw std::runtime_error("host stream: " + stream.error().text());
    return of(MuxLink::start(std::move(*stream)));
  }
};

template <class T>
T value_or_throw(std::expected<T, TransportError> r, const char* what) {
  // Throwing lets helpers and constructors that return a value stop the test, which GoogleTest's
  // ASSERT macros cannot do because they need a function that returns void. `what` names the step,
  // for example "device connect: " followed by the error text.
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

// There are three outcomes: an error, a success without a value (the time ran out), and a message.
// The first two throw with different texts, so a failed test tells a broken link from a silent
// one.
ControlMessage received_message(ControlTransport& link) {
  auto got = link.recv(WAIT);
  if (!got) throw std::runtime_error("recv: " + got.error().text());
  if (!got->has_value()) throw std::runtime_error("recv: nothing within the wait");
  return std::move(**got);
}

// One datagram into `buffer`, as a view of it.
ByteView received_datagram(DatagramTransport& link, std::span<std::uint8_t> buffer,
                           std::chrono::nanoseconds wait = WAIT) {
  // Unlike received_message, a time-out is not a failure here but gives an empty view, which tests
  // use with QUIET to show that nothing arrived. An empty datagram would look the same as a
  // time-out.
  auto got = link.recv(buffer, wait);
  if (!got) throw std::runtime_error("recv: " + got.error().text());
  if (!got->has_value()) return {};
  // The view covers just the received length, not the whole buffer. It lasts until the next
  // receive into that buffer, as does a decoded datagram that borrows its payload from the view.
  return ByteView(buffer.data(), **got);
}

// The kind check is not fatal, so on a mismatch the test goes on and compares the protocol error
// too. The failure then shows the transport's own error text.
ProtocolError protocol_error_of(const TransportError& e) {
  EXPECT_EQ(e.kind, TransportError::Kind::Protocol) << e.text();
  return e.protocol;
}

// ---------------------------------------------------------------------------------------------
// Control messages over the three control paths.

enum class Path { Tcp, MuxTcp, MuxSocketPair };

// The returned text becomes the end of the test's name, so it has to be unique within the suite
// and made of letters, digits or underscores, as GoogleTest demands.
std::string path_name(const testing::TestParamInfo<Path>& info) {
  switch (info.param) {
    case Path::Tcp: return "Tcp";
    case Path::MuxTcp: return "MuxTcp";
    case Path::MuxSocketPair: return "MuxSocketPair";
  }
  // Reached only for a value outside the enumerators; it gives the function a result on each path.
  return "Unknown";
}

// A host and a device joined by one of the paths.
struct Wire {
  Listener listener;
  // Members from here to device_mux own the two sides, and just those that the chosen path needs
  // are filled. The plain pointers further down borrow from them, so such a pointer must not be
  // used once its owner has been reset.
  std::unique_ptr<ControlChannel> host_channel;
  std::optional<HostMux> host_mux;
  std::optional<ControlPeer> device_tcp;
  std::optional<MuxPeer> device_mux;

  ControlTransport* host = nullptr;
  ControlTransport* device = nullptr;
  DatagramTransport* host_datagrams = nullptr;    // LMUX paths only
  DatagramTransport* device_datagrams = nullptr;  // LMUX paths only

  explicit Wire(Path path) {
    switch (path) {
      case Path::Tcp: {
        // Connecting before accepting works on a single thread because the system completes a
        // loopback connection while it waits in the listener's queue. The other order would leave
        // accept() waiting for a device that has not been started.
        device_tcp = value_or_throw(test_device::connect_control(listener.address()), "device connect");
        host_channel = value_or_throw(ControlChannel::create(listener.accept()), "host channel");
        host = host_channel.get();
        device = device_tcp->channel.get();
        // Returning here keeps this path away from the lines after the switch, which dereference
        // the two LMUX sides that are empty on plain TCP. The datagram pointers stay null, as this
        // path has no datagram channel.
        return;
      }
      case Path::MuxTcp:
        device_mux = value_or_throw(test_device::connect_mux(listener.address()), "device link");
        host_mux = HostMux::on_tcp(listener.accept());
        break;
      case Path::MuxSocketPair: {
        // No listener takes part: the two ends are joined from the start, so either side can be
        // opened first. The host gets end 0 and the device end 1.
        auto fds = socket_pair();
        host_mux = HostMux::on_local(fds[0]);
        device_mux = value_or_throw(test_device::open_mux_on_local(fds[1]), "device link");
        break;
      }
    }
    host = host_mux->control.get();
    device = device_mux->control.get();
    host_datagrams = host_mux->datagrams.get();
    device_datagrams = device_mux->datagrams.get();
  }
};

class WireControlPath : public testing::TestWithParam<Path> {};

// Each message is received before the next is sent, so at most one is under way and a failure
// belongs to the sample named by the trace. The comparison is of the whole message, not just its
// type.
TEST_P(WireControlPath, EveryTypeCrossesInBothDirectionsOneByOne) {
  Wire wire(GetParam());
  for (const auto& sample : control_samples()) {
    SCOPED_TRACE(std::string(protocol::message_name(sample)));
    ASSERT_TRUE(wire.device->send(sample).has_value());
    EXPECT_EQ(received_message(*wire.host), sample);
    ASSERT_TRUE(wire.host->send(sample).has_value());
    EXPECT_EQ(received_message(*wire.device), sample);
  }
}

// Three rounds of 18 samples, 54 messages each way, are sent before the first is read. This checks
// that message boundaries survive when bytes pile up in the stream. It also needs room for them,
// as the same thread sends and reads: with more rounds or larger samples, a send could end up
// waiting for a reader that has not started yet.
TEST_P(WireControlPath, BackToBackMessagesArriveWholeAndInOrder) {
  Wire wire(GetParam());
  const auto samples = control_samples();
  for (int round = 0; round < 3; ++round) {
    for (const auto& sample : samples) ASSERT_TRUE(wire.device->send(sample).has_value());
    for (const auto& sample : samples) ASSERT_TRUE(wire.host->send(sample).has_value());
  }
  for (int round = 0; round < 3; ++round) {
    for (const auto& sample : samples) {
      SCOPED_TRACE(std::string(protocol::message_name(sample)));
      EXPECT_EQ(received_message(*wire.host), sample);
      EXPECT_EQ(received_message(*wire.device), sample);
    }
  }
  // A success without a value means the time ran out on a healthy link. It shows that no message
  // was delivered twice and that the host did not report a failure after the last one.
  auto idle = wire.host->recv(QUIET);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->has_value());
}

// The device may go away right after its last message, and that message must still reach the host.
// The end of the connection is reported only after it, as an error of kind Closed and not as a
// time-out.
TEST_P(WireControlPath, DeviceHangingUpIsClosedOnTheHostAfterWhatWasSent) {
  Wire wire(GetParam());
  const ControlMessage goodbye = protocol::Goodbye{protocol::GoodbyeReason::Ended};
  ASSERT_TRUE(wire.device->send(goodbye).has_value());
  // Just one of the two is filled on a given path, and resetting the empty one does nothing. After
  // this, wire.device no longer points to a live channel, so the rest of the test uses the host
  // side alone.
  wire.device_tcp.reset();
  wire.device_mux.reset();
  EXPECT_EQ(received_message(*wire.host), goodbye);
  auto after = wire.host->recv(WAIT);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, TransportError::Kind::Closed);
}

TEST_P(WireControlPath, AnOversizedMessageIsRefusedUnwrittenAndTheLinkGoesOn) {
  Wire wire(GetParam());
  // A Sealed box one byte over its limit (it would make a 4097-byte frame).
  const ControlMessage too_big = protocol::Sealed{Bytes(protocol::MAX_SEALED_BOX + 1, 0xAB)};
  auto refused = wire.device->send(too_big);
  ASSERT_FALSE(refused.has_value());
  // The error gives the offending length and then the limit, both for the box alone: 4096 against
  // 4095. The type byte is not part of either number.
  EXPECT_EQ(protocol_error_of(refused.error()), ProtocolError::too_long(4096, 4095));
  // A following message proves that nothing of the refused one was written. Even a stray length
  // prefix would make the host read these bytes as part of another frame.
  const ControlMessage next = protocol::InputStatus{false};
  ASSERT_TRUE(wire.device->send(next).has_value());
  EXPECT_EQ(received_message(*wire.host), next);
}

INSTANTIATE_TEST_SUITE_P(Loopback, WireControlPath, testing::Values(Path::Tcp, Path::MuxTcp, Path::MuxSocketPair),
                         path_name);

// ---------------------------------------------------------------------------------------------
// Datagrams over UDP and over LMUX channel 1.

enum class DatagramPath { Udp, MuxTcp, MuxSocketPair };

std::string datagram_path_name(const testing::TestParamInfo<DatagramPath>& info) {
  switch (info.param) {
    case DatagramPath::Udp: return "Udp";
    case DatagramPath::MuxTcp: return "MuxTcp";
    case DatagramPath::MuxSocketPair: return "MuxSocketPair";
  }
  return "Unknown";
}

// Port 0 leaves the choice to the system; device_udp_to then asks the endpoint for the port it
// got.
std::unique_ptr<UdpEndpoint> host_udp() {
  auto bind = *test_device::socket_address("127.0.0.1", 0);
  return value_or_throw(UdpEndpoint::create(bind, *transport::IpAddress::parse("127.0.0.1")), "host endpoint");
}

// Needs a host endpoint that is already bound, since its port is the address the device sends to.
// Calling it twice with the same host gives two devices on ports of their own, which the peer test
// relies on.
std::unique_ptr<DeviceUdp> device_udp_to(const UdpEndpoint& host) {
  auto port = value_or_throw(host.local_port(), "host port");
  return value_or_throw(DeviceUdp::create(*test_device::socket_address("127.0.0.1", port)), "device socket");
}

struct DatagramWire {
  std::unique_ptr<UdpEndpoint> udp_host;
  std::unique_ptr<DeviceUdp> udp_device;
  std::optional<Wire> mux;

  // Both pointers borrow from the members above and are set on either branch of the constructor,
  // so tests can use them without asking which path they run on.
  DatagramTransport* host = nullptr;
  DatagramTransport* device = nullptr;

  explicit DatagramWire(DatagramPath path) {
    if (path == DatagramPath::Udp) {
      udp_host = host_udp();
      udp_device = device_udp_to(*udp_host);
      host = udp_host.get();
      device = udp_device.get();
      return;
    }
    // The plain TCP path is not among the choices, because a Wire built for it leaves its datagram
    // pointers null.
    mux.emplace(path == DatagramPath::MuxTcp ? Path::MuxTcp : Path::MuxSocketPair);
    host = mux->host_datagrams;
    device = mux->device_datagrams;
  }
};

class WireDatagramPath : public testing::TestWithParam<DatagramPath> {};

// The device sends first in each round for a reason: over UDP the host has no address to answer
// until it has received a datagram and confirmed its sender.
TEST_P(WireDatagramPath, EveryKindCrossesInBothDirections) {
  DatagramWire wire(GetParam());
  DatagramSamples samples;
  // There is one buffer for each side because a decoded datagram may still refer to the buffer it
  // came from. Each buffer is refilled only in the next round, after its datagram has been
  // compared. 2048 bytes leave room beyond the 1200-byte datagram limit, so a datagram that came
  // in too long would not be cut to fit.
  std::array<std::uint8_t, 2048> host_buffer{};
  std::array<std::uint8_t, 2048> device_buffer{};
  for (const auto& sample : samples.all) {
    SCOPED_TRACE(testing::Message() << "kind " << int(protocol::datagram_kind(sample)));
    const Bytes bytes = encoded(sample);

    ASSERT_TRUE(wire.device->send(bytes).has_value());
    ByteView at_host = received_datagram(*wire.host, host_buffer);
    // The host takes the device's address once a datagram is accepted (a no-op on LMUX).
    wire.host->confirm_peer();
    // Comparing the raw bytes before decoding separates damage done by the transport from a fault
    // in the decoder. It also catches a time-out, which gives an empty view.
    EXPECT_TRUE(std::ranges::equal(at_host, bytes));
    auto decoded_at_host = protocol::decode_datagram(at_host);
    ASSERT_TRUE(decoded_at_host.has_value()) << decoded_at_host.error().text();
    EXPECT_EQ(*decoded_at_host, sample);

    ASSERT_TRUE(wire.host->send(bytes).has_value());
    ByteView at_device = received_datagram(*wire.device, device_buffer);
    auto decoded_at_device = protocol::decode_datagram(at_device);
    ASSERT_TRUE(decoded_at_device.has_value()) << decoded_at_device.error().text();
    EXPECT_EQ(*decoded_at_device, sample);
  }
}

// The transports hand over datagrams without looking inside them; decoding is done here by the
// test. A datagram that does not decode is therefore an ordinary delivery on the LMUX paths too,
// whereas an undecodable control record ends an LMUX link.
TEST_P(WireDatagramPath, ABrokenDatagramIsDeliveredAloneAndTheNextDecodes) {
  DatagramWire wire(GetParam());
  DatagramSamples samples;
  // The first byte is the kind: 0x0c is 12, beyond the nine kinds in the samples.
  const Bytes unknown_kind = {0x0c, 0, 0, 0, 1};
  // Kind 4 is a Probe, cut off one byte into the field after its epoch. The decoder has to notice
  // the missing bytes and not read past the end of the view.
  const Bytes cut_probe = {0x04, 0, 0, 0, 1, 0xAA};
  const Bytes next = encoded(samples.all[2]);
  ASSERT_TRUE(wire.device->send(unknown_kind).has_value());
  ASSERT_TRUE(wire.device->send(cut_probe).has_value());
  ASSERT_TRUE(wire.device->send(next).has_value());

  std::array<std::uint8_t, 2048> buffer{};
  // The same buffer serves all three receives, which works because each result is checked before
  // the next receive overwrites the bytes.
  auto first = protocol::decode_datagram(received_datagram(*wire.host, buffer));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), ProtocolError::unknown_datagram_kind(0x0c));
  auto second = protocol::decode_datagram(received_datagram(*wire.host, buffer));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ProtocolError::Kind::Truncated);
  auto third = protocol::decode_datagram(received_datagram(*wire.host, buffer));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, samples.all[2]);
}

INSTANTIATE_TEST_SUITE_P(Loopback, WireDatagramPath,
                         testing::Values(DatagramPath::Udp, DatagramPath::MuxTcp, DatagramPath::MuxSocketPair),
                         datagram_path_name);

// ---------------------------------------------------------------------------------------------
// The UDP endpoint follows the device only through confirm_peer.

std::uint16_t port_of(const std::optional<sockaddr_storage>& a) {
  // 0 stands for "no address". A bound socket does not have port 0, so this cannot be mistaken for
  // one of the devices' ports.
  return a ? transport::socket_address_port(*a) : 0;
}

// Receiving moves last_source() at once, while send_address() changes only when confirm_peer()
// adopts that source. The layer above can thus check a datagram before video follows it to a new
// address. The test walks through no peer, device A, device B, and B again on a new port.
TEST(WireUdpPeer, SendAddressMovesOnlyOnConfirmPeer) {
  auto host = host_udp();
  auto a = device_udp_to(*host);
  auto b = device_udp_to(*host);
  const std::uint16_t port_a = *a->local_port();
  const std::uint16_t port_b = *b->local_port();
  // The later checks tell the devices apart by port alone, so equal ports would make them
  // meaningless.
  ASSERT_NE(port_a, port_b);

  DatagramSamples samples;
  // The small report plays the device's traffic and the full-size fragment the host's video, so
  // the two directions cannot be confused by their content or length.
  const Bytes report = encoded(samples.all[5]);
  const Bytes video = encoded(samples.all[0]);
  std::array<std::uint8_t, 2048> buffer{};

  // Before any datagram, and after one that the layer above has not accepted yet.
  auto early = host->send(video);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, TransportError::Kind::NoClientAddress);
  ASSERT_TRUE(a->send(report).has_value());
  EXPECT_EQ(received_datagram(*host, buffer).size(), report.size());
  // Hearing from A is recorded, yet the next send must still fail: a received datagram alone does
  // not give the host a peer.
  EXPECT_EQ(port_of(host->last_source()), port_a);
  auto unconfirmed = host->send(video);
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error().kind, TransportError::Kind::NoClientAddress);

  // Takes the source of the last received datagram, here A, as the address to send to.
  host->confirm_peer();
  ASSERT_TRUE(host->send(video).has_value());
  EXPECT_TRUE(std::ranges::equal(received_datagram(*a, buffer), video));

  // The device shows up on port B: the host hears it but keeps sending to A until confirmed.
  ASSERT_TRUE(b->send(report).has_value());
  EXPECT_EQ(received_datagram(*host, buffer).size(), report.size());
  EXPECT_EQ(port_of(host->last_source()), port_b);
  EXPECT_EQ(port_of(host->send_address()), port_a);
  ASSERT_TRUE(host->send(video).has_value());
  EXPECT_TRUE(std::ranges::equal(received_datagram(*a, buffer), video));
  // A's copy arriving is not enough, since the host might send to both. Watching B for QUIET shows
  // that it got nothing; the check after the next confirmation does the same for A.
  EXPECT_TRUE(received_datagram(*b, buffer, QUIET).empty());

  host->confirm_peer();
  ASSERT_TRUE(host->send(video).has_value());
  EXPECT_TRUE(std::ranges::equal(received_datagram(*b, buffer), video));
  EXPECT_TRUE(received_datagram(*a, buffer, QUIET).empty());

  // The same device socket rebinding (a restarted app): a new port, followed after confirmation.
  ASSERT_TRUE(b->rebind().has_value());
  // The port has to be read again, because the value kept in port_b describes the socket before
  // the rebind.
  const std::uint16_t port_c = *b->local_port();
  EXPECT_NE(port_c, port_b);
  ASSERT_TRUE(b->send(report).has_value());
  EXPECT_EQ(received_datagram(*host, buffer).size(), report.size());
  EXPECT_EQ(port_of(host->last_source()), port_c);
  // Though the latest datagram came from port C, the send address is still port B's until the
  // confirmation that follows.
  EXPECT_EQ(port_of(host->send_address()), port_b);
  host->confirm_peer();
  EXPECT_EQ(port_of(host->send_address()), port_c);
  ASSERT_TRUE(host->send(video).has_value());
  EXPECT_TRUE(std::ranges::equal(received_datagram(*b, buffer), video));
}

// ---------------------------------------------------------------------------------------------
// Bad input end to end.

Bytes framed(const ControlMessage& m) {
  // Gives the complete frame with its length prefix, ready to be written to a raw socket or joined
  // to other bytes.
  auto f = protocol::encode_framed(m);
  if (!f) throw std::runtime_error("frame");
  return *f;
}

struct GarbageCase {
  // The name goes into the failure trace, since the cases share one loop and would otherwise look
  // alike.
  const char* name;
  Bytes bytes;
  ProtocolError expected;
};

TEST(WireTcpGarbage, GivesProtocolOnTheHost) {
  // A frame starts with a four-byte length, most significant byte first, that counts the type byte
  // and the body. So 0, 0, 0x10, 0x01 means 4097, one over the limit, and the letters "GET " read
  // as the length 0x47455420. In the cut body, the length 1 covers just the type 4, which leaves
  // the Goodbye without its reason. The oversized case sends no body at all, so it must be refused
  // from the prefix alone.
  const std::vector<GarbageCase> cases = {
      {"zero length", {0, 0, 0, 0, 4, 1}, ProtocolError::invalid_field("frame length")},
      {"one past the frame limit", {0, 0, 0x10, 0x01}, ProtocolError::too_long(4097, 4096)},
      {"text", bytes_of("GET / HTTP/1.1\r\n\r\n"), ProtocolError::too_long(0x47455420, 4096)},
      {"unknown type", {0, 0, 0, 1, 0x40}, ProtocolError::unknown_message_type(0x40)},
      {"trailing byte", {0, 0, 0, 3, 4, 1, 0}, ProtocolError::trailing_bytes()},
      {"cut body", {0, 0, 0, 1, 4}, ProtocolError::truncated(1)},
  };
  // One listener serves the whole table, but each case gets a connection of its own, so bytes left
  // over from one case cannot reach the next.
  Listener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int device = value_or_throw(test_device::connect_tcp(listener.address()), "connect");
    auto host = value_or_throw(ControlChannel::create(listener.accept()), "host channel");
    ASSERT_TRUE(test_device::write_raw(device, c.bytes).has_value());
    // The device's handle is still open here, so the failure comes from the bytes sent and not
    // from a hang-up.
    auto got = host->recv(WAIT);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(protocol_error_of(got.error()).kind, c.expected.kind);
    // For Truncated just the kind is compared; the number the error carries is left open. The
    // other cases must match in full, including the lengths or the type they report.
    if (c.expected.kind != ProtocolError::Kind::Truncated) {
      EXPECT_EQ(got.error().protocol, c.expected);
    }
    ::close(device);
  }
}

// The bad frame's length is correct, so the channel knows where the next one starts even though
// the content is refused. One error is reported for it, then reading continues.
TEST(WireTcpGarbage, ABrokenFrameIsConsumedAndTheNextDecodes) {
  Listener listener;
  auto device = value_or_throw(test_device::connect_control(listener.address()), "connect");
  auto host = value_or_throw(ControlChannel::create(listener.accept()), "host channel");
  const ControlMessage next = protocol::Goodbye{protocol::GoodbyeReason::Other};
  Bytes stream = {0, 0, 0, 2, 4, 9};  // a Goodbye with reason 9
  const Bytes good = framed(next);
  // Both frames go out in a single write, so the good one may already be waiting behind the broken
  // one when the error is returned. A channel that dropped its read-ahead bytes on an error would
  // lose it.
  stream.insert(stream.end(), good.begin(), good.end());
  // Written to the raw handle, as the channel's own send would encode a valid message and could
  // not produce this frame.
  ASSERT_TRUE(test_device::write_raw(device.raw_fd, stream).has_value());

  auto broken = host->recv(WAIT);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(protocol_error_of(broken.error()), ProtocolError::invalid_field("goodbye reason"));
  EXPECT_EQ(received_message(*host), next);
  // The channel stays usable both ways.
  ASSERT_TRUE(host->send(next).has_value());
  EXPECT_EQ(received_message(*device.channel), next);
}

TEST(WireMuxGarbage, ABadPreambleOrRecordClosesTheHostLinkWithItsReason) {
  Bytes preamble(transport::MUX_PREAMBLE.begin(), transport::MUX_PREAMBLE.end());
  // Works on a copy, so the preamble stays unchanged for the next case. With the right preamble in
  // front, the host gets as far as the record that the case is about.
  auto after_preamble = [&](Bytes rest) {
    Bytes b = preamble;
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  // After the preamble, a record is a channel byte, a four-byte length and the body. In the case
  // of the datagram that is too long, channel 1 is followed by 0x04B1, which is 1201 against a
  // limit of 1200. Several cases stop early on purpose: a lone "Q", the channel byte 2 without a
  // length, and that datagram header without a body must each be refused from what has arrived,
  // not after a wait for more. The framed control message fails on its first byte, a zero from the
  // length prefix.
  const std::vector<GarbageCase> cases = {
      {"foreign magic", bytes_of("LMUY"), ProtocolError::bad_magic()},
      {"first byte", bytes_of("Q"), ProtocolError::bad_magic()},
      {"framed control instead", framed(protocol::Goodbye{}), ProtocolError::bad_magic()},
      {"other version", {'L', 'M', 'U', 'X', 0, 5}, ProtocolError::unsupported_version(5)},
      {"channel 2", after_preamble({2}), ProtocolError::invalid_field("stream channel")},
      {"empty record", after_preamble({0, 0, 0, 0, 0}), ProtocolError::invalid_field("stream record length")},
      {"datagram too long", after_preamble({1, 0, 0, 0x04, 0xB1}), ProtocolError::too_long(1201, 1200)},
      // Unlike the TCP framing, a control record that does not decode ends the link.
      {"undecodable control", after_preamble({0, 0, 0, 0, 2, 4, 9}), ProtocolError::invalid_field("goodbye reason")},
  };
  Listener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int device = value_or_throw(test_device::connect_tcp(listener.address()), "connect");
    auto host = HostMux::on_tcp(listener.accept());
    ASSERT_TRUE(test_device::write_raw(device, c.bytes).has_value());
    auto got = host.control->recv(WAIT);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(protocol_error_of(got.error()), c.expected);
    // The reason has been delivered and the link is closed as well: after a bad record the
    // boundaries of what follows are not relied on, in contrast to the TCP channel, which reads
    // on.
    EXPECT_TRUE(host.link.is_closed());
    // The first reason explains every later failure, on both channels.
    std::array<std::uint8_t, 16> buffer{};
    // The fault was met while reading the stream that both channels share, so the datagram side
    // reports the same protocol error although it took no part.
    auto datagram = host.datagrams->recv(buffer, WAIT);
    ASSERT_FALSE(datagram.has_value());
    EXPECT_EQ(protocol_error_of(datagram.error()), c.expected);
    auto sent = host.control->send(protocol::Goodbye{});
    ASSERT_FALSE(sent.has_value());
    // Sending reports the kind Closed, where receiving repeats the protocol error; code that wants
    // the reason has to look at the receiving side.
    EXPECT_EQ(sent.error().kind, TransportError::Kind::Closed);
    ::close(device);
  }
}

// The preamble check works in the other direction too. The test writes to end 0 by hand in place
// of a host, and "LMON" agrees with the real magic for two letters before it differs.
TEST(WireMuxGarbage, TheDeviceRefusesAHostThatDoesNotSpeakLmux) {
  auto fds = socket_pair();
  auto device = value_or_throw(test_device::open_mux_on_local(fds[1]), "device link");
  ASSERT_TRUE(test_device::write_raw(fds[0], bytes_of("LMON")).has_value());
  auto got = device.control->recv(WAIT);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(protocol_error_of(got.error()), ProtocolError::bad_magic());
  EXPECT_TRUE(device.link.is_closed());
  ::close(fds[0]);
}

// ---------------------------------------------------------------------------------------------
// The program's ping, as the host sees it.

class WirePing : public testing::TestWithParam<test_device::WireKind> {};

// The steps depend on each other: the device sends Goodbye and ends its side, the host reads both
// and hangs up, and only then can the ping report that the host closed.
TEST_P(WirePing, HostReceivesGoodbyeThenTheEndAndPingSeesTheHangUp) {
  Listener listener;
  auto address = listener.address();
  // The ping runs on a thread of its own, because it waits for the host while this thread plays
  // that host. It uses the address by reference, which holds because the future was created later:
  // it is destroyed first, and the future of std::async waits for its thread.
  auto pinging = std::async(std::launch::async, [&] { return test_device::ping(address, GetParam(), WAIT); });

  const ControlMessage goodbye = protocol::Goodbye{protocol::GoodbyeReason::Ended};
  int accepted = listener.accept();
  std::unique_ptr<ControlChannel> channel;
  std::optional<HostMux> mux;
  ControlTransport* host = nullptr;
  // The accepted handle goes to exactly one of the two owners, and `host` gives the checks below a
  // common view of either.
  if (GetParam() == test_device::WireKind::Tcp) {
    channel = value_or_throw(ControlChannel::create(accepted), "host channel");
    host = channel.get();
  } else {
    mux = HostMux::on_tcp(accepted);
    host = mux->control.get();
  }
  EXPECT_EQ(received_message(*host), goodbye);
  auto end = host->recv(WAIT);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, TransportError::Kind::Closed);
  // The host must hang up before the result is fetched, because that hang-up is what the ping is
  // waiting for. One of the two is empty, and resetting it has no effect.
  channel.reset();
  mux.reset();

  auto result = pinging.get();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(result->host_closed);
  // The host sent no control message, so the ping must not claim to have received one.
  EXPECT_TRUE(result->received.empty());
}

TEST(WirePingFailure, NoHostListeningIsAnError) {
  sockaddr_storage address{};
  {
    // Binding and then dropping a listener gives a port that was free a moment ago and on which
    // nothing listens now. A fixed number might belong to some other program on the computer.
    Listener gone;
    address = gone.address();
  }
  auto result = test_device::ping(address, test_device::WireKind::Tcp, QUIET);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, TransportError::Kind::Io);
  // Loopback answers a connection to a port without a listener with a refusal at once. The ping
  // must pass on that system error and not turn it into a time-out.
  EXPECT_EQ(result.error().os_error, ECONNREFUSED);
}

INSTANTIATE_TEST_SUITE_P(Loopback, WirePing, testing::Values(test_device::WireKind::Tcp, test_device::WireKind::Lmux),
                         [](const testing::TestParamInfo<test_device::WireKind>& info) {
                           // The names follow the same rule as the path names above: unique, and
                           // without spaces or dashes.
                           return info.param == test_device::WireKind::Tcp ? "Tcp" : "Lmux";
                         });

}  // namespace
