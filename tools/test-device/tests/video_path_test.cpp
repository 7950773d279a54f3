// The host's video sender against the test device's receiver across a seeded lossy link, on a
// hand-driven clock: what parity or resends can rebuild must arrive intact, and the sender's
// counters must agree with what crossed the link and what the device saw.
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/test_device/video_receiver.h"
#include "lumaro/transport/frame_sender.h"
#include "lumaro/transport/lossy_link.h"

namespace lumaro::test_device {
namespace {

using namespace std::chrono_literals;
using transport::LossyFate;
using transport::LossyLinkConfig;

// Drives a frame sender and a video receiver over a simulated link in steps of 2 ms, with no real
// waiting. Each slot may send one random frame, then polls the receiver and drains the sender's
// feedback eight times. Meanwhile the link reports the fate of each host-to-device datagram to a
// log. After the run, the frames sent, that log and both sides' counters are checked against each
// other. Tests therefore call run() first and verify() after it, then add the expectations of
// their own kind of loss.
constexpr std::uint32_t kEpoch = 0x5EED;
constexpr auto kFramePeriod = 16ms;
constexpr int kSubsteps = 8;
constexpr auto kSubstep = kFramePeriod / kSubsteps;

// One host-to-device datagram as the link saw it.
struct Crossing {
  std::uint8_t kind = 0;
  std::uint32_t frame = 0;
  std::uint16_t index = 0;  // fragment index, or a parity group's first index
  std::uint16_t length = 0;  // parity group length
  std::uint16_t count = 0;
  // Dropped datagrams are logged too, so the log shows both what was pushed and what arrived.
  LossyFate fate = LossyFate::Delivered;
};

bool arrived(LossyFate f) { return f == LossyFate::Delivered || f == LossyFate::Duplicate; }

struct PathCase {
  std::string name;
  LossyLinkConfig down;            // host to device
  LossyLinkConfig up;              // device to host
  bool through_decorator = false;  // the down direction's losses come from a LossyTransport
  bool host_needs_peer = false;
  // At one frame per 16 ms slot, 600 frames take 9.6 s of simulated time.
  int frames = 600;
};

class VideoPath {
 public:
  explicit VideoPath(PathCase c) : case_(std::move(c)), rng_(case_.down.seed * 7919 + 1) {
    LossyLinkConfig down = case_.down;
    // The link keeps this callback and the sender keeps a clock that also captures this, so a
    // VideoPath must stay where it was constructed.
    down.observe = [this](base::ByteView d, LossyFate fate) { observe(d, fate); };
    // With the decorator in use the pair itself gets a default config, so losses are applied once
    // and each datagram is logged by one observer, not two.
    LossyLinkConfig pair_down = case_.through_decorator ? LossyLinkConfig{} : down;
    auto [host, device] = transport::make_lossy_pair(pair_down, case_.up, case_.host_needs_peer, false);
    host_end_ = std::move(host);
    std::shared_ptr<transport::DatagramTransport> sink = host_end_;
    if (case_.through_decorator) {
      // LossyTransport takes sole ownership of what it wraps, but the host end is held by a shared
      // pointer. This adapter holds a share of it and forwards the calls.
      struct Borrowed final : transport::DatagramTransport {
        explicit Borrowed(std::shared_ptr<transport::DatagramTransport> t) : inner(std::move(t)) {}
        std::expected<void, transport::TransportError> send(base::ByteView d) override { return inner->send(d); }
        transport::RecvResult recv(std::span<std::uint8_t> b, std::chrono::nanoseconds t) override {
          return inner->recv(b, t);
        }
        void confirm_peer() override { inner->confirm_peer(); }
        std::shared_ptr<transport::DatagramTransport> inner;
      };
      sink = std::make_shared<transport::LossyTransport>(std::make_unique<Borrowed>(host_end_), down);
    }
    sender_ = std::make_unique<transport::FrameSender>(sink, kEpoch, start_, transport::SenderConfig{},
                                                       [this] { return now_; });
    VideoReceiverConfig rc;
    rc.epoch = kEpoch;
    rc.nack_delay = 3ms;
    // verify() looks up every frame of the run, so the receiver has to remember them all: 616 for
    // a run of 600.
    rc.kept_frames = static_cast<std::size_t>(case_.frames) + 16;
    receiver_ = std::make_unique<VideoReceiver>(std::shared_ptr<transport::DatagramTransport>(std::move(device)), rc,
                                                start_);
  }

