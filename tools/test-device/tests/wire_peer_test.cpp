// The device's own sockets: addresses, the connected video socket and its filtering.
#include "lumaro/base/unique_fd.h"
#include "lumaro/test_device/wire_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "lumaro/base/bytes.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::test_device {
namespace {

using namespace std::chrono_literals;
using transport::TransportError;

// A plain UDP socket on 127.0.0.1 standing in for the host's video port.
class HostSocket {
 public:
  // The socket is bound before any test body uses the object, so address() has a real port to
  // report from the start.
  HostSocket() : fd_(bound_udp()) {}
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  // Returns a raw descriptor that the caller must close: the constructor hands it to fd_, while a
  // test that needs a second sender closes its own.
  static int bound_udp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, so no test depends on a fixed number being unused.
    auto any_port = *socket_address("127.0.0.1", 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any_port), sizeof(sockaddr_in)) != 0)
      throw std::runtime_error("bind");
    return fd;
  }

  // Asks the kernel for the bound address, because the port was chosen at bind time and is stored
  // nowhere else.
  sockaddr_storage address() const {
    sockaddr_storage a{};
    // getsockname reads this as the buffer's capacity and overwrites it with the address length,
    // so it must be set before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }
  void send_to(const DeviceUdp& device, base::ByteView bytes) const { send_from(fd_.get(), device, bytes); }
  // Takes the descriptor as a parameter so that a datagram can also come from a socket other than
  // the host's. The device's port is looked up on each call, so a changed port is picked up.
  static void send_from(int fd, const DeviceUdp& device, base::ByteView bytes) {
    auto to = *socket_address("127.0.0.1", *device.local_port());
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) !=
        static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("sendto");
  }
  // One datagram and the port it came from.
  std::pair<base::Bytes, std::uint16_t> receive() const {
    // The receive below has no time-out, so call this only once a datagram has been sent. Anything
    // past 2048 bytes would be cut.
    std::array<std::uint8_t, 2048> buffer{};
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Must come before the copy: with n at -1 the end iterator would lie before the beginning.
    if (n < 0) throw std::runtime_error("recvfrom");
    return {base::Bytes(buffer.begin(), buffer.begin() + n), transport::socket_address_port(from)};
  }

 private:
  base::UniqueFd fd_;
};

TEST(WirePeerAddress, TakesNumericAddressesOnly) {
  auto v4 = socket_address("127.0.0.1", 47801);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->ss_family, AF_INET);
  // Reading the port back as 47801 shows that it survives the conversion to network byte order and
  // back.
  EXPECT_EQ(transport::socket_address_port(*v4), 47801);
  auto v6 = socket_address("::1", 9);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->ss_family, AF_INET6);
  EXPECT_FALSE(socket_address("localhost", 1).has_value());
  // 256 does not fit in one octet of a dotted address.
  EXPECT_FALSE(socket_address("127.0.0.256", 1).has_value());
  EXPECT_FALSE(socket_address("", 1).has_value());
}

TEST(WirePeerUdp, SendsFromItsPortAndTakesOnlyTheHostsDatagrams) {
  HostSocket host;
  auto device = *DeviceUdp::create(host.address());
  const base::Bytes hello = {3, 0, 0, 0, 1};
  ASSERT_TRUE(device->send(hello).has_value());
  auto [got, from_port] = host.receive();
  EXPECT_EQ(got, hello);
  EXPECT_EQ(from_port, *device->local_port());

  // Another socket of the same IP is not the host: its datagram is never returned.
  int stranger = HostSocket::bound_udp();
  // Sent ahead of the host's datagram on purpose: if it were let through, the first receive would
  // give 2 bytes starting with 9, not 3 starting with 1.
  HostSocket::send_from(stranger, *device, base::Bytes{9, 9});
  ::close(stranger);
  host.send_to(*device, base::Bytes{1, 2, 3});
  std::array<std::uint8_t, 64> buffer{};
  auto first = device->recv(buffer, 1s);
  // The outer value means no error occurred, the inner one that a datagram arrived; a time-out is
  // a success with an empty inner value.
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, 3u);
  EXPECT_EQ(buffer[0], 1);
  auto none = device->recv(buffer, 50ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(WirePeerUdp, CutsLongDatagramsAndAZeroTimeOutOnlyLooks) {
  HostSocket host;
  auto device = *DeviceUdp::create(host.address());
  std::array<std::uint8_t, 4> small{};
  auto nothing = device->recv(small, 0ns);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  host.send_to(*device, base::Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  auto cut = device->recv(small, 1s);
  ASSERT_TRUE(cut.has_value() && cut->has_value());
  // The count is what was stored, 4, not the 8 bytes that were sent.
  EXPECT_EQ(**cut, small.size());
  EXPECT_EQ(small, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  // The rest of a cut datagram is gone, not left for the next receive.
  auto after = device->recv(small, 0ns);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST(WirePeerUdp, AClosedHostPortLosesDatagramsWithoutFailing) {
  sockaddr_storage gone{};
  {
    HostSocket host;
    // Copied while the socket is still open; after the scope ends, the address names a port that
    // nobody holds.
    gone = host.address();
  }
  auto device = *DeviceUdp::create(gone);
  // The first send draws the refusal, the next ones meet it; none fails, and receiving
  // swallows it too.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(device->send(base::Bytes{3, 0, 0, 0, 1}).has_value());
  std::array<std::uint8_t, 16> buffer{};
  // Nobody can answer, so the expected result is the ordinary time-out, not an error left over
  // from the sends.
  auto got = device->recv(buffer, 20ms);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->has_value());
}

TEST(WirePeerUdp, RebindMovesToANewPort) {
  HostSocket host;
  auto device = *DeviceUdp::create(host.address());
  const std::uint16_t before = *device->local_port();
  ASSERT_TRUE(device->rebind().has_value());
  const std::uint16_t after = *device->local_port();
  EXPECT_NE(before, after);
  ASSERT_TRUE(device->send(base::Bytes{3, 0, 0, 0, 1}).has_value());
  // The datagram's arrival shows the rebound socket still targets the host, and its source port
  // shows it really left from the new one.
  EXPECT_EQ(host.receive().second, after);
}

TEST(WirePeerConnect, RefusedIsIo) {
  sockaddr_storage gone{};
  {
    // Bound only to obtain a port number and never put into listening state, so a connection to it
    // is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto any_port = *socket_address("127.0.0.1", 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any_port), sizeof(sockaddr_in)), 0);
    socklen_t len = sizeof gone;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&gone), &len);
    ::close(fd);
  }
  auto connected = connect_tcp(gone, 1s);
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().kind, TransportError::Kind::Io);
  // The original errno is kept beside the general kind, so a caller can tell a refusal from other
  // I/O failures.
  EXPECT_EQ(connected.error().os_error, ECONNREFUSED);
}

}  // namespace
}  // namespace lumaro::test_device
