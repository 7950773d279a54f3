/*
 * Runs a ControlChannel over a real loopback TCP connection, with the test playing the peer on a
 * raw socket. The fixture gives the accepted end to the channel and keeps the client end, so each
 * test can write exact bytes, split them, close or reset the connection, and read what the channel
 * wrote. The tests pin down framing, what stays buffered between receives, how time-outs treat the
 * socket, and which failures leave the channel usable. The last test needs no connection and
 * checks who owns the handle when creation fails.
 */
#include "lumaro/transport/control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lumaro/test_support/loopback.h"


namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using protocol::ControlMessage;
using protocol::Goodbye;
using protocol::GoodbyeReason;
using protocol::ProtocolError;

// An encoding failure is recorded and gives empty bytes, so the calling test goes on instead of
// reading an absent value.
base::Bytes framed(const ControlMessage& m) {
  auto bytes = protocol::encode_framed(m);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(base::Bytes{});
}

// Two different reasons, so that a test can tell which message arrived first.
const ControlMessage kGoodbye = Goodbye{GoodbyeReason::HostFailed};
const ControlMessage kOther = Goodbye{GoodbyeReason::DeviceTimedOut};

// Waits until `fd` has bytes (or the end) to read, so that a test knows they reached the host.
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A failed ASSERT leaves only this helper, not the test that called it. The limit is 2 s.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
}

class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = test_support::make_tcp_pair();
    peer_ = pair.client;
    // Only the number is kept. The channel owns the handle, so the fixture must not close it.
    accepted_ = pair.accepted;
    auto channel = ControlChannel::create(pair.accepted);
    ASSERT_TRUE(channel.has_value()) << channel.error().text();
    channel_ = std::move(*channel);
  }
  // Can run more than once per test: the handle is set to -1 after closing, and tests that close
  // peer_ themselves do the same, so no handle number is closed twice.
  void TearDown() override {
    channel_.reset();
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

  void peer_write(const base::Bytes& bytes) { test_support::write_all_fd(peer_, bytes.data(), bytes.size()); }

  // The bytes the host wrote, read until `size` arrived or 1 s passed.
  base::Bytes peer_read(std::size_t size) {
    base::Bytes out(size);
    std::size_t got = 0;
    while (got < size) {
      pollfd p{peer_, POLLIN, 0};
      // The 1 s limit holds for each wait, so it starts again after each piece. On time-out, end
      // of stream or error the caller gets the shorter result, which then fails its comparison.
      if (::poll(&p, 1, 1000) != 1) break;
      ssize_t n = ::recv(peer_, out.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  int peer_ = -1;
  int accepted_ = -1;  // owned by the channel; only for waiting on it
  std::unique_ptr<ControlChannel> channel_;
};

TEST_F(ControlChannelTest, SendWritesTheFramedMessage) {
  ASSERT_TRUE(channel_->send(kGoodbye).has_value());
  // Four length bytes, most significant first, hold 2; the two body bytes follow, the first being
  // the message type.
  EXPECT_EQ(peer_read(6), (base::Bytes{0, 0, 0, 2, 4, 2}));
}

TEST_F(ControlChannelTest, SendOfAMessageThatDoesNotEncodeWritesNothing) {
  auto sent = channel_->send(protocol::Handshake{});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, TransportError::Kind::Protocol);
  EXPECT_FALSE(channel_->is_closed());
  // Exactly one whole frame now arrives, which shows that the refused message left no partial
  // bytes ahead of it.
  ASSERT_TRUE(channel_->send(kGoodbye).has_value());
  EXPECT_EQ(peer_read(6), framed(kGoodbye));
}

TEST_F(ControlChannelTest, ZeroTimeOutLooksOnlyAtTheBuffer) {
  peer_write(framed(kGoodbye));
  // Without this wait, an empty answer could just mean that the bytes had not arrived yet.
  wait_readable(accepted_);
  auto nothing = channel_->recv(0ns);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  auto got = channel_->recv(1s);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, kGoodbye);
}

TEST_F(ControlChannelTest, TimeOutBelowOneMillisecondStillReadsTheSocketOnce) {
  // 100 us is less than the 1 ms step of poll, so a time-out rounded down to 0 ms must not be
  // mistaken for the zero that skips the socket.
  auto nothing = channel_->recv(100us);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  peer_write(framed(kGoodbye));
  wait_readable(accepted_);
  auto got = channel_->recv(100us);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, kGoodbye);
}

TEST_F(ControlChannelTest, TwoMessagesInOneSegmentComeOutOfTheBuffer) {
  base::Bytes both = framed(kGoodbye);
  base::Bytes second = framed(kOther);
  both.insert(both.end(), second.begin(), second.end());
  // One write, so that the first receive can take both frames from the socket and leave the second
  // in the buffer.
  peer_write(both);

  auto first = channel_->recv(1s);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, kGoodbye);
  // The second is already buffered: a closed channel still delivers it, then answers Closed.
  ASSERT_TRUE(channel_->shutdown().has_value());
  auto next = channel_->recv(1s);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, kOther);
  auto closed = channel_->recv(1s);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), TransportError::closed());
}