  // Time passes for each slot, whether or not it sends. With a divisor of 2, frames go out on
  // slots 0, 2, 4 and so on, and the loop ends by frames sent, not by slots.
  void run() {
    int slot = 0;
    for (int sent = 0; sent < case_.frames; ++slot) {
      // The frame loop honours the sender's divisor, keyframe requests and missing peers.
      if (slot % static_cast<int>(sender_->frame_rate_divisor()) == 0) {
        send_frame(slot);
        ++sent;
      }
      for (int k = 0; k < kSubsteps; ++k) {
        step();
        now_ += kSubstep;
      }
      // Bounds the loop if the divisor stays high. A steady divisor of 8 still passes: the last of
      // 600 frames goes out on slot 4792, below the limit of 4800.
      ASSERT_LT(slot, case_.frames * 8) << "the frame rate never came back";
    }
    // Sends no new frames for 600 ms, which is 300 more steps, so that outstanding resends can
    // arrive and the receiver can finish or give up each frame. verify() expects none to be
    // pending.
    for (auto t = 0ms; t < 600ms; t += kSubstep) {
      step();
      now_ += kSubstep;
    }
  }

  // Sorts each frame into completed, lost or unseen, and then balances the counters. Frame numbers
  // index sent_ and keyframe_ directly, so this relies on the sender numbering frames from 0 in
  // sending order. Pass true only if the device-to-host link drops nothing.
  void verify(bool lossless_up) {
    const auto& r = receiver_->stats();
    const transport::SenderReport s = sender_->report(now_);
    const auto frames = static_cast<std::uint64_t>(case_.frames);

    std::map<std::uint32_t, const ReceivedFrame*> completed;
    for (const ReceivedFrame& f : receiver_->frames()) {
      EXPECT_TRUE(completed.emplace(f.number, &f).second) << "frame " << f.number << " completed twice";
    }
    std::set<std::uint32_t> lost;
    for (const LostFrame& f : receiver_->lost_frames()) {
      EXPECT_TRUE(lost.insert(f.number).second);
      EXPECT_FALSE(completed.contains(f.number)) << f.number;
    }
    EXPECT_EQ(completed.size(), r.frames_completed);
    EXPECT_EQ(receiver_->pending_frames(), 0u);

    std::uint64_t unseen = 0;
    for (std::uint32_t n = 0; n < frames; ++n) {
      if (auto it = completed.find(n); it != completed.end()) {
        EXPECT_EQ(it->second->bytes, sent_[n]) << "frame " << n << " arrived damaged";
        EXPECT_EQ(it->second->keyframe, keyframe_[n]);
      } else if (lost.contains(n)) {
        // A loss is accepted only if the datagrams that arrived before the receiver gave up were
        // not enough to rebuild the frame.
        EXPECT_FALSE(recoverable(n, cutoff_.at(n))) << "frame " << n << " could have been rebuilt";
      } else {
        // Neither completed nor lost: the receiver can't know of a frame if none of its datagrams
        // arrived, or if it was sent before the host had a peer.
        ++unseen;
        for (const Crossing& c : crossings_) {
          EXPECT_FALSE(c.frame == n && arrived(c.fate)) << "frame " << n << " reached the device unnoticed";
        }
      }
    }
    EXPECT_EQ(r.frames_completed + r.frames_lost + unseen, frames);

    // What went onto the link is what the sender counted; what came off is what the device took.
    std::uint64_t fragments_pushed = 0, parity_pushed = 0, fragments_arrived = 0, parity_arrived = 0;
    // A duplicate is logged as an extra crossing that the sender did not push. One fragment
    // delivered and then duplicated gives two entries, which count as one pushed and two arrived.
    for (const Crossing& c : crossings_) {
      (c.kind == 1 ? fragments_pushed : parity_pushed) += c.fate == LossyFate::Duplicate ? 0 : 1;
      if (arrived(c.fate)) (c.kind == 1 ? fragments_arrived : parity_arrived) += 1;
    }
    EXPECT_EQ(s.frames, frames);
    EXPECT_EQ(fragments_pushed, s.fragments + s.fragments_resent);
    EXPECT_EQ(parity_pushed, s.parity_datagrams);
    EXPECT_EQ(r.fragments, fragments_arrived);
    EXPECT_EQ(r.parity_datagrams, parity_arrived);
    EXPECT_EQ(r.undecodable + r.foreign_epoch + r.unexpected_kind + r.inconsistent + r.recovery_failures, 0u);
    EXPECT_EQ(s.ignored, 0u);
    // The rounds and the budget bound the resends.
    EXPECT_LE(s.fragments_resent, 4 * s.fragments + 4096);

    if (lossless_up) {
      EXPECT_EQ(s.nacks, r.nacks_sent);
      EXPECT_EQ(s.keyframe_requests, r.keyframe_requests_sent);
      EXPECT_EQ(s.display_reports, r.display_reports_sent);
      EXPECT_EQ(s.rate.reports, r.receiver_reports_sent);
      EXPECT_EQ(s.reports_ignored, 0u);
    } else {
      // Lost feedback can only lower what the sender counted, so equality weakens to an upper
      // bound.
      EXPECT_LE(s.nacks, r.nacks_sent);
      EXPECT_LE(s.keyframe_requests, r.keyframe_requests_sent);
      EXPECT_LE(s.rate.reports, r.receiver_reports_sent);
    }
  }

