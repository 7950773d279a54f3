/*
 * Runs UDP endpoints over real loopback sockets and checks whom they listen to and where they
 * send. bind_endpoint gives a test an endpoint on a port the system picks, told one expected peer
 * IP, while plain sockets act as the device or a stranger. The main path is receive, confirm,
 * send: a datagram from the expected IP has its source noted, confirm_peer makes that source the
 * send address, and only then does send go there. The other tests cover address matching,
 * timeouts, truncation and bind failures.
 */
#include "lumaro/transport/udp_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "lumaro/base/unique_fd.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

IpAddress ip(const char* text) {
  // A bad literal is recorded as a failure but the test goes on with a default address, because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

// A plain UDP socket that plays the device.
class Peer {
 public:
  explicit Peer(const char* bind_ip) {
    const IpAddress address = ip(bind_ip);
    fd_.reset(::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0));
    EXPECT_GE(fd_.get(), 0);
    // Port 0 lets the system choose a free port, so two peers can share one IP; port() reads the
    // choice back.
    const sockaddr_storage a = make_socket_address(address, 0);
    const socklen_t len = address.v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), len), 0)
        << bind_ip << ": " << std::strerror(errno);
    // 200000 microseconds is the 200 ms limit that receive() relies on: without it, a test
    // expecting silence would block in recv forever.
    timeval tv{0, 200000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send_to(const IpAddress& to, std::uint16_t port, const Bytes& data) const {
    const sockaddr_storage a = make_socket_address(to, port);
    // A failed assertion here returns from send_to only; the calling test carries on.
    ASSERT_EQ(::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                       to.v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
              static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
  }

  // One datagram within 200 ms, or nothing.
  std::optional<Bytes> receive() const {
    Bytes buf(2048);
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  std::uint16_t port() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return socket_address_port(a);
  }

 private:
  base::UniqueFd fd_;
};

struct Bound {
  std::unique_ptr<UdpEndpoint> endpoint;
  IpAddress ip;
  std::uint16_t port = 0;
};

// When creation fails the endpoint stays null, so callers must assert on it before use.
Bound bind_endpoint(const char* bind_ip, const char* expected_peer) {
  Bound b;
  b.ip = ip(bind_ip);
  auto created = UdpEndpoint::create(make_socket_address(b.ip, 0), ip(expected_peer));
  EXPECT_TRUE(created) << (created ? "" : created.error().text());
  if (!created) return b;
  b.endpoint = std::move(*created);
  auto port = b.endpoint->local_port();
  EXPECT_TRUE(port);
  b.port = port.value_or(0);
  EXPECT_NE(b.port, 0);
  return b;
}

std::optional<Bytes> receive(UdpEndpoint& e, std::size_t buffer_size = 2048, std::chrono::nanoseconds timeout = 1s) {
  Bytes buf(buffer_size);
  auto r = e.recv(buf, timeout);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  // The outer result holds a socket error and the inner optional a timeout. Both come back as
  // nothing, but an error has already failed the test above; otherwise **r is the byte count.
  if (!r || !*r) return std::nullopt;
  buf.resize(**r);
  return buf;
}

TEST(PeerIpMatches, ComparesByIpWithMappedAddressesAsIpv4) {
  struct Case {
    const char* expected;
    const char* source;
    bool match;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7", "::ffff:192.0.2.8", false},
      {"192.0.2.7", "::c000:207", false},  // same low bytes, not mapped
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"127.0.0.1", "::1", false},
      {"fd00::2", "fd00::3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_ip_matches(ip(c.expected), ip(c.source)), c.match) << c.expected << " vs " << c.source;
  }
  EXPECT_EQ(ip("::ffff:10.1.2.3").unmapped(), ip("10.1.2.3"));
  EXPECT_EQ(ip("::ffff:10.1.2.3").unmapped().to_string(), "10.1.2.3");
  EXPECT_FALSE(IpAddress::parse("10.1.2"));
}

TEST(UdpEndpoint, SendsOnlyAfterConfirmPeer) {
  auto host = bind_endpoint("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(host.endpoint);
  Peer device("127.0.0.1");
  const Bytes video{1, 2, 3};

  auto early = host.endpoint->send(video);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), TransportError::no_client_address());

  device.send_to(host.ip, host.port, Bytes{9, 9});
  EXPECT_EQ(receive(*host.endpoint), (Bytes{9, 9}));
  // Receiving alone must not open the way for sending, so the error is the same as before the
  // first datagram.
  auto before_confirm = host.endpoint->send(video);
  ASSERT_FALSE(before_confirm);
  EXPECT_EQ(before_confirm.error().text(), "no client address yet");

  host.endpoint->confirm_peer();
  ASSERT_TRUE(host.endpoint->send(video));
  EXPECT_EQ(device.receive(), video);
}

