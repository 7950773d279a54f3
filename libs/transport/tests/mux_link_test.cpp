/*
 * Checks a link that carries control messages and datagrams over one byte stream, from the record
 * parser up to real sockets. On the wire a preamble comes first, then records made of a channel
 * byte, a four-byte length and a payload; channel 0 is control and channel 1 is datagrams.
 * Incoming records land in two separate bounded queues, which can still be read after the link
 * closes and then answer with the reason for the close. Reading goes on in the background, so the
 * tests wait for a counter or the closed state before they check what has arrived.
 */
#include "lumaro/transport/mux_link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_mux_stream.h"
#include "lumaro/test_support/bytes.h"
#include "lumaro/test_support/loopback.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using protocol::ControlMessage;
using protocol::Goodbye;
using protocol::GoodbyeReason;
using protocol::ProtocolError;
using test::FakeMuxStream;
using test_support::concat;
using test_support::make_tcp_pair;
using test_support::write_all_fd;

// Encodes to the two bytes 4, 2, so its whole record is 0, 0, 0, 0, 2, 4, 2.
const ControlMessage kGoodbye = Goodbye{GoodbyeReason::HostFailed};

base::Bytes preamble() { return base::Bytes(MUX_PREAMBLE.begin(), MUX_PREAMBLE.end()); }

// The length is big-endian: channel 1 with the payload abc gives 1, 0, 0, 0, 3, a, b, c. No limit
// is checked here; that is left to the code under test.
base::Bytes record(std::uint8_t channel, base::ByteView payload) {
  base::Bytes out;
  base::ByteWriter(out).u8(channel).u32(static_cast<std::uint32_t>(payload.size())).bytes(payload);
  return out;
}

base::Bytes control_record(const ControlMessage& m) {
  base::Bytes payload;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(protocol::encode_message(m, payload).has_value());
  return record(0, payload);
}

// Polls `done` every millisecond for at most 5 s.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One more look after the last sleep, so a condition that came true during it still counts. The
  // callable may run thousands of times and should only observe.
  return done();
}

// The result has two layers: the outer one fails when the link reports an error, the inner one is
// empty when the wait ran out. In both cases the test is marked failed and a default message is
// returned, so that the caller can go on.
ControlMessage expect_control(MuxLink& link) {
  auto got = link.recv_control(5s);
  EXPECT_TRUE(got.has_value() && got->has_value()) << (got ? "nothing" : got.error().text());
  if (!got || !*got) return ControlMessage{};
  return **got;
}

base::Bytes expect_datagram(MuxLink& link) {
  // Larger than the 1200-byte maximum payload, so a datagram is never cut here. An empty return
  // cannot be mistaken for a real datagram, since records of length 0 are refused.
  std::array<std::uint8_t, 2048> buffer{};
  auto got = link.recv_datagram(buffer, 5s);
  EXPECT_TRUE(got.has_value() && got->has_value()) << (got ? "nothing" : got.error().text());
  if (!got || !*got) return {};
  return base::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**got));
}

// A started link together with the scripted stream under it. The test keeps its own handle to the
// stream, so it can feed input, set failures and read what was written while the link runs and
// after it has closed.
struct FakeLink {
  std::shared_ptr<FakeMuxStream> stream = FakeMuxStream::make();
  MuxLink link;

  static FakeLink start(std::size_t datagram_limit = MUX_DATAGRAM_QUEUE_LIMIT,
                        std::size_t control_limit = MUX_CONTROL_QUEUE_LIMIT) {
    auto stream = FakeMuxStream::make();
    auto link = MuxLink::start(FakeMuxStream::as_stream(stream), datagram_limit, control_limit);
    // Throwing ends the test as a failure; a function that returns a value cannot use ASSERT.
    if (!link) throw std::runtime_error(link.error().text());
    return FakeLink{stream, std::move(*link)};
  }
};

// parse_mux_record

