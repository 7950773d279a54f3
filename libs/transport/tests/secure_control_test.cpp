/*
 * Checks a control channel that seals each message under a per-direction key and a counter used as
 * the nonce. A host and a device channel are joined by two in-memory queues, each one's outgoing
 * queue being the other's incoming one. A send encodes, seals and queues a message; a receive
 * takes the oldest frame and opens it with the receiver's own counter. The two counters of a
 * direction must stay in step, so many tests check whether a failure uses up a number. Tests also
 * reach into the queues to inspect, damage or inject frames.
 */
#include "lumaro/transport/secure_control.h"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using protocol::ControlMessage;

// One direction of an in-memory link: encoded messages, as they would be on the wire.
struct Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<base::Bytes> frames;
  bool closed = false;
  // Counts pushes and never goes down on a receive, so it shows whether a send reached the wire.
  int sent = 0;

  void push(base::Bytes frame) {
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
      ++sent;
    }
    // Notifying after the lock is released spares the woken receiver from blocking on it at once.
    cv.notify_all();
  }
};

// Messages pass through the real encoder and decoder, so the wire format's own checks apply here
// too.
class FakeControlLink final : public ControlTransport {
 public:
  FakeControlLink(std::shared_ptr<Queue> out, std::shared_ptr<Queue> in) : out_(std::move(out)), in_(std::move(in)) {}

  std::expected<void, TransportError> send(const ControlMessage& message) override {
    base::Bytes frame;
    // An encoding error returns before the push and leaves the queue as it was.
    if (auto r = protocol::encode_message(message, frame); !r) return std::unexpected(TransportError::from_protocol(r.error()));
    out_->push(std::move(frame));
    return {};
  }
  ControlRecvResult recv(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(in_->mutex);
    // A timeout is a success without a message, not an error.
    if (!in_->cv.wait_for(lock, timeout, [&] { return !in_->frames.empty() || in_->closed; })) return std::nullopt;
    // Reached only when the queue is both closed and empty, so frames queued before closing are
    // still delivered.
    if (in_->frames.empty()) return std::unexpected(TransportError::closed());
    base::Bytes frame = std::move(in_->frames.front());
    // The frame is gone before it is decoded, so a bad one does not block those behind it.
    in_->frames.pop_front();
    auto m = protocol::decode_message(frame);
    if (!m) return std::unexpected(TransportError::from_protocol(m.error()));
    return std::optional<ControlMessage>(std::move(*m));
  }

 private:
  std::shared_ptr<Queue> out_;
  std::shared_ptr<Queue> in_;
};

// Different fills keep the directions apart: a box sealed for one does not open with the other's
// key.
base::SecretBytes key(std::uint8_t fill) { return base::SecretBytes::from(base::Bytes(32, fill)); }
const base::SecretBytes HOST_TO_DEVICE = key(0x11);
const base::SecretBytes DEVICE_TO_HOST = key(0x22);

// A host channel and a device channel joined by two queues the test can reach into.
struct ChannelPair {
  // The queues come before the channels because members are initialised in declaration order and
  // the channels copy these pointers.
  std::shared_ptr<Queue> to_device = std::make_shared<Queue>();
  std::shared_ptr<Queue> to_host = std::make_shared<Queue>();
  // The sending key comes first and the receiving key second, so the device below has the same two
  // keys swapped.
  SecureControl host{std::make_unique<FakeControlLink>(to_device, to_host),
                     ChannelKeys{HOST_TO_DEVICE.clone(), DEVICE_TO_HOST.clone()}};
  SecureControl device{std::make_unique<FakeControlLink>(to_host, to_device),
                       ChannelKeys{DEVICE_TO_HOST.clone(), HOST_TO_DEVICE.clone()}};

  // A frame put straight on the host's incoming wire.
  void inject(const ControlMessage& m) {
    base::Bytes frame;
    ASSERT_TRUE(protocol::encode_message(m, frame));
    to_host->push(std::move(frame));
  }
  // The timeout turns a message that never comes into an empty result instead of a hang.
  ControlRecvResult host_recv() { return host.recv(50ms); }
};

ControlMessage goodbye(protocol::GoodbyeReason r = protocol::GoodbyeReason::Ended) { return protocol::Goodbye{r}; }

