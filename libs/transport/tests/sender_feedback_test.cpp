#include "lumaro/transport/sender_feedback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fake_datagram_sink.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/test_support/fake_clock.h"
#include "lumaro/transport/frame_sender.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using Kind = FeedbackEvent::Kind;
using protocol::MediaDatagram;
using test::FakeSink;
using test::frame_bytes;
using test_support::FakeClock;

constexpr std::uint32_t kEpoch = 77;
constexpr std::size_t kFull = MAX_FRAGMENT_PAYLOAD;

protocol::ReceiverReport report(std::uint32_t number, std::uint32_t rtt_us = 0, std::uint16_t timeout_ms = 150) {
  protocol::ReceiverReport r;
  r.epoch = kEpoch;
  r.report_number = number;
  r.interval_us = 100000;
  r.round_trip_us = rtt_us;
  r.frame_timeout_ms = timeout_ms;
  return r;
}

base::Bytes encoded(const MediaDatagram& d) {
  base::Bytes out;
  EXPECT_TRUE(protocol::encode_datagram(d, out));
  return out;
}

class SenderFeedbackTest : public ::testing::Test {
 protected:
  SenderFeedbackTest() { reset(); }

  void reset(SenderConfig config = {}) {
    sink = std::make_shared<FakeSink>();
    sender = std::make_unique<FrameSender>(sink, kEpoch, start, std::move(config), clock.now_fn());
  }

  Kind poll(const MediaDatagram& d) { return poll(encoded(d)); }
  Kind poll(base::Bytes raw) {
    sink->deliver(std::move(raw));
    auto e = sender->poll_feedback(0ns);
    EXPECT_TRUE(e) << (e ? "" : e.error().text());
    return e ? e->kind : Kind::Nothing;
  }

  void send_frame(std::size_t n, bool keyframe) {
    ASSERT_TRUE(sender->send_frame(EncodedFrame{frame_bytes(n), 0, keyframe}, start, stats));
  }

  SenderReport counters() const { return sender->report(clock.now()); }

  FakeClock clock{std::chrono::hours(1)};
  Instant start = clock.now();
  std::shared_ptr<FakeSink> sink;
  std::unique_ptr<FrameSender> sender;
  SendStats stats;
};

TEST(SequenceIsNewer, ComparesModulo2To32) {
  struct Case {
    std::uint32_t s, last;
    bool newer;
  } cases[] = {
      {1, 0, true},           {0, 0, false},          {0, 0xFFFFFFFF, true},   {0x7FFFFFFE, 0, true},
      {0x7FFFFFFF, 0, false}, {0x80000000, 0, false}, {5, 10, false},          {10, 5, true},
      {0x7FFFFFFD, 0xFFFFFFFF, true}, {0x7FFFFFFE, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sequence_is_newer(c.s, c.last), c.newer) << c.s << " after " << c.last;
}

TEST_F(SenderFeedbackTest, NothingWithinTheTimeOutCountsNothing) {
  auto e = sender->poll_feedback(0ns);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, FeedbackEvent::of(Kind::Nothing));
  EXPECT_EQ(static_cast<const SenderCounters&>(counters()), SenderCounters{});
  EXPECT_EQ(sink->confirms(), 0);
  EXPECT_FALSE(sender->last_feedback());
}

TEST_F(SenderFeedbackTest, ARecvFailureIsReturnedUnchanged) {
  sink->fail_recv(TransportError::authentication_failed());
  auto e = sender->poll_feedback(1ms);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), TransportError::authentication_failed());
  EXPECT_EQ(counters().ignored, 0u);
}

