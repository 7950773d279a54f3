// Loopback plumbing for tests: a socket address on 127.0.0.1, a connected TCP pair and a write
// that sends every byte. Failures throw std::runtime_error.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "lumaro/base/unique_fd.h"
#include "lumaro/transport/discovery.h"

namespace lumaro::test_support {

// 127.0.0.1:`port` (0: an ephemeral port once bound).
inline sockaddr_storage loopback(std::uint16_t port = 0) {
  return transport::ipv4_socket_address(INADDR_LOOPBACK, port);
}

// `accepted` is the listener's side, `client` the connecting side. Both are plain handles that
// the test closes (or hands over).
struct TcpPair {
  int accepted = -1;
  int client = -1;
};

inline TcpPair make_tcp_pair() {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen");
  }
  TcpPair pair;
  pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (pair.client < 0 || ::connect(pair.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect");
  }
  pair.accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  listener.reset();
  if (pair.accepted < 0) throw std::runtime_error("accept");
  return pair;
}

// A TCP connection from the loopback address `source` ("127.0.0.2": every 127/8 address is this
// computer's) to 127.0.0.1:`port`; the handle, or -1.
inline int connect_tcp_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes every byte or throws.
inline void write_all_fd(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("write");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace lumaro::test_support