TEST_F(ControlChannelTest, MessageSplitAcrossSegmentsIsReturnedWhenComplete) {
  // The frame has over 100 bytes, sent one at a time with 200 us between them, so it takes at
  // least 20 ms and many reads to complete.
  base::Bytes bytes = framed(protocol::Handshake{base::Bytes(100, 0x5a)});
  std::thread writer([&] {
    for (std::uint8_t b : bytes) {
      test_support::write_all_fd(peer_, &b, 1);
      std::this_thread::sleep_for(200us);
    }
  });
  auto got = channel_->recv(5s);
  // Joined before any ASSERT can return, since destroying a joinable std::thread ends the program.
  writer.join();
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "nothing" : got.error().text());
  EXPECT_EQ(**got, ControlMessage(protocol::Handshake{base::Bytes(100, 0x5a)}));
}

TEST_F(ControlChannelTest, PeerCloseGivesClosedOnceTheBufferIsEmpty) {
  peer_write(framed(kGoodbye));
  ::close(peer_);
  peer_ = -1;
  auto got = channel_->recv(1s);
  ASSERT_TRUE(got.has_value() && got->has_value());
  auto closed = channel_->recv(1s);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), TransportError::closed());
}

TEST_F(ControlChannelTest, SendAfterShutdownAnswersClosedWithoutWriting) {
  ASSERT_TRUE(channel_->shutdown().has_value());
  auto sent = channel_->send(kGoodbye);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), TransportError::closed());
  EXPECT_TRUE(peer_read(1).empty());  // end of stream, no byte
}

TEST_F(ControlChannelTest, ShutdownEndsAWaitingReceive) {
  std::thread stopper([&] {
    // Gives the receive time to start waiting. The 30 s time-out is far longer, so an early Closed
    // must come from the shutdown.
    std::this_thread::sleep_for(20ms);
    (void)channel_->shutdown();
  });
  auto got = channel_->recv(30s);
  stopper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), TransportError::closed());
}

TEST_F(ControlChannelTest, BadFrameLengthIsAProtocolError) {
  // Only the four length bytes are sent, so the error must come from the length alone, without
  // waiting for a body. 0x1001 is 4097, one above the limit of 4096.
  struct Case {
    base::Bytes prefix;
    ProtocolError error;
  } cases[] = {
      {{0, 0, 0, 0}, ProtocolError::invalid_field("frame length")},
      {{0, 0, 0x10, 0x01}, ProtocolError::too_long(4097, 4096)},
  };
  for (const auto& c : cases) {
    TearDown();  // a fresh connection per case
    SetUp();
    peer_write(c.prefix);
    auto got = channel_->recv(1s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), TransportError::from_protocol(c.error));
  }
}

TEST_F(ControlChannelTest, MessageThatDoesNotDecodeIsConsumed) {
  // The length is valid and covers one byte, so the channel knows where the bad message ends, and
  // the next frame starts at the sixth byte.
  base::Bytes bytes = {0, 0, 0, 1, 0x40};  // unknown type
  base::Bytes next = framed(kGoodbye);
  bytes.insert(bytes.end(), next.begin(), next.end());
  peer_write(bytes);
  auto bad = channel_->recv(1s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), TransportError::from_protocol(ProtocolError::unknown_message_type(0x40)));
  auto good = channel_->recv(1s);
  ASSERT_TRUE(good.has_value() && good->has_value());
  EXPECT_EQ(**good, kGoodbye);
}

TEST_F(ControlChannelTest, FailedSendClosesTheChannel) {
  // With linger on and 0 seconds, close sends a reset instead of an orderly end. After an orderly
  // end the first sends could still succeed.
  linger hard{1, 0};  // close with a reset
  ASSERT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  ::close(peer_);
  peer_ = -1;
  std::expected<void, TransportError> sent;
  // The reset may take a moment to be noticed, so sending is tried up to 100 times, 5 ms apart. A
  // default expected<void> holds success, which lets the loop start.
  for (int i = 0; i < 100 && sent.has_value(); ++i) {
    sent = channel_->send(kGoodbye);
    if (sent) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), TransportError::closed());
  EXPECT_TRUE(channel_->is_closed());
  EXPECT_EQ(channel_->send(kGoodbye).error(), TransportError::closed());
}

TEST_F(ControlChannelTest, RecordsThePeerAddress) {
  // The client's own local address is what the accepted side sees as its peer. sin_port is in
  // network order, hence ntohs.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(peer_, reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(channel_->peer_address().ss_family, AF_INET);
  EXPECT_EQ(channel_->peer_address_text(), fmt::format("127.0.0.1:{}", ntohs(local.sin_port)));
}

TEST(ControlChannelCreate, NotASocketFailsWithIoAndClosesTheHandle) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto channel = ControlChannel::create(fds[0]);
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().kind, TransportError::Kind::Io);
  // create takes ownership even when it fails. This must be checked before anything opens a new
  // handle, which could reuse the same number.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(fds[1]);
}

}  // namespace
}  // namespace lumaro::transport