TEST(ParseMuxRecord, RefusesOrWaitsAsSoonAsTheBytesDecide) {
  using Outcome = std::optional<ProtocolError>;  // nullopt: wait for more
  base::Bytes p = preamble();
  // Each input stops at the first byte that settles the matter. 0x04b1 is 1201 and 0x1001 is 4097,
  // one above the limit of their channel, and both are refused from the header alone, before a
  // payload byte is there. An unknown channel is refused without even waiting for its length.
  struct Case {
    const char* name;
    base::Bytes input;
    Outcome error;
  } cases[] = {
      {"nothing yet", {}, std::nullopt},
      {"first byte Q", {'Q'}, ProtocolError::bad_magic()},
      {"three magic bytes", {'L', 'M', 'U'}, std::nullopt},
      {"LMUY at the fourth byte", {'L', 'M', 'U', 'Y'}, ProtocolError::bad_magic()},
      {"magic without version", {'L', 'M', 'U', 'X', 0}, std::nullopt},
      {"version 5", {'L', 'M', 'U', 'X', 0, 5}, ProtocolError::unsupported_version(5)},
      {"preamble only", p, std::nullopt},
      {"channel 2 before its length", concat({p, {2}}), ProtocolError::invalid_field("stream channel")},
      {"half a header", concat({p, {1, 0, 0, 0}}), std::nullopt},
      {"length 0", concat({p, {0, 0, 0, 0, 0}}), ProtocolError::invalid_field("stream record length")},
      {"datagram of 1201", concat({p, {1, 0, 0, 0x04, 0xb1}}), ProtocolError::too_long(1201, 1200)},
      {"control of 4097", concat({p, {0, 0, 0, 0x10, 0x01}}), ProtocolError::too_long(4097, 4096)},
      {"payload not complete", concat({p, {1, 0, 0, 0, 3, 'a', 'b'}}), std::nullopt},
      {"control that does not decode", concat({p, {0, 0, 0, 0, 1, 0x40}}),
       ProtocolError::unknown_message_type(0x40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer for each case: nothing consumed yet and the preamble still to come.
    MuxParseBuffer buffer{c.input, 0, false};
    auto got = parse_mux_record(buffer);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      // Waiting for more is a success that holds no record, which keeps it apart from a refusal.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_FALSE(got->has_value());
    }
  }
}

TEST(ParseMuxRecord, TakesRecordsOneAfterTheOther) {
  base::Bytes payload(1200, 0x11);
  // One buffer serves all the calls. Each call moves position past what it took, and preamble_seen
  // makes the later calls start at a channel byte instead of looking for a second preamble. The
  // datagram has 1200 bytes, the most that is allowed.
  MuxParseBuffer buffer{concat({preamble(), control_record(kGoodbye), record(1, payload)}), 0, false};
  auto first = parse_mux_record(buffer);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(std::get<ControlMessage>(**first), kGoodbye);
  EXPECT_TRUE(buffer.preamble_seen);
  auto second = parse_mux_record(buffer);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(std::get<base::Bytes>(**second), payload);
  EXPECT_EQ(buffer.position, buffer.bytes.size());
  auto none = parse_mux_record(buffer);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// The link over a scripted stream

TEST(MuxLink, WritesThePreambleFirst) {
  auto f = FakeLink::start();
  // Checked without waiting: the preamble has been written by the time start returns.
  EXPECT_EQ(f.stream->written(), preamble());
}

TEST(MuxLink, RecordSplitAtAnyByteIsParsedOnceComplete) {
  const base::Bytes datagram = {'a', 'b', 'c'};
  const base::Bytes wire = concat({preamble(), control_record(kGoodbye), record(1, datagram)});
  // Runs from 1 to size - 1, so both pieces have at least one byte. The cut falls in turn inside
  // the preamble, a header and a payload, and between records.
  for (std::size_t split = 1; split < wire.size(); ++split) {
    SCOPED_TRACE(split);
    auto f = FakeLink::start();
    f.stream->feed(base::Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(split)));
    f.stream->feed(base::Bytes(wire.begin() + static_cast<std::ptrdiff_t>(split), wire.end()));
    EXPECT_EQ(expect_control(f.link), kGoodbye);
    EXPECT_EQ(expect_datagram(f.link), datagram);
    EXPECT_FALSE(f.link.is_closed());
  }
  // And one byte per read.
  auto f = FakeLink::start();
  // Every record is now spread over many reads, so the parser has to wait and resume several times
  // for each.
  for (std::uint8_t b : wire) f.stream->feed({b});
  EXPECT_EQ(expect_control(f.link), kGoodbye);
  EXPECT_EQ(expect_datagram(f.link), datagram);
}

TEST(MuxLink, ParseErrorClosesTheLinkWithThatReason) {
  base::Bytes p = preamble();
  struct Case {
    const char* name;
    base::Bytes input;
    ProtocolError error;
  } cases[] = {
      {"LMUY", {'L', 'M', 'U', 'Y'}, ProtocolError::bad_magic()},
      {"Q", {'Q'}, ProtocolError::bad_magic()},
      {"version 5", {'L', 'M', 'U', 'X', 0, 5}, ProtocolError::unsupported_version(5)},
      {"channel 2", concat({p, {2}}), ProtocolError::invalid_field("stream channel")},
      {"length 0", concat({p, {1, 0, 0, 0, 0}}), ProtocolError::invalid_field("stream record length")},
      {"datagram of 1201", concat({p, {1, 0, 0, 0x04, 0xb1}}), ProtocolError::too_long(1201, 1200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = FakeLink::start();
    f.stream->feed(c.input);
    // This call waits for the reader to meet the bad input. After it returns the link is closed,
    // so the datagram receive below needs no wait and must give the same reason.
    auto control = f.link.recv_control(5s);
    ASSERT_FALSE(control.has_value());
    EXPECT_EQ(control.error(), TransportError::from_protocol(c.error));
    std::array<std::uint8_t, 16> buffer{};
    auto datagram = f.link.recv_datagram(buffer, 0s);
    ASSERT_FALSE(datagram.has_value());
    EXPECT_EQ(datagram.error(), TransportError::from_protocol(c.error));
    EXPECT_TRUE(f.link.is_closed());
    EXPECT_TRUE(f.stream->was_shut_down());
    // The first reason stays.
    f.link.close();
    EXPECT_EQ(f.link.recv_control(0s).error(), TransportError::from_protocol(c.error));
  }
}

// Lengths from 1 to 1200 are accepted. A bad length in a send is the caller's mistake and leaves
// the link open, unlike a bad record from the peer, which closes it.
TEST(MuxLink, SendChecksTheRecordLengthAndWritesNothingOnFailure) {
  struct Case {
    std::size_t size;
    std::optional<ProtocolError> error;
  } cases[] = {
      {0, ProtocolError::invalid_field("stream record length")},
      {1201, ProtocolError::too_long(1201, 1200)},
      {1, std::nullopt},
      {1200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto f = FakeLink::start();
    base::Bytes datagram(c.size, 0x22);
    auto sent = f.link.send_datagram(datagram);
    if (c.error) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error(), TransportError::from_protocol(*c.error));
      // Only the preamble is there, so not even a header went out for the refused datagram.
      EXPECT_EQ(f.stream->written(), preamble());
    } else {
      ASSERT_TRUE(sent.has_value()) << sent.error().text();
      EXPECT_EQ(f.stream->written(), concat({preamble(), record(1, datagram)}));
    }
    EXPECT_FALSE(f.link.is_closed());
  }
}

TEST(MuxLink, SendControlWritesOneChannelZeroRecord) {
  auto f = FakeLink::start();
  ASSERT_TRUE(f.link.send_control(kGoodbye).has_value());
  // With the message type byte in front, 4095 bytes make a payload of 4096, exactly the control
  // limit.
  ControlMessage largest = protocol::Sealed{base::Bytes(4095, 0x33)};
  ASSERT_TRUE(f.link.send_control(largest).has_value());
  EXPECT_EQ(f.stream->written(), concat({preamble(), {0, 0, 0, 0, 2, 4, 2}, control_record(largest)}));

  // A default handshake cannot be encoded. The failure belongs to this one message, so the link
  // stays usable.
  auto bad = f.link.send_control(protocol::Handshake{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, TransportError::Kind::Protocol);
  EXPECT_FALSE(f.link.is_closed());
}

TEST(MuxLink, UnreadControlMessagesBeyondTheLimitCloseTheLink) {
  base::Bytes one = control_record(kGoodbye);
  base::Bytes datagram = record(1, base::Bytes{1});
  {
    // 196 unread messages are fine.
    auto f = FakeLink::start();
    base::Bytes wire = preamble();
    for (int i = 0; i < 196; ++i) wire.insert(wire.end(), one.begin(), one.end());
    // The datagram is a marker. Records are handled in order, so once it is counted all 196
    // control messages before it have been queued, and finding the link open means something.
    wire.insert(wire.end(), datagram.begin(), datagram.end());
    f.stream->feed(wire);
    ASSERT_TRUE(eventually([&] { return f.link.datagrams_received() == 1; }));
    EXPECT_FALSE(f.link.is_closed());
  }
  auto f = FakeLink::start();
  base::Bytes wire = preamble();
  // One message more than the queue takes. The overflow closes the link, yet the 196 already
  // queued are still handed out before the reason appears.
  for (int i = 0; i < 197; ++i) wire.insert(wire.end(), one.begin(), one.end());
  f.stream->feed(wire);
  ASSERT_TRUE(eventually([&] { return f.link.is_closed(); }));
  for (int i = 0; i < 196; ++i) ASSERT_EQ(expect_control(f.link), kGoodbye) << i;
  auto overflow = f.link.recv_control(1s);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind, TransportError::Kind::Io);
  EXPECT_EQ(overflow.error().text(),
            "socket error: the peer sent more than 196 control messages that were not read");
}

TEST(MuxLink, DatagramsBeyondTheLimitAreDroppedAndTheLinkStaysOpen) {
  auto f = FakeLink::start();
  base::Bytes wire = preamble();
  // Each payload is its own number in two bytes, so the reads below show which datagram was lost
  // and not just how many.
  for (std::uint32_t i = 0; i < 4097; ++i) {
    base::Bytes payload;
    base::ByteWriter(payload).u16(static_cast<std::uint16_t>(i));
    base::Bytes r = record(1, payload);
    wire.insert(wire.end(), r.begin(), r.end());
  }
  f.stream->feed(wire);
  // The received counter includes the dropped datagram, so it reaches 4097 although only 4096 fit
  // in the queue.
  ASSERT_TRUE(eventually([&] { return f.link.datagrams_received() == 4097; }));
  EXPECT_EQ(f.link.datagrams_dropped(), 1u);
  EXPECT_FALSE(f.link.is_closed());
  // 0 to 4095 come out in order: a full queue refuses the newcomer, number 4096, and keeps the
  // older ones.
  for (std::uint32_t i = 0; i < 4096; ++i) {
    base::Bytes want;
    base::ByteWriter(want).u16(static_cast<std::uint16_t>(i));
    ASSERT_EQ(expect_datagram(f.link), want) << i;
  }
  std::array<std::uint8_t, 16> buffer{};
  auto none = f.link.recv_datagram(buffer, 0s);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(MuxLink, DatagramIsCutToTheBuffer) {
  auto f = FakeLink::start();
  f.stream->feed(concat({preamble(), record(1, base::Bytes{1, 2, 3, 4, 5})}));
  std::array<std::uint8_t, 3> small{};
  auto got = f.link.recv_datagram(small, 5s);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The count is what was stored, 3, and not the 5 bytes that were sent.
  EXPECT_EQ(**got, 3u);
  EXPECT_EQ(small, (std::array<std::uint8_t, 3>{1, 2, 3}));
}

TEST(MuxLink, ReceiveTimesOutWithNothing) {
  auto f = FakeLink::start();
  auto control = f.link.recv_control(10ms);
  // A time-out is a success with nothing in it; an error would mean that the link has ended.
  ASSERT_TRUE(control.has_value());
  EXPECT_FALSE(control->has_value());
  std::array<std::uint8_t, 16> buffer{};
  auto datagram = f.link.recv_datagram(buffer, 10ms);
  ASSERT_TRUE(datagram.has_value());
  EXPECT_FALSE(datagram->has_value());
}

TEST(MuxLink, StreamFailuresCloseTheLink) {
  struct Case {
    const char* name;
    // Tells whether the failure is met by a send or by the background reader; both must end in the
    // same state.
    bool on_write;
    int code;  // 0: end of stream
    TransportError::Kind kind;
  } cases[] = {
      {"read end", false, 0, TransportError::Kind::Closed},
      {"read reset", false, ECONNRESET, TransportError::Kind::Closed},
      {"read i/o", false, EIO, TransportError::Kind::Io},
      {"write broken pipe", true, EPIPE, TransportError::Kind::Closed},
      {"write i/o", true, EIO, TransportError::Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = FakeLink::start();
    std::optional<TransportError> expected;
    if (c.on_write) {
      // Set after the start, so the preamble has gone out and the next write is the first to fail.
      f.stream->fail_writes(c.code);
      auto sent = f.link.send_control(kGoodbye);
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().kind, c.kind);
      expected = sent.error();
    } else if (c.code == 0) {
      f.stream->feed_end();
    } else {
      f.stream->feed_error(c.code);
    }
    auto got = f.link.recv_control(5s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    // The receive must repeat the very error the send returned, not merely one of the same kind.
    if (expected) {
      EXPECT_EQ(got.error(), *expected);
    }
    if (c.kind == TransportError::Kind::Io) {
      EXPECT_EQ(got.error(), TransportError::io_errno(c.code));
    }
    EXPECT_TRUE(f.link.is_closed());
    EXPECT_TRUE(f.stream->was_shut_down());
    // Sends do not repeat the reason. After EIO, for example, a receive reports that errno while a
    // send answers a plain Closed.
    EXPECT_EQ(f.link.send_control(kGoodbye).error(), TransportError::closed());
  }
}

// A datagram send returns its write's failure, which closes the link: the next receive reports
// it and the next send answers Closed.
TEST(MuxLink, FailedDatagramWriteClosesTheLinkWithTheFailure) {
  auto f = FakeLink::start();
  f.stream->fail_writes(EIO);
  auto sent = f.link.send_datagram(base::Bytes{1});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), TransportError::io_errno(EIO));
  // The failure came from the datagram channel, but the control channel reports it as well, since
  // both share one link.
  auto got = f.link.recv_control(5s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), TransportError::io_errno(EIO));
  EXPECT_TRUE(f.link.is_closed());
  EXPECT_TRUE(f.stream->was_shut_down());
  EXPECT_EQ(f.link.send_datagram(base::Bytes{1}).error(), TransportError::closed());
}

// Records sent while a write is under way wait and then go out together in the next write,
// whole; each send returns with that write's result: success, or the write's failure for all.
TEST(MuxLink, RecordsSentDuringAWriteGoOutTogetherInTheNextWrite) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed write" : "write");
    auto f = FakeLink::start();
    f.stream->hold_writes();
    auto first = std::async(std::launch::async, [&] { return f.link.send_control(kGoodbye); });
    // Waits until the first record is inside the stream's write; otherwise the later sends could
    // join it in the same write.
    ASSERT_TRUE(eventually([&] { return f.stream->writes_held() == 1; }));
    if (fails) f.stream->fail_writes_from(2, EIO);  // the preamble's, the first record's, then this
    auto second = std::async(std::launch::async, [&] { return f.link.send_datagram(base::Bytes{2, 2}); });
    auto third = std::async(std::launch::async, [&] { return f.link.send_datagram(base::Bytes(1200, 3)); });
    // Waiting senders leave no trace in the stream, so there is nothing to poll for. The pause
    // gives both threads time to queue their records before the write is let go.
    std::this_thread::sleep_for(200ms);  // both wait behind the write under way
    EXPECT_EQ(f.stream->writes_held(), 1);
    // Must come before the futures are read, because the first send cannot return while its write
    // is held.
    f.stream->release_writes();
    auto first_sent = first.get();
    EXPECT_TRUE(first_sent.has_value()) << first_sent.error().text();
    auto second_sent = second.get();
    auto third_sent = third.get();
    const auto writes = f.stream->writes();
    // Index 0 is the preamble, 1 the first record and 2 the joint write. A failed write is not
    // listed, so that case ends with two entries.
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[1], control_record(kGoodbye));
    if (fails) {
      ASSERT_FALSE(second_sent.has_value());
      ASSERT_FALSE(third_sent.has_value());
      EXPECT_EQ(second_sent.error(), TransportError::io_errno(EIO));
      EXPECT_EQ(third_sent.error(), TransportError::io_errno(EIO));
      EXPECT_EQ(writes.size(), 2u);
      EXPECT_TRUE(f.link.is_closed());
    } else {
      EXPECT_TRUE(second_sent.has_value()) << second_sent.error().text();
      EXPECT_TRUE(third_sent.has_value()) << third_sent.error().text();
      ASSERT_EQ(writes.size(), 3u);
      const base::Bytes a = record(1, base::Bytes{2, 2});
      const base::Bytes b = record(1, base::Bytes(1200, 3));
      // The two were sent at once: either order, never interleaved.
      EXPECT_TRUE(writes[2] == concat({a, b}) || writes[2] == concat({b, a}));
      EXPECT_FALSE(f.link.is_closed());
    }
  }
}