  const VideoReceiver& receiver() const { return *receiver_; }
  transport::FrameSender& sender() { return *sender_; }
  const transport::SendStats& stats() const { return stats_; }
  int frames_sent_before_feedback() const { return before_feedback_; }
  Instant now() const { return now_; }

 private:
  void send_frame(int slot) {
    // The schedule counts slots, not frames, so a regular keyframe falls due every 120 × 16 ms =
    // 1.92 s.
    const bool keyframe =
        stats_.keyframe_pending || sender_->take_keyframe_request(now_) || slot % 120 == 0;
    // Cleared before the send, because sending can set it again through stats_ when there is no
    // peer, and that has to carry over to the next frame.
    stats_.keyframe_pending = false;
    // An encoder that meets the target: 60 frames per second, +-30 %, keyframes three times as large.
    const double per_frame = sender_->target_kbps() * 1000.0 / 8.0 / 60.0 * sender_->frame_rate_divisor();
    // With a target of 6000 kbps and a divisor of 1, per_frame is 6,000,000 / 8 / 60 = 12,500
    // bytes. The spread turns that into 8,750 to 16,250, and a keyframe into 26,250 to 48,750. A
    // divisor of 2 doubles these, since half as many frames share the same rate.
    const double spread = 0.7 + 0.6 * std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    const auto n = static_cast<std::size_t>(
        std::clamp(per_frame * spread * (keyframe ? 3.0 : 1.0), 100.0, static_cast<double>(transport::MAX_FRAME_BYTES)));
    base::Bytes bytes(n);
    // Random content makes a misplaced or damaged fragment show up in the byte comparison. Each
    // draw fills eight bytes; the inner bound cuts the last one short, so 100 bytes end with four
    // from the thirteenth draw.
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t word = rng_();
      for (std::size_t k = 0; k < 8 && i + k < n; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    // Copies the bytes, since the original is moved into the sender below.
    sent_.push_back(bytes);
    keyframe_.push_back(keyframe);
    if (!sender_->last_feedback()) ++before_feedback_;
    const std::uint64_t pts = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_).count());
    auto result = sender_->send_frame(transport::EncodedFrame{std::move(bytes), pts, keyframe}, start_, stats_);
    ASSERT_TRUE(result) << result.error().text();
  }

