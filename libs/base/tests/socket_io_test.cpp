#include "lumaro/base/socket_io.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <thread>

#include "lumaro/base/unique_fd.h"

namespace lumaro::base {
namespace {

struct SocketPair {
  UniqueFd a;
  UniqueFd b;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// More than a socket buffer holds, so that both sides move it in several pieces.
TEST(SocketIo, MovesEveryByteAcrossPartialTransfers) {
  SocketPair pair;
  Bytes sent(4 << 20);
  std::iota(sent.begin(), sent.end(), std::uint8_t{0});
  Bytes received(sent.size());
  bool read_ok = false;
  std::thread reader([&] { read_ok = recv_exact(pair.b.get(), received); });
  EXPECT_TRUE(send_all(pair.a.get(), sent));
  reader.join();
  EXPECT_TRUE(read_ok);
  EXPECT_EQ(received, sent);
}

TEST(SocketIo, AnEndedPeerIsAFailureNotASignal) {
  SocketPair pair;
  ASSERT_TRUE(send_all(pair.a.get(), as_bytes("abc")));
  pair.a.reset();
  std::uint8_t four[4];
  EXPECT_FALSE(recv_exact(pair.b.get(), four));  // three bytes, then the end of the stream

  SocketPair other;
  other.b.reset();
  EXPECT_FALSE(send_all(other.a.get(), as_bytes("lost")));  // EPIPE, and the test goes on
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(send_all(other.a.get(), {}));  // nothing to write is no failure
}

}  // namespace
}  // namespace lumaro::base