// A control record the writer took when the link closes is written as a write under way would
// be, and its send succeeds; one handed over after the close is refused.
TEST(MuxLink, AControlRecordUnderWayWhenTheLinkClosesIsStillWritten) {
  auto f = FakeLink::start();
  f.stream->hold_writes();
  auto sent = std::async(std::launch::async, [&] { return f.link.send_control(kGoodbye); });
  ASSERT_TRUE(eventually([&] { return f.stream->writes_held() == 1; }));
  // The end of the stream reaches the reader while the write is still held, so the link closes in
  // the middle of that send.
  f.stream->feed_end();
  ASSERT_TRUE(eventually([&] { return f.link.is_closed(); }));
  f.stream->release_writes();
  auto result = sent.get();
  EXPECT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(f.stream->written(), concat({preamble(), control_record(kGoodbye)}));
  EXPECT_EQ(f.link.send_control(kGoodbye).error(), TransportError::closed());
}

// A link that says it is closed has its reason ready: a receive that does not wait gets it,
// never a time-out (the reader's close raced with such receives).
TEST(MuxLink, OnceClosedAReceiveThatDoesNotWaitGetsTheReason) {
  int timed_out = 0;
  // The race had a narrow window, so one round would prove little; it is repeated 300 times.
  for (int i = 0; i < 300; ++i) {
    auto f = FakeLink::start();
    f.stream->feed_end();
    // Spins without sleeping on purpose: a pause here would give the reason time to arrive and
    // hide the gap being looked for.
    while (!f.link.is_closed()) {
    }
    auto control = f.link.recv_control(0s);
    std::array<std::uint8_t, 8> buffer{};
    auto datagram = f.link.recv_datagram(buffer, 0s);
    // A value here can only be an empty one, since nothing was fed, and that means a time-out.
    if (control.has_value() || datagram.has_value()) ++timed_out;
  }
  EXPECT_EQ(timed_out, 0);
}

