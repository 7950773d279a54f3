// A plain UDP socket on a loopback address for the discovery and device-search tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "lumaro/base/bytes.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::transport::test {

inline sockaddr_storage v4_address(const char* ip, std::uint16_t port) {
  sockaddr_storage out{};
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  // A malformed address is recorded as a test failure but does not end the test. EXPECT is
  // required here because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(::inet_pton(AF_INET, ip, &in.sin_addr), 1) << ip;
  return out;
}

inline sockaddr_storage v6_address(const char* ip, std::uint16_t port) {
  sockaddr_storage out{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, ip, &in6.sin6_addr), 1) << ip;
  return out;
}

// Gives the length that matches the family for bind and sendto. Any family other than AF_INET6 is
// treated as IPv4.
inline socklen_t length_of(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

inline std::uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

inline std::string ip_of(const sockaddr_storage& a) {
  // Large enough for either family, and zeroed so that a failed conversion yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  }
  return text;
}

struct Datagram {
  base::Bytes bytes;
  sockaddr_storage from{};
};

class TestSocket {
 public:
  // Binds to `address` (port 0 picks an ephemeral one); `ok()` tells whether that worked.
  explicit TestSocket(const sockaddr_storage& address) {
    fd_.reset(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd_.valid() && ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length_of(address)) != 0) {
      // Dropping the descriptor after a failed bind is what makes ok() return false.
      fd_.reset();
    }
    if (fd_.valid()) {
      // Asks for 1 MiB so that a burst of answers can wait in the queue until a test drains it.
      const int size = 1 << 20;
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  explicit TestSocket(const char* ip = "127.0.0.1", std::uint16_t port = 0) : TestSocket(v4_address(ip, port)) {}
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  bool ok() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Asks the kernel, because after binding to port 0 only it knows the port that was picked.
  sockaddr_storage address() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }
  std::uint16_t port() const { return port_of(address()); }

  void send_to(const sockaddr_storage& to, base::ByteView data) const {
    const ssize_t n =
        ::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), length_of(to));
    // An empty datagram is valid and passes as 0 == 0.
    EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << std::strerror(errno);
  }

  // One datagram within `wait`, or nothing.
  std::optional<Datagram> receive(std::chrono::milliseconds wait) const {
    // Splits the wait into seconds and microseconds: 50 ms becomes 0 s and 50000 us, 2 s becomes 2
    // s and 0 us.
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    // A zero timeout would mean waiting forever, so the shortest wait is 1 us.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return read(0);
  }

  // One datagram already queued, or nothing.
  std::optional<Datagram> poll() const { return read(MSG_DONTWAIT); }

 private:
  std::optional<Datagram> read(int flags) const {
    Datagram d;
    // Longer datagrams are cut to 2048 bytes.
    d.bytes.resize(2048);
    socklen_t len = sizeof d.from;
    const ssize_t n =
        ::recvfrom(fd_.get(), d.bytes.data(), d.bytes.size(), flags, reinterpret_cast<sockaddr*>(&d.from), &len);
    // Timeouts and socket errors both give nothing, while an empty datagram still returns a
    // Datagram with no bytes.
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    return d;
  }

  base::UniqueFd fd_;
};

}  // namespace lumaro::transport::test