TEST_F(SenderFeedbackTest, BadOrForeignDatagramsAreCountedAndDropped) {
  base::Bytes bad_nack{2, 0, 0, 0, kEpoch, 0, 0, 0, 1, 0};  // no ranges
  base::Bytes bad_interval = encoded(report(1));
  std::fill(bad_interval.begin() + 10, bad_interval.begin() + 14, 0);  // interval 0
  base::Bytes wrong_version = encoded(report(1));
  wrong_version[5] = 2;
  base::Bytes foreign = encoded(report(1));
  foreign[4] = kEpoch + 1;
  const base::Bytes payload(kFull, 1);
  struct Case {
    const char* name;
    base::Bytes raw;
  } cases[] = {
      {"empty", {}},
      {"unknown kind", {10, 0, 0, 0, kEpoch}},
      {"truncated", {3, 0, 0}},
      {"nack without ranges", bad_nack},
      {"nack range beyond 4096", {2, 0, 0, 0, kEpoch, 0, 0, 0, 1, 1, 0x0F, 0xFF, 0, 2}},
      {"report interval 0", bad_interval},
      {"report version 2", wrong_version},
      {"1201 bytes", base::Bytes(1201, 3)},
      {"foreign epoch", foreign},
      {"host's fragment", encoded(protocol::Fragment{kEpoch, 1, false, 0, 0, 1, payload})},
      {"host's probe answer", encoded(protocol::ProbeAnswer{kEpoch, 1, 2, 3, 4})},
      {"host's parity", encoded(protocol::Parity{kEpoch, 1, 2, 0, 2, 0, payload})},
      {"host's pointer", encoded(protocol::PointerUpdate{kEpoch, 1, 2, true, 1, 2, 3})},
  };

  std::uint64_t ignored = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(poll(c.raw), Kind::Ignored);
    EXPECT_EQ(counters().ignored, ++ignored);
  }
  EXPECT_EQ(sink->confirms(), 0);
  EXPECT_FALSE(sender->last_feedback());
  EXPECT_EQ(counters().reports_ignored, 0u);
  EXPECT_EQ(counters().rate.reports, 0u);
}

// A plain UDP socket on loopback playing the device.
class DeviceSocket {
 public:
  DeviceSocket() {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_storage a = make_socket_address(*IpAddress::parse("127.0.0.1"), 0);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in)), 0);
  }
  DeviceSocket(const DeviceSocket&) = delete;
  DeviceSocket& operator=(const DeviceSocket&) = delete;

  void send_to(std::uint16_t port, const base::Bytes& data) const {
    const sockaddr_storage a = make_socket_address(*IpAddress::parse("127.0.0.1"), port);
    ASSERT_EQ(::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                       sizeof(sockaddr_in)),
              static_cast<ssize_t>(data.size()));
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

TEST(SenderFeedbackUdp, AnotherSessionsEpochDoesNotMoveTheSendAddress) {
  const IpAddress loopback = *IpAddress::parse("127.0.0.1");
  auto created = UdpEndpoint::create(make_socket_address(loopback, 0), loopback);
  ASSERT_TRUE(created);
  std::shared_ptr<UdpEndpoint> endpoint = std::move(*created);
  const std::uint16_t port = *endpoint->local_port();
  FrameSender sender(endpoint, kEpoch, std::chrono::steady_clock::now(), SenderConfig{});

  DeviceSocket stranger;
  DeviceSocket device;
  protocol::ReceiverReport foreign = report(1);
  foreign.epoch = kEpoch + 1;

  stranger.send_to(port, encoded(foreign));
  auto e = sender.poll_feedback(2s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::Ignored);
  EXPECT_FALSE(endpoint->send_address());
  EXPECT_EQ(sender.report(std::chrono::steady_clock::now()).ignored, 1u);

  device.send_to(port, encoded(protocol::KeyframeRequest{kEpoch}));
  e = sender.poll_feedback(2s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::KeyframeRequested);
  ASSERT_TRUE(endpoint->send_address());
  EXPECT_EQ(socket_address_port(*endpoint->send_address()), device.port());

  stranger.send_to(port, encoded(foreign));
  e = sender.poll_feedback(2s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::Ignored);
  EXPECT_EQ(socket_address_port(*endpoint->send_address()), device.port());
}

TEST_F(SenderFeedbackTest, ReceiverReportsApplyOnlyWhenNewer) {
  sink->deliver(encoded(report(0xFFFFFFFF, 20000, 90)));
  auto e = sender->poll_feedback(0ns);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, FeedbackEvent::report_applied(sender->target_kbps(), sender->frame_rate_divisor()));
  EXPECT_EQ(sender->round_trip_time(), std::chrono::nanoseconds(20ms));
  EXPECT_EQ(sender->frame_timeout(), 90ms);
  EXPECT_EQ(sink->confirms(), 1);

  // The same number again changes nothing.
  EXPECT_EQ(poll(report(0xFFFFFFFF, 40000, 300)), Kind::Ignored);
  EXPECT_EQ(counters().reports_ignored, 1u);
  EXPECT_EQ(counters().ignored, 0u);
  EXPECT_EQ(counters().rate.reports, 1u);
  EXPECT_EQ(sender->round_trip_time(), std::chrono::nanoseconds(20ms));
  EXPECT_EQ(sender->frame_timeout(), 90ms);
  EXPECT_EQ(sink->confirms(), 2);  // it was authentic all the same

  // 0 after 4294967295 is newer; a jump of 2^31 - 1 is not.
  EXPECT_EQ(poll(report(0, 40000, 300)), Kind::ReportApplied);
  EXPECT_EQ(poll(report(0x7FFFFFFF)), Kind::Ignored);
  EXPECT_EQ(counters().reports_ignored, 2u);
  EXPECT_EQ(counters().rate.reports, 2u);
  EXPECT_EQ(sender->frame_timeout(), 300ms);
}