TEST(MuxLink, FailedPreambleWriteShutsTheStreamDown) {
  struct Case {
    int code;
    TransportError::Kind kind;
  } cases[] = {{EPIPE, TransportError::Kind::Closed}, {ENOTCONN, TransportError::Kind::Closed},
               {EIO, TransportError::Kind::Io}};
  for (const auto& c : cases) {
    auto stream = FakeMuxStream::make();
    stream->fail_writes(c.code);
    auto link = MuxLink::start(FakeMuxStream::as_stream(stream));
    // The caller gets no link it could close, so start itself has to shut the stream down.
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().kind, c.kind);
    EXPECT_TRUE(stream->was_shut_down());
  }
}

TEST(MuxLink, CloseAnswersClosedAfterTheQueueDrains) {
  auto f = FakeLink::start();
  f.stream->feed(concat({preamble(), control_record(kGoodbye), record(1, base::Bytes{3})}));
  // The datagram comes last on the wire, so once it is counted the control message is queued too.
  // Closing earlier could leave either one unread.
  ASSERT_TRUE(eventually([&] { return f.link.datagrams_received() == 1; }));
  f.link.close();
  EXPECT_TRUE(f.link.is_closed());
  // Sending stops at once, while what was already received can still be taken. Each channel turns
  // to Closed when its own queue is empty.
  EXPECT_EQ(f.link.send_datagram(base::Bytes{1}).error(), TransportError::closed());
  EXPECT_EQ(expect_control(f.link), kGoodbye);
  EXPECT_EQ(f.link.recv_control(1s).error(), TransportError::closed());
  EXPECT_EQ(expect_datagram(f.link), base::Bytes{3});
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_EQ(f.link.recv_datagram(buffer, 1s).error(), TransportError::closed());
}

