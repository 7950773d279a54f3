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