TEST_F(SenderFeedbackTest, ARoundTripTimeOf0MakesItUnknownAgain) {
  ASSERT_EQ(poll(report(1, 30000, 80)), Kind::ReportApplied);
  EXPECT_EQ(sender->round_trip_time(), std::chrono::nanoseconds(30ms));
  ASSERT_EQ(poll(report(2, 0, 80)), Kind::ReportApplied);
  EXPECT_FALSE(sender->round_trip_time());

  // The age limit is now 80 ms + 50 ms for the unknown round trip.
  send_frame(100, false);
  send_frame(100, false);
  clock.advance(130ms);
  EXPECT_EQ(poll(protocol::Nack{kEpoch, 0, {{0, 1}}}), Kind::Resent);
  clock.advance(1ms);
  EXPECT_EQ(poll(protocol::Nack{kEpoch, 1, {{0, 1}}}), Kind::Resent);
  EXPECT_EQ(counters().nacks_too_old, 1u);
  EXPECT_EQ(counters().fragments_resent, 1u);
}

TEST_F(SenderFeedbackTest, AKeyframeRequestBeforeTheLastKeyframeCouldArriveIsStale) {
  // 100 kB at 8000 kbit/s take 100 ms, plus 150 ms margin without a round-trip time.
  send_frame(100000, true);
  clock.advance(10ms);
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch}), Kind::KeyframeRequested);
  EXPECT_EQ(counters().keyframe_requests, 1u);
  EXPECT_EQ(counters().keyframe_requests_stale, 1u);
  EXPECT_FALSE(sender->keyframe_requested());

  clock.advance(239ms);  // 249 ms: still stale
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch}), Kind::KeyframeRequested);
  EXPECT_EQ(counters().keyframe_requests_stale, 2u);

  clock.advance(751ms);  // a second after the keyframe
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch}), Kind::KeyframeRequested);
  EXPECT_TRUE(sender->keyframe_requested());
  const SenderReport r = counters();
  EXPECT_EQ(r.keyframe_requests, 3u);
  EXPECT_EQ(r.keyframe_requests_stale, 2u);
  EXPECT_EQ(r.keyframe_requests_deferred, 0u);
  EXPECT_EQ(sink->confirms(), 3);
}

TEST_F(SenderFeedbackTest, AKnownRoundTripTimeSetsTheStalenessMargin) {
  ASSERT_EQ(poll(report(1, 5'000'000, 150)), Kind::ReportApplied);  // margin capped at 1 s + 100 ms
  const std::uint32_t kbps = sender->target_kbps();
  send_frame(1000, true);
  const auto transfer = std::chrono::nanoseconds(1000ull * 8'000'000 / kbps);
  clock.advance(1100ms + transfer - 1ns);
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch}), Kind::KeyframeRequested);
  EXPECT_EQ(counters().keyframe_requests_stale, 1u);
  clock.advance(1ns);
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch}), Kind::KeyframeRequested);
  EXPECT_EQ(counters().keyframe_requests_stale, 1u);
  EXPECT_TRUE(sender->keyframe_requested());
}