// The link has three owners: the handle and the two transports. Losing one of them ends it for the
// others.
TEST(MuxLink, DroppingEitherTransportOrTheHandleClosesTheLink) {
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    auto f = FakeLink::start();
    auto control = f.link.control_transport();
    auto datagrams = f.link.datagram_transport();
    if (which == 0) control.reset();
    if (which == 1) datagrams.reset();
    if (which == 2) {
      f.link = MuxLink(std::move(f.link));  // moving is not dropping
      EXPECT_FALSE(f.link.is_closed());
      { MuxLink dropped = std::move(f.link); }
      // f.link has been moved from and can no longer be asked, so the closed state is read through
      // the transports, which outlive the handle.
      ASSERT_TRUE(control && datagrams);
      EXPECT_EQ(control->recv(0s).error(), TransportError::closed());
      std::array<std::uint8_t, 4> buffer{};
      EXPECT_EQ(datagrams->recv(buffer, 0s).error(), TransportError::closed());
      EXPECT_EQ(datagrams->send(base::Bytes{1}).error(), TransportError::closed());
    } else {
      EXPECT_TRUE(f.link.is_closed());
    }
    EXPECT_TRUE(f.stream->was_shut_down());
  }
}

TEST(MuxLink, TransportsCarryBothChannels) {
  auto f = FakeLink::start();
  auto control = f.link.control_transport();
  auto datagrams = f.link.datagram_transport();
  ASSERT_TRUE(control->send(kGoodbye).has_value());
  ASSERT_TRUE(datagrams->send(base::Bytes{9, 8}).has_value());
  datagrams->confirm_peer();
  // Exactly two records follow the preamble, so confirm_peer wrote nothing.
  EXPECT_EQ(f.stream->written(), concat({preamble(), control_record(kGoodbye), record(1, base::Bytes{9, 8})}));

  // The datagram comes first on the wire but control is read first: a record waiting on one
  // channel does not block the other.
  f.stream->feed(concat({preamble(), record(1, base::Bytes{7}), control_record(kGoodbye)}));
  auto got = control->recv(5s);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, kGoodbye);
  std::array<std::uint8_t, 4> buffer{};
  auto d = datagrams->recv(buffer, 5s);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ(**d, 1u);
  EXPECT_EQ(buffer[0], 7);
}