  void step() {
    // Taken before the poll, because draining feedback afterwards can put resends on the link that
    // come too late for a frame given up in this poll. With 500 crossings logged, the cutoff is
    // 500 and entry 500 onwards doesn't count.
    const std::size_t before = crossings_.size();
    const std::size_t lost_before = receiver_->lost_frames().size();
    auto polled = receiver_->poll(now_);
    ASSERT_TRUE(polled) << polled.error().text();
    for (std::size_t i = lost_before; i < receiver_->lost_frames().size(); ++i) {
      cutoff_[receiver_->lost_frames()[i].number] = before;
    }
    // Drains all waiting feedback; the cap keeps an endless stream of events from hanging the
    // test.
    for (int i = 0; i < 100000; ++i) {
      auto e = sender_->poll_feedback(0ns);
      ASSERT_TRUE(e) << e.error().text();
      if (e->kind == transport::FeedbackEvent::Kind::Nothing) break;
      ASSERT_NE(e->kind, transport::FeedbackEvent::Kind::Ignored);
    }
  }

  void observe(base::ByteView d, LossyFate fate) {
    auto decoded = protocol::decode_datagram(d);
    ASSERT_TRUE(decoded);
    Crossing c;
    c.fate = fate;
    c.kind = protocol::datagram_kind(*decoded);
    if (const auto* f = std::get_if<protocol::Fragment>(&*decoded)) {
      c.frame = f->frame_number;
      c.index = f->fragment_index;
      c.count = f->fragment_count;
    } else if (const auto* p = std::get_if<protocol::Parity>(&*decoded)) {
      c.frame = p->frame_number;
      c.index = p->first;
      c.length = p->group_size;
      c.count = p->fragment_count;
    } else {
      ADD_FAILURE() << "unexpected kind " << int(c.kind);
      return;
    }
    crossings_.push_back(c);
  }

  // Whether what reached the device before it gave the frame up (the first `cutoff` crossings)
  // holds every fragment, directly or through one parity group.
  bool recoverable(std::uint32_t frame, std::size_t cutoff) const {
    std::uint16_t count = 0;
    for (const Crossing& c : crossings_) {
      if (c.frame == frame) count = c.count;
    }
    if (count == 0) return false;
    std::vector<bool> have(count, false);
    // Marks all direct arrivals before looking at parity, so a parity datagram counts even if it
    // crossed ahead of its group's fragments.
    for (std::size_t i = 0; i < cutoff; ++i) {
      const Crossing& c = crossings_[i];
      if (c.frame == frame && c.kind == 1 && arrived(c.fate)) have[c.index] = true;
    }
    for (std::size_t i = 0; i < cutoff; ++i) {
      const Crossing& c = crossings_[i];
      if (c.frame != frame || c.kind != 7 || !arrived(c.fate)) continue;
      // Parity can fill one gap. For a group of five starting at index 10, a missing fragment 12
      // is rebuilt, but with 12 and 13 both missing the group is no help.
      const auto missing = std::count(have.begin() + c.index, have.begin() + c.index + c.length, false);
      if (missing == 1) std::fill(have.begin() + c.index, have.begin() + c.index + c.length, true);
    }
    return std::all_of(have.begin(), have.end(), [](bool b) { return b; });
  }