// A Sealed box made by hand with the device's key and a chosen counter.
ControlMessage hand_sealed(base::ByteView plain, std::uint64_t counter) {
  // The box holds the ciphertext followed by the 16-byte tag. Sealing here bypasses the device
  // channel, so its send counter does not move and the inner bytes can be anything.
  protocol::Sealed s;
  s.box.assign(plain.begin(), plain.end());
  s.box.resize(plain.size() + crypto::AEAD_TAG_LEN);
  EXPECT_TRUE(crypto::aead_seal_in_place(DEVICE_TO_HOST.view(), crypto::nonce_be(counter), {},
                                         std::span(s.box.data(), plain.size()),
                                         std::span<std::uint8_t, 16>(s.box.data() + plain.size(), 16)));
  return s;
}

base::Bytes encoded(const ControlMessage& m) {
  base::Bytes out;
  EXPECT_TRUE(protocol::encode_message(m, out));
  return out;
}

TEST(NonceCounter, StartsAtZeroAndNeverUsesTheLargestValue) {
  NonceCounter n;
  EXPECT_EQ(*n.next(), crypto::AeadNonce{});
  EXPECT_EQ(n.value(), 1u);
  // The last usable value is max - 1. After it the counter stays at max and refuses, since
  // wrapping to 0 would repeat a nonce under the same key.
  NonceCounter end(std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_TRUE(end.next().has_value());
  EXPECT_FALSE(end.next().has_value());
  EXPECT_FALSE(end.next().has_value());
  EXPECT_EQ(end.value(), std::numeric_limits<std::uint64_t>::max());
}

TEST(SecureControl, RoundTripsBothWaysWithTheFirstNonceAllZero) {
  ChannelPair p;
  protocol::AuthStatus status{protocol::AuthStatusCode::Accepted, false, 42, "Desk"};
  ASSERT_TRUE(p.host.send(status));

  // What went over the wire is a Sealed box under the zero nonce.
  {
    // The braces end this lock before the receive below, which takes the same mutex.
    std::lock_guard lock(p.to_device->mutex);
    const base::Bytes& frame = p.to_device->frames.front();
    ASSERT_EQ(frame[0], 11);  // Sealed
    // Opening works in place, so it is done on a copy; the queued frame must stay intact for the
    // device.
    base::Bytes box(frame.begin() + 1, frame.end());
    const std::size_t n = box.size() - 16;
    ASSERT_TRUE(crypto::aead_open_in_place(HOST_TO_DEVICE.view(), crypto::AeadNonce{}, {}, std::span(box.data(), n),
                                           std::span<const std::uint8_t, 16>(box.data() + n, 16)));
    EXPECT_EQ(base::Bytes(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(n)), encoded(status));
  }
  auto got = p.device.recv(50ms);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, ControlMessage(status));

  // These use counters 0, 1 and 2, and the host must open them in that order.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.device.send(goodbye()));
  for (int i = 0; i < 3; ++i) {
    auto m = p.host_recv();
    ASSERT_TRUE(m && m->has_value()) << i;
    EXPECT_EQ(**m, goodbye());
  }
}

TEST(SecureControl, PlainMessageAfterTheHandshakeFailsAuthentication) {
  ChannelPair p;
  p.inject(protocol::Goodbye{});
  auto r = p.host_recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "a message failed authentication");
}

TEST(SecureControl, FlippedBitFailsAndTheNextGenuineMessageOpens) {
  ChannelPair p;
  ASSERT_TRUE(p.device.send(goodbye(protocol::GoodbyeReason::HostFailed)));
  ASSERT_TRUE(p.device.send(goodbye(protocol::GoodbyeReason::Other)));
  {
    std::lock_guard lock(p.to_host->mutex);
    // Byte 0 is the type and bytes 1 and 2 are the sealed goodbye, so this flips a bit in the
    // first byte of the tag.
    p.to_host->frames.front()[3] ^= 0x20;
  }
  auto bad = p.host_recv();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), TransportError::authentication_failed());
  // This box was sealed with counter 1, so it opens only if the failed one used up counter 0.
  auto good = p.host_recv();
  ASSERT_TRUE(good && good->has_value());
  EXPECT_EQ(**good, goodbye(protocol::GoodbyeReason::Other));
}

// The boxes themselves open correctly; what is inside is refused. Handshake types count as failed
// authentication, while bytes that do not decode keep their own protocol error.
TEST(SecureControl, InnerMessagesThatMayNotTravelSealed) {
  struct Case {
    const char* name;
    base::Bytes inner;
    TransportError error;
  } cases[] = {
      {"inner handshake", encoded(protocol::Handshake{{1, 2, 3}}), TransportError::authentication_failed()},
      {"inner secure hello", encoded(protocol::SecureHello{}), TransportError::authentication_failed()},
      {"unknown type", base::Bytes{0x40, 0}, TransportError::from_protocol(protocol::ProtocolError::unknown_message_type(0x40))},
      {"goodbye with a trailing byte", base::Bytes{4, 1, 0}, TransportError::from_protocol(protocol::ProtocolError::trailing_bytes())},
  };
  for (const auto& c : cases) {
    ChannelPair p;
    p.inject(hand_sealed(c.inner, 0));
    p.inject(hand_sealed(encoded(goodbye()), 1));
    auto r = p.host_recv();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    auto next = p.host_recv();  // the refused box used up counter 0
    ASSERT_TRUE(next && next->has_value()) << c.name;
    EXPECT_EQ(**next, goodbye()) << c.name;
  }
}