// Two links over real sockets

TEST(MuxLinkSockets, PeerCloseAfterQueuedMessagesDeliversThemThenClosed) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto stream = local_socket_stream(fds[0]);
  ASSERT_TRUE(stream.has_value());
  auto link = MuxLink::start(std::move(*stream));
  ASSERT_TRUE(link.has_value());
  base::Bytes wire = concat({preamble(), control_record(kGoodbye), record(1, base::Bytes{5, 6})});
  write_all_fd(fds[1], wire.data(), wire.size());
  ::close(fds[1]);
  // Waiting for the close before reading shows that the end of the stream does not throw away
  // queued records.
  ASSERT_TRUE(eventually([&] { return link->is_closed(); }));
  EXPECT_EQ(expect_control(*link), kGoodbye);
  EXPECT_EQ(expect_datagram(*link), (base::Bytes{5, 6}));
  EXPECT_EQ(link->recv_control(1s).error(), TransportError::closed());
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_EQ(link->recv_datagram(buffer, 1s).error(), TransportError::closed());
}

TEST(MuxLinkSockets, TwoLinksOverLoopbackTcpTalkBothWays) {
  auto pair = make_tcp_pair();
  // Each link takes over its descriptor, so the test closes neither.
  auto host = MuxLink::start_on_stream(pair.accepted);
  auto device = MuxLink::start_on_stream(pair.client);
  ASSERT_TRUE(host.has_value() && device.has_value());

  ASSERT_TRUE(host->send_control(kGoodbye).has_value());
  ASSERT_TRUE(host->send_datagram(base::Bytes(1200, 0x44)).has_value());
  ASSERT_TRUE(device->send_datagram(base::Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(expect_control(*device), kGoodbye);
  EXPECT_EQ(expect_datagram(*device), base::Bytes(1200, 0x44));
  EXPECT_EQ(expect_datagram(*host), (base::Bytes{1, 2, 3}));

  // Closing one side ends the other's stream.
  host->close();
  // The other side learns of the close through the end of its stream, and that takes a moment,
  // hence the wait.
  auto ended = device->recv_control(5s);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), TransportError::closed());
}