TEST(UdpEndpoint, DatagramsFromAnotherIpAreNeverReturned) {
  auto host = bind_endpoint("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(host.endpoint);
  Peer stranger("127.0.0.2");
  for (int i = 0; i < 3; ++i) stranger.send_to(host.ip, host.port, Bytes{0xee});

  // The timeout is the expected outcome here, so it is kept short.
  EXPECT_EQ(receive(*host.endpoint, 2048, 100ms), std::nullopt);
  host.endpoint->confirm_peer();
  EXPECT_FALSE(host.endpoint->send(Bytes{1})) << "a stranger's datagram must not become the send address";

  // Behind a stranger's datagram, the peer's own is still found.
  Peer device("127.0.0.1");
  // The stranger sends first, so a single recv call has to skip its datagram and go on to the
  // device's.
  stranger.send_to(host.ip, host.port, Bytes{0xee});
  device.send_to(host.ip, host.port, Bytes{0x01});
  EXPECT_EQ(receive(*host.endpoint), (Bytes{0x01}));
}

TEST(UdpEndpoint, TheLaterPortBecomesTheSendAddress) {
  auto host = bind_endpoint("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(host.endpoint);
  Peer first("127.0.0.1");
  Peer second("127.0.0.1");

  first.send_to(host.ip, host.port, Bytes{1});
  EXPECT_EQ(receive(*host.endpoint), (Bytes{1}));
  second.send_to(host.ip, host.port, Bytes{2});
  EXPECT_EQ(receive(*host.endpoint), (Bytes{2}));
  // The noted source moves with the datagram itself, before any confirmation.
  ASSERT_TRUE(host.endpoint->last_source());
  EXPECT_EQ(socket_address_port(*host.endpoint->last_source()), second.port());

  host.endpoint->confirm_peer();
  ASSERT_TRUE(host.endpoint->send(Bytes{7}));
  EXPECT_EQ(second.receive(), (Bytes{7}));
  EXPECT_EQ(first.receive(), std::nullopt);

  // The device moves back: video follows only after the next confirmation.
  first.send_to(host.ip, host.port, Bytes{3});
  EXPECT_EQ(receive(*host.endpoint), (Bytes{3}));
  // The latest source is now the first peer, but the confirmed one is still the second, so this
  // send must go to the second.
  ASSERT_TRUE(host.endpoint->send(Bytes{8}));
  EXPECT_EQ(second.receive(), (Bytes{8}));
  host.endpoint->confirm_peer();
  ASSERT_TRUE(host.endpoint->send(Bytes{9}));
  EXPECT_EQ(first.receive(), (Bytes{9}));
}

TEST(UdpEndpoint, ExpectedPeerFamilies) {
  // The endpoint bound on ::ffff:127.0.0.1 is an IPv6 socket that receives IPv4 traffic as
  // mapped sources.
  struct Case {
    const char* bind;
    const char* expected;
    const char* sender_bind;
    const char* target;  // the endpoint's address as the sender names it
    bool accepted;
  } cases[] = {
      {"127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.2", "127.0.0.1", "127.0.0.1", false},
      {"::1", "::1", "::1", "::1", true},
      {"::1", "127.0.0.1", "::1", "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " expecting " + c.expected + " from " + c.sender_bind);
    // Expected peers are given in plain and mapped form against both kinds of socket, so
    // acceptance must depend on the IPv4 address and not on how it is written.
    auto host = bind_endpoint(c.bind, c.expected);
    ASSERT_TRUE(host.endpoint);
    Peer sender(c.sender_bind);
    sender.send_to(ip(c.target), host.port, Bytes{5, 6});
    // A refused sender shows up only as a timeout, so those rows wait 100 ms, while accepted ones
    // may take up to a second.
    const auto got = receive(*host.endpoint, 2048, c.accepted ? 1s : 100ms);
    EXPECT_EQ(got.has_value(), c.accepted);
    if (got) {
      // The reply shows that the noted source also works as a destination, including a mapped one
      // on the IPv6 socket.
      host.endpoint->confirm_peer();
      ASSERT_TRUE(host.endpoint->send(Bytes{7}));
      EXPECT_EQ(sender.receive(), (Bytes{7}));
    }
  }
}

TEST(UdpEndpoint, ZeroTimeOutDoesNotReceive) {
  auto host = bind_endpoint("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(host.endpoint);
  Peer device("127.0.0.1");
  device.send_to(host.ip, host.port, Bytes{4});
  ::usleep(20000);

  Bytes buf(16);
  // The datagram has had 20 ms to arrive, so an empty result comes from the zero timeout and not
  // from an empty queue.
  auto zero = host.endpoint->recv(buf, 0ns);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, std::nullopt);
  auto negative = host.endpoint->recv(buf, -5ms);
  ASSERT_TRUE(negative);
  EXPECT_EQ(*negative, std::nullopt);
  EXPECT_EQ(receive(*host.endpoint), (Bytes{4})) << "the datagram stays queued";
}

TEST(UdpEndpoint, ShortTimeOutWaitsAtLeastOneMillisecond) {
  auto host = bind_endpoint("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(host.endpoint);
  Bytes buf(16);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = host.endpoint->recv(buf, 300us);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
    // Cut to whole milliseconds, 300 us would be 0 and recv would return at once. The bound sits
    // 100 us under the full millisecond to leave some slack in the measurement.
    EXPECT_GE(waited, 900us);
  }
}

TEST(UdpEndpoint, OversizedDatagramIsCutToTheBuffer) {
  auto host = bind_endpoint("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(host.endpoint);
  Peer device("127.0.0.1");
  Bytes big(1500);
  // Values wrap after 255, but the first 100 bytes are 0 to 99, all different, so a shifted copy
  // would be noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  device.send_to(host.ip, host.port, big);
  device.send_to(host.ip, host.port, Bytes{1, 2});

  EXPECT_EQ(receive(*host.endpoint, 100), Bytes(big.begin(), big.begin() + 100));
  // Had the other 1400 bytes been kept, this call would return them in place of the second
  // datagram.
  EXPECT_EQ(receive(*host.endpoint, 100), (Bytes{1, 2})) << "the cut datagram's rest is gone";
}

TEST(UdpEndpoint, BindFailureIsIo) {
  auto host = bind_endpoint("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(host.endpoint);
  // The first endpoint must still be alive here, since it is what keeps the port taken.
  auto again = UdpEndpoint::create(make_socket_address(host.ip, host.port), host.ip);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, TransportError::Kind::Io);
  EXPECT_EQ(again.error().os_error, EADDRINUSE);

  sockaddr_storage unknown{};
  // A family that is neither IPv4 nor IPv6 must be refused as Io; the error number is left open.
  unknown.ss_family = AF_UNIX;
  auto odd = UdpEndpoint::create(unknown, host.ip);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind, TransportError::Kind::Io);
}

}  // namespace
}  // namespace lumaro::transport