TEST_F(SenderFeedbackTest, ARequestWithinTheKeyframeIntervalIsDeferredUntilItPassed) {
  const Instant keyframe_at = clock.now();
  send_frame(10000, true);  // 10 ms transfer + 150 ms margin
  clock.advance(300ms);
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch}), Kind::KeyframeRequested);
  EXPECT_TRUE(sender->keyframe_requested());
  EXPECT_EQ(counters().keyframe_requests_deferred, 1u);
  EXPECT_EQ(counters().keyframe_requests_stale, 0u);

  EXPECT_FALSE(sender->take_keyframe_request(clock.now()));
  EXPECT_FALSE(sender->take_keyframe_request(keyframe_at + 499ms));
  EXPECT_TRUE(sender->keyframe_requested());
  EXPECT_TRUE(sender->take_keyframe_request(keyframe_at + 500ms));
  EXPECT_FALSE(sender->take_keyframe_request(keyframe_at + 500ms));
  EXPECT_FALSE(sender->keyframe_requested());

  // A served request counts as the last keyframe for the spacing, not for staleness.
  clock.advance(300ms);  // 600 ms after the keyframe, 100 ms after the forced one
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch}), Kind::KeyframeRequested);
  EXPECT_EQ(counters().keyframe_requests_deferred, 2u);
  EXPECT_FALSE(sender->take_keyframe_request(keyframe_at + 999ms));
  EXPECT_TRUE(sender->take_keyframe_request(keyframe_at + 1000ms));

  // Sending a keyframe clears a pending request.
  clock.advance(1s);
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch}), Kind::KeyframeRequested);
  EXPECT_TRUE(sender->keyframe_requested());
  send_frame(100, true);
  EXPECT_FALSE(sender->keyframe_requested());
}

TEST_F(SenderFeedbackTest, ARequestBeforeTheFirstKeyframeWaitsForIt) {
  // Nothing submitted yet: the request is deferred to the first keyframe, which it may force.
  EXPECT_FALSE(sender->take_keyframe_request(clock.now()));
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch}), Kind::KeyframeRequested);
  EXPECT_EQ(counters().keyframe_requests_deferred, 1u);
  EXPECT_EQ(counters().keyframe_requests_stale, 0u);
  EXPECT_TRUE(sender->take_keyframe_request(clock.now()));

  // The first keyframe is inside the encoder: requests wait for it, whatever time passes.
  sender->keyframe_submitted(0);
  clock.advance(2s);
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch}), Kind::KeyframeRequested);
  EXPECT_EQ(counters().keyframe_requests_deferred, 2u);
  EXPECT_FALSE(sender->take_keyframe_request(clock.now()));
  send_frame(100, true);
  EXPECT_FALSE(sender->keyframe_requested());
}

TEST_F(SenderFeedbackTest, AForcedKeyframeThatCameOutAsADeltaFrameLeavesTheRequestToServe) {
  send_frame(100, true);
  clock.advance(1s);
  sender->keyframe_submitted(5'000'000);
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch}), Kind::KeyframeRequested);
  EXPECT_EQ(counters().keyframe_requests_deferred, 1u);
  EXPECT_FALSE(sender->take_keyframe_request(clock.now()));
  // An earlier frame leaves the keyframe inside; the forced frame itself, a delta, ends the wait.
  EncodedFrame earlier{base::Bytes(100, 1), 4'000'000, false};
  ASSERT_TRUE(sender->send_frame(std::move(earlier), start, stats).has_value());
  EXPECT_FALSE(sender->take_keyframe_request(clock.now()));
  EncodedFrame forced{base::Bytes(100, 1), 5'000'000, false};
  ASSERT_TRUE(sender->send_frame(std::move(forced), start, stats).has_value());
  EXPECT_TRUE(sender->take_keyframe_request(clock.now()));
}

TEST_F(SenderFeedbackTest, ProbesAreAnsweredWithTheHostsTimes) {
  clock.advance(2500us);
  EXPECT_EQ(poll(protocol::Probe{kEpoch, 42, 0x0102030405060708}), Kind::ProbeAnswered);
  const auto sent = sink->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<protocol::ProbeAnswer>(test::decoded(sent[0])),
            (protocol::ProbeAnswer{kEpoch, 42, 0x0102030405060708, 2500, 2500}));
  EXPECT_EQ(sink->confirms(), 1);
  EXPECT_EQ(sender->last_feedback(), clock.now());

  sink->fail_after(0, TransportError::closed());
  sink->deliver(encoded(protocol::Probe{kEpoch, 43, 1}));
  clock.advance(1ms);
  auto e = sender->poll_feedback(0ns);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), TransportError::closed());
  EXPECT_EQ(sender->last_feedback(), clock.now() - 1ms);
}