  // Must stay ahead of rng_, whose initializer reads the seed from it; start_ must likewise
  // precede now_.
  PathCase case_;
  std::mt19937_64 rng_;
  Instant start_ = Instant(std::chrono::hours(2));
  Instant now_ = start_;
  std::shared_ptr<transport::LossyEndpoint> host_end_;
  std::unique_ptr<transport::FrameSender> sender_;
  std::unique_ptr<VideoReceiver> receiver_;
  transport::SendStats stats_;
  std::vector<base::Bytes> sent_;
  std::vector<bool> keyframe_;
  std::vector<Crossing> crossings_;
  std::map<std::uint32_t, std::size_t> cutoff_;
  int before_feedback_ = 0;
};

LossyLinkConfig random_loss(double rate, std::uint64_t seed) {
  LossyLinkConfig c;
  c.loss_rate = rate;
  c.seed = seed;
  return c;
}

TEST(VideoPath, ALosslessLinkNeedsNoRepair) {
  VideoPath path({"lossless", {}, {}});
  path.run();
  path.verify(true);
  const auto& r = path.receiver().stats();
  const auto s = path.sender().report(path.now());
  EXPECT_EQ(r.frames_completed, 600u);
  EXPECT_EQ(r.frames_lost + r.nacks_sent + r.keyframe_requests_sent, 0u);
  EXPECT_EQ(s.fragments_resent + s.nacks + s.parity_datagrams, 0u);
  EXPECT_EQ(r.duplicate_fragments + r.late_datagrams, 0u);
  // At one report per 100 ms, 9.6 s of frames and 0.6 s of draining give about 102 reports, so 90
  // leaves some slack.
  EXPECT_GT(r.receiver_reports_sent, 90u);
  EXPECT_EQ(path.sender().latest_display_report().frames_dropped, 0u);
}

TEST(VideoPath, RandomLossIsRepairedByParityAndResends) {
  // At 35 % the resend budget runs dry and frames are lost: each of them must have missed a
  // fragment that nothing could rebuild.
  struct Level {
    double rate;
    std::uint64_t most_lost;
  } levels[] = {{0.01, 0}, {0.05, 0}, {0.20, 0}, {0.35, 300}};
  for (const Level& level : levels) {
    SCOPED_TRACE(level.rate);
    VideoPath path({"random", random_loss(level.rate, 11), {}});
    path.run();
    path.verify(true);
    const auto& r = path.receiver().stats();
    const auto s = path.sender().report(path.now());
    // Parity has to come into use once there is loss; the lossless test expects none at all.
    EXPECT_GT(s.frames_with_parity, 0u);
    EXPECT_GT(r.frames_recovered_by_parity, 0u);
    EXPECT_GT(r.frames_recovered_by_resend, 0u);
    EXPECT_GT(s.fragments_resent, 0u);
    EXPECT_LE(r.frames_lost, level.most_lost);
  }
}

TEST(VideoPath, BurstsAreRepairedByResends) {
  LossyLinkConfig down;
  down.seed = 5;
  down.burst_rate = 0.01;
  down.burst_min = 2;
  down.burst_max = 8;
  VideoPath path({"bursts", down, {}});
  path.run();
  path.verify(true);
  const auto& r = path.receiver().stats();
  // Parity fills only one gap per group, so a burst that takes two fragments from the same group
  // needs resends.
  EXPECT_GT(r.frames_recovered_by_resend, 0u);
  EXPECT_EQ(r.frames_lost, 0u);
}

TEST(VideoPath, ReorderedAndDuplicatedDatagramsThroughADecorator) {
  LossyLinkConfig down = random_loss(0.02, 3);
  down.reorder_rate = 0.05;
  down.duplicate_rate = 0.03;
  VideoPath path({"reordered", down, {}, true});
  path.run();
  path.verify(true);
  const auto& r = path.receiver().stats();
  EXPECT_GT(r.duplicate_fragments, 0u);
  EXPECT_EQ(r.frames_lost, 0u);
}

TEST(VideoPath, LossyFeedbackStillConverges) {
  // The two directions use different seeds, so that their losses don't follow the same random
  // sequence.
  VideoPath path({"lossy feedback", random_loss(0.05, 21), random_loss(0.05, 22)});
  path.run();
  path.verify(false);
  EXPECT_LT(path.receiver().stats().frames_lost, 30u);
}

TEST(VideoPath, FramesBeforeTheFirstFeedbackFindNoDevice) {
  PathCase c{"no peer yet", {}, {}};
  c.host_needs_peer = true;
  // At a divisor of 1 these fill slots 0 to 119 and stop before slot 120 would add a scheduled
  // keyframe, which would upset the keyframe count below.
  c.frames = 120;
  VideoPath path(c);
  path.run();
  path.verify(true);
  // The first receiver report after 100 ms gives the host its peer.
  EXPECT_GT(path.frames_sent_before_feedback(), 0);
  EXPECT_EQ(path.stats().frames_without_peer, static_cast<std::uint64_t>(path.frames_sent_before_feedback()));
  // Each of them leaves the next frame to be a keyframe.
  EXPECT_EQ(path.stats().keyframes, static_cast<std::uint64_t>(path.frames_sent_before_feedback()) + 1);
  // If the first report gets through at 100 ms, the frames at 0 to 96 ms, seven in all, find no
  // peer and 113 are left to complete.
  EXPECT_GT(path.receiver().stats().frames_completed, 100u);
}

}  // namespace
}  // namespace lumaro::test_device