TEST(SocketStream, SetsTheSocketUpAndSplitsIt) {
  auto pair = make_tcp_pair();
  int fd = pair.accepted;
  auto stream = socket_stream(fd);
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  // The handle given in stays open as the closer's.
  int nodelay = 0;
  timeval send_timeout{};
  timeval recv_timeout{};
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  // getsockopt writes the returned size into len, so it is set again before each call.
  len = sizeof send_timeout;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, &len), 0);
  len = sizeof recv_timeout;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &recv_timeout, &len), 0);
  EXPECT_NE(nodelay, 0);
  EXPECT_EQ(send_timeout.tv_sec, 2);
  EXPECT_EQ(send_timeout.tv_usec, 0);
  EXPECT_EQ(recv_timeout.tv_sec, 0);
  EXPECT_GE(recv_timeout.tv_usec, 50000);  // the kernel rounds up to its tick
  EXPECT_LT(recv_timeout.tv_usec, 60000);

  std::array<std::uint8_t, 8> buffer{};
  auto idle = stream->reader->read(buffer);
  ASSERT_FALSE(idle.has_value());
  // With no data the read gives up after its short time-out. That counts as a reason to try again
  // and not as a failure, so an idle connection stays up.
  EXPECT_EQ(classify_errno(idle.error().code), ErrnoClass::Retry);

  ASSERT_TRUE(stream->writer->write_all(base::Bytes{1, 2, 3}).has_value());
  std::array<std::uint8_t, 3> got{};
  // MSG_WAITALL blocks until all three bytes are there, however TCP splits them.
  ASSERT_EQ(::recv(pair.client, got.data(), got.size(), MSG_WAITALL), 3);
  write_all_fd(pair.client, "xy", 2);
  auto two = stream->reader->read(buffer);
  ASSERT_TRUE(two.has_value());
  // A read returns what is available and does not wait to fill the 8-byte buffer.
  EXPECT_EQ(*two, 2u);

  stream->closer->shutdown();
  auto end = stream->reader->read(buffer);
  ASSERT_TRUE(end.has_value());
  // After the shutdown a read gives 0, the end of the stream, where the idle read gave an error.
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ(::recv(pair.client, got.data(), got.size(), 0), 0);  // the peer sees the end too
  ::close(pair.client);
}