TEST_F(SenderFeedbackTest, DisplayReportsAreKeptWhenNewer) {
  ASSERT_EQ(poll(report(100)), Kind::ReportApplied);  // its own sequence
  EXPECT_EQ(poll(protocol::DisplayReport{kEpoch, 5, 100, 3}), Kind::DisplayReport);
  EXPECT_EQ(sender->latest_display_report(), (DisplayReportState{true, 5, 100, 3}));
  EXPECT_EQ(poll(protocol::DisplayReport{kEpoch, 5, 200, 4}), Kind::Ignored);
  EXPECT_EQ(poll(protocol::DisplayReport{kEpoch, 4, 200, 4}), Kind::Ignored);
  EXPECT_EQ(sender->latest_display_report(), (DisplayReportState{true, 5, 100, 3}));
  EXPECT_EQ(poll(protocol::DisplayReport{kEpoch, 6, 160, 9}), Kind::DisplayReport);
  EXPECT_EQ(sender->latest_display_report(), (DisplayReportState{true, 6, 160, 9}));
  const SenderReport r = counters();
  EXPECT_EQ(r.display_reports, 2u);
  EXPECT_EQ(r.reports_ignored, 2u);
  EXPECT_EQ(r.ignored, 0u);
}

TEST_F(SenderFeedbackTest, OnlyHandledFeedbackRecordsItsInstant) {
  send_frame(3 * kFull, false);
  const MediaDatagram valid[] = {protocol::Nack{kEpoch, 0, {{0, 1}}}, protocol::KeyframeRequest{kEpoch},
                                 protocol::Probe{kEpoch, 1, 1}, report(1), protocol::DisplayReport{kEpoch, 1, 1, 0}};
  for (const auto& d : valid) {
    clock.advance(1ms);
    poll(d);
    EXPECT_EQ(sender->last_feedback(), clock.now()) << int(protocol::datagram_kind(d));
  }
  const Instant last = clock.now();
  clock.advance(1ms);
  EXPECT_EQ(poll(report(1)), Kind::Ignored);                    // not newer
  EXPECT_EQ(poll(protocol::KeyframeRequest{kEpoch + 1}), Kind::Ignored);  // foreign
  EXPECT_EQ(sender->last_feedback(), last);
}

TEST_F(SenderFeedbackTest, NacksForUnknownFramesResendNothing) {
  send_frame(2 * kFull, false);
  sink->take_sent();
  sink->deliver(encoded(protocol::Nack{kEpoch, 500, {{0, 2}}}));
  auto e = sender->poll_feedback(0ns);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, FeedbackEvent::resent(500, 0));
  sink->deliver(encoded(protocol::Nack{kEpoch, 0, {{0, 4096}}}));
  e = sender->poll_feedback(0ns);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, FeedbackEvent::resent(0, 2));
  EXPECT_EQ(counters().nacks, 2u);
  EXPECT_EQ(sink->sent_count(), 2u);

  sink->fail_after(0, TransportError::io(1, "down"));
  clock.advance(20ms);
  sink->deliver(encoded(protocol::Nack{kEpoch, 0, {{0, 1}}}));
  e = sender->poll_feedback(0ns);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), TransportError::io(1, "down"));
}

TEST_F(SenderFeedbackTest, LossReportsTurnParityOnUnlessTheyLookLikeCongestion) {
  auto loss_report = [](std::uint32_t number, std::uint16_t samples, std::int32_t delay) {
    protocol::ReceiverReport r = report(number);
    r.fragments_expected = 100;
    r.fragments_lost = 6;
    r.delay_samples = samples;
    r.lowest_delay_us = r.highest_delay_us = delay;
    return r;
  };
  auto parity_after_next_frame = [&] {
    sink->take_sent();
    send_frame(40 * kFull, false);
    std::size_t parity = 0;
    for (const auto& d : sink->take_sent()) parity += protocol::decode_datagram(d)->index() == 6 ? 1 : 0;
    return parity;
  };

  // 6 % loss: groups of 4.
  ASSERT_EQ(poll(loss_report(1, 0, 0)), Kind::ReportApplied);
  EXPECT_EQ(parity_after_next_frame(), 10u);

  // With a queueing delay of 11 ms the loss is taken as congestion: no parity entry.
  reset();
  ASSERT_EQ(poll(loss_report(1, 3, 1000)), Kind::ReportApplied);
  clock.advance(6s);  // the first report's loss has expired
  ASSERT_EQ(poll(loss_report(2, 3, 12000)), Kind::ReportApplied);
  EXPECT_EQ(parity_after_next_frame(), 0u);
}

}  // namespace
}  // namespace lumaro::transport