TEST(SecureControl, RefusedSendsTouchNeitherCounterNorWire) {
  ChannelPair p;
  // Types that belong to the handshake, and a box that is already sealed, are refused before
  // anything is encrypted.
  const ControlMessage refused[] = {
      protocol::SecureHello{},
      protocol::Handshake{{1}},
      protocol::Sealed{base::Bytes(20, 0)},
  };
  for (const auto& m : refused) {
    auto r = p.device.send(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TransportError::from_protocol(protocol::ProtocolError::invalid_field("sealed message")));
  }
  protocol::Introduce bad_name;
  // The tab makes the name invalid, so this send fails with a protocol error.
  bad_name.device_name = "tab\there";
  auto r = p.device.send(bad_name);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportError::Kind::Protocol);
  EXPECT_EQ(p.to_host->sent, 0);

  ASSERT_TRUE(p.device.send(goodbye()));  // still counter 0: the host opens it
  auto m = p.host_recv();
  ASSERT_TRUE(m && m->has_value());
}

TEST(SecureControl, LargestSealableMessage) {
  ChannelPair p;
  // A chunk filled to its limit must still fit after sealing adds a 16-byte tag and a type byte.
  protocol::PointerShapeChunk chunk{1, 256, 256, 0, 0, 1920, 1080, 0, base::Bytes(protocol::MAX_POINTER_CHUNK, 0xab)};
  ASSERT_TRUE(p.host.send(chunk));
  auto m = p.device.recv(50ms);
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ(**m, ControlMessage(chunk));
}

TEST(SecureControl, ExhaustedDirectionsAreClosed) {
  ChannelPair p;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The send counter comes first and the receive counter second. Both ends of the direction are
  // set to max - 1, or the next box would not open.
  p.device.set_counters_for_testing(max - 1, 0);
  p.host.set_counters_for_testing(0, max - 1);
  ASSERT_TRUE(p.device.send(goodbye()));
  auto last = p.host_recv();
  ASSERT_TRUE(last && last->has_value());

  auto r = p.device.send(goodbye());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TransportError::closed());
  // Read before the injection below, which would raise the count to 2.
  EXPECT_EQ(p.to_host->sent, 1);

  // Sealed with the right key and the counter that would come next, yet refused, because max is
  // never used.
  p.inject(hand_sealed(encoded(goodbye()), max));
  auto in = p.host_recv();
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error(), TransportError::closed());
}

TEST(SecureControl, LinkOutcomesPassThrough) {
  ChannelPair p;
  auto quiet = p.host.recv(1ms);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(quiet->has_value());
  {
    std::lock_guard lock(p.to_host->mutex);
    // No notification is needed: the next receive checks the flag before it waits.
    p.to_host->closed = true;
  }
  auto closed = p.host.recv(1ms);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), TransportError::closed());
}

// Each channel sends on one thread while it receives on another. The two directions carry
// different reasons, so a message on the wrong side would not be counted.
TEST(SecureControl, SendAndReceiveOnDifferentThreads) {
  ChannelPair p;
  constexpr int COUNT = 200;
  std::jthread device_sender([&] {
    for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(p.device.send(goodbye()));
  });
  std::jthread host_sender([&] {
    for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(p.host.send(goodbye(protocol::GoodbyeReason::Other)));
  });
  int host_got = 0;
  int device_got = 0;
  std::jthread device_receiver([&] {
    for (int i = 0; i < COUNT; ++i) {
      auto m = p.device.recv(5s);
      if (m && m->has_value() && **m == goodbye(protocol::GoodbyeReason::Other)) ++device_got;
    }
  });
  for (int i = 0; i < COUNT; ++i) {
    auto m = p.host.recv(5s);
    if (m && m->has_value() && **m == goodbye()) ++host_got;
  }
  // device_got is written by that thread, so it may be read only after the join. The senders are
  // joined by their destructors, before the channels they use are destroyed.
  device_receiver.join();
  EXPECT_EQ(host_got, COUNT);
  EXPECT_EQ(device_got, COUNT);
}

}  // namespace
}  // namespace lumaro::transport