// A write far larger than the socket's buffer goes on after short sends; the bytes arrive whole
// and in order.
TEST(SocketStream, WholeWriteGoesOnAfterShortWrites) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // A small send buffer against 370008 bytes forces the write into many pieces.
  int small = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto stream = local_socket_stream(fds[0]);
  ASSERT_TRUE(stream.has_value());
  base::Bytes head(70'001), body(300'007);
  // 7 and 13 are odd, so each pattern runs through all 256 byte values before it repeats, and a
  // lost or shifted piece shows up in the comparison.
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 13 + 1);
  base::Bytes received;
  // Has to run alongside the write: with nobody reading, the buffer would fill and the write could
  // not finish.
  std::thread reader([&] {
    std::array<std::uint8_t, 1000> chunk{};
    const std::size_t total = head.size() + body.size();
    while (received.size() < total) {
      // The cap stops the thread at the last byte of body, so the single 9 from the second write
      // stays in the socket for the check below.
      const ssize_t n = ::recv(fds[1], chunk.data(), std::min(chunk.size(), total - received.size()), 0);
      if (n <= 0) return;
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
  });
  EXPECT_TRUE(stream->writer->write_all(concat({head, body})).has_value());
  EXPECT_TRUE(stream->writer->write_all(base::Bytes{9}).has_value());
  // Only after the join may received be read here, and only then is the main thread the sole
  // reader of fds[1].
  reader.join();
  std::array<std::uint8_t, 1> last{};
  ASSERT_EQ(::recv(fds[1], last.data(), 1, MSG_WAITALL), 1);
  EXPECT_EQ(last[0], 9);
  EXPECT_EQ(received, concat({head, body}));
  ::close(fds[1]);
}

TEST(MuxLinkSockets, StartOnStreamRefusesANonTcpSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto link = MuxLink::start_on_stream(fds[0]);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().kind, TransportError::Kind::Io);
  // Asking for the flags of a closed descriptor gives -1. start_on_stream takes ownership even
  // when it fails, so the caller must not close the descriptor again.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // handed over and closed
  ::close(fds[1]);
}

}  // namespace
}  // namespace lumaro::transport
