// Feeds the e-mail sign-in listener one browser request over a real loopback connection: the
// input is what the browser sends (every "{state}" in it becomes the listener's state), then it
// closes its side. The listener must hand over a code only from a well-formed request with its
// state, answering 200, and otherwise answer 400 or 404 (or nothing, for a request head that
// never ended) and keep waiting.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "lumaro/account/loopback_listener.h"

namespace {

using namespace lumaro;
using fuzz::require;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0);
  return fd;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

std::string read_all(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;  // the head limit is far below; keeps the write within the socket buffer
  static auto listener = [] {
    auto l = account::LoopbackListener::bind();
    require(l.has_value());
    return std::move(*l);
  }();
  std::string request(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; (at = request.find("{state}", at)) != std::string::npos;) {
    request.replace(at, 7, listener.state());
    at += listener.state().size();
  }

  const int fd = connect_to(listener.port());
  require(::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  const account::CallbackPage page{"Sign-in", "Signed in", "Not this"};
  account::LoopbackLimits limits;
  limits.idle_pause = std::chrono::milliseconds(1);
  // The answer, or the server's close, ends this connection's turn.
  auto got = listener.wait(std::chrono::steady_clock::now() + std::chrono::seconds(10), [fd] { return readable(fd); },
                           page, limits);
  const std::string answer = read_all(fd);
  ::close(fd);
  if (got) {
    require(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    require(!got->empty() && request.find("oobCode=" + *got) != std::string::npos);
    require(request.find("state=" + listener.state()) != std::string::npos);
    return 0;
  }
  require(got.error().kind == account::CallbackWaitError::Kind::cancelled);
  require(answer.empty() || answer.starts_with("HTTP/1.1 400 Bad Request\r\n") ||
          answer.starts_with("HTTP/1.1 404 Not Found\r\n"));
  return 0;
}
