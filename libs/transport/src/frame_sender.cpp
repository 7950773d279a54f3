/*
 * Cuts encoded frames into numbered fragment datagrams, adds parity when the loss policy asks for
 * it, and answers nacks from a bounded history of recent frames. A frame gets its number and
 * enters the history before its first fragment goes out, so a nack can find it while it is still
 * being sent. state_mutex_ guards the history, counters, resend budget, rate and loss state;
 * buffer_mutex_ guards the shared encoding buffer. The two are not held together, and no datagram
 * is sent under state_mutex_. A keyframe request passes from take_keyframe_request to
 * keyframe_submitted and ends when that frame reaches send_frame.
 */
#include "lumaro/transport/frame_sender.h"

#include <algorithm>
#include <bitset>
#include <limits>

#include "sender_math.h"

#include "lumaro/base/mutex.h"

namespace lumaro::transport {

using namespace std::chrono_literals;
using protocol::MAX_FRAGMENTS;

namespace {

constexpr std::uint64_t kFragmentHeader = protocol::FRAGMENT_HEADER_LEN;
constexpr std::size_t kResendBufferCapacity = 1200;
constexpr std::size_t kPointerBufferCapacity = 24;
constexpr auto kUnknownRttAgeAllowance = 50ms;
constexpr auto kLongestRttAgeAllowance = 1s;
constexpr auto kUnknownRttSpacing = 10ms;
constexpr auto kShortestSpacing = 5ms;
constexpr auto kLongestSpacing = 250ms;
constexpr double kBudgetSeconds = 0.2;
constexpr double kSmallestBudget = 19200.0;

// Rounds up: MAX_FRAGMENT_PAYLOAD bytes give 1, one byte more gives 2, and 0 bytes give 0. The
// cast keeps 16 bits, so callers pass sizes already checked against MAX_FRAME_BYTES.
std::uint16_t fragment_count(std::size_t n) {
  return static_cast<std::uint16_t>((n + MAX_FRAGMENT_PAYLOAD - 1) / MAX_FRAGMENT_PAYLOAD);
}

// Needs an index below fragment_count(frame.size()); beyond that, begin could pass end and the
// unsigned length would wrap. The view borrows the frame's bytes, so the frame must outlive it.
base::ByteView fragment_payload(const base::Bytes& frame, std::size_t index) {
  const std::size_t begin = index * MAX_FRAGMENT_PAYLOAD;
  const std::size_t end = std::min(begin + MAX_FRAGMENT_PAYLOAD, frame.size());
  return base::ByteView(frame).subspan(begin, end - begin);
}

protocol::Fragment make_fragment(std::uint32_t epoch, const FrameRecord& record, std::uint16_t index,
                                 std::uint16_t count) {
  protocol::Fragment f;
  f.epoch = epoch;
  f.frame_number = record.frame_number;
  f.keyframe = record.keyframe;
  f.presentation_time_us = record.pts_us;
  f.fragment_index = index;
  f.fragment_count = count;
  f.payload = fragment_payload(record.bytes, index);
  return f;
}

// Encodes into `buffer` and sends; an encoding failure is the sender's own (Protocol).
std::expected<void, TransportError> encode_and_send(DatagramTransport& sink, const protocol::MediaDatagram& d,
                                                    base::Bytes& buffer) {
  if (auto encoded = protocol::encode_datagram(d, buffer); !encoded) {
    return std::unexpected(TransportError::from_protocol(encoded.error()));
  }
  return sink.send(buffer);
}

}  // namespace

// Members are initialised in declaration order, so config_ and clock_ must be declared before
// rate_ and loss_, whose initialisers read them.
FrameSender::FrameSender(std::shared_ptr<DatagramTransport> sink, std::uint32_t epoch, Instant session_start,
                         SenderConfig config, SenderClock clock)
    : start_(session_start),
      sink_(std::move(sink)),
      epoch_(epoch),
      config_(std::move(config)),
      clock_(std::move(clock)),
      rate_(config_.limits, now()),
      loss_(config_.parity) {
  budget_refilled_ = now();
  // Starting full lets the first nacks be answered without waiting for a refill. The _locked
  // helper runs without the mutex because no other thread can use the object yet.
  budget_ = budget_cap_locked();
  buffer_.reserve(FRAME_BUFFER_CAPACITY);
}

Instant FrameSender::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

std::uint64_t FrameSender::media_us(Instant at) const { return detail::micros_between(start_, at); }

// Bytes per second: 1 kbps is 125 bytes per second, so 10 percent of 10000 kbps gives 0.1 * 10000
// * 125 = 125000. The caller holds state_mutex_.
double FrameSender::budget_rate_locked() const {
  return static_cast<double>(config_.resend_budget_percent) / 100.0 * static_cast<double>(rate_.target_kbps()) *
         125.0;
}

// A fifth of a second of budget with a floor for low rates: 125000 bytes per second caps at 25000,
// while 62500 would cap at 12500 and is raised to 19200.
double FrameSender::budget_cap_locked() const { return std::max(kBudgetSeconds * budget_rate_locked(), kSmallestBudget); }

std::expected<void, TransportError> FrameSender::send_frame(EncodedFrame frame, Instant loop_start, SendStats& stats) {
  using detail::sat_add;
  const Instant entered = now();
  const std::uint64_t n = frame.bytes.size();
  const std::uint64_t pts = frame.pts_us;
  const bool keyframe = frame.keyframe;

  stats.frames_encoded = sat_add(stats.frames_encoded, 1);
  stats.keyframes = sat_add(stats.keyframes, keyframe ? 1 : 0);
  stats.encoded_bytes = sat_add(stats.encoded_bytes, n);
  stats.timeline.add_frame(entered - loop_start, n, keyframe);
  stats.encode_latency.push(detail::sat_sub(media_us(entered), pts));
  stats.record_encoder_latency(pts, keyframe);

  // Rejected frames stay in the caller's encode statistics but use up no frame number and leave no
  // history entry.
  if (n == 0 || n > MAX_FRAME_BYTES) return std::unexpected(TransportError::frame_too_large(n, MAX_FRAME_BYTES));

  const std::uint16_t count = fragment_count(n);
  auto fresh = std::make_shared<FrameRecord>();
  fresh->bytes = std::move(frame.bytes);
  fresh->pts_us = pts;
  fresh->keyframe = keyframe;

  ParityDecision parity;
  {
    base::MutexLock lock(state_mutex_);
    // Numbering and appending under one lock keeps the history in frame number order.
    fresh->frame_number = next_frame_++;
    const Instant t = now();
    // The mark clears on the first frame at or after the submitted time, keyframe or not. With
    // 5000 submitted, a frame at 4000 leaves it and one at 5000 clears it.
    if (keyframe_inside_ && pts >= *keyframe_inside_) keyframe_inside_.reset();
    // A keyframe that nobody asked for also satisfies a waiting request and restarts the spacing.
    if (keyframe) {
      last_keyframe_spacing_ = t;
      last_keyframe_sent_ = t;
      last_keyframe_bytes_ = n;
      keyframe_wanted_ = false;
    }
    history_bytes_ = sat_add(history_bytes_, n);
    history_.push_back(HistoryEntry{fresh, t, 0, {}});
    // Oldest frames go first until both limits hold. A frame larger than the byte limit evicts
    // even itself; fresh still owns it, so it is sent but cannot be resent.
    while (!history_.empty() &&
           (history_.size() > config_.history_frames || history_bytes_ > config_.history_bytes)) {
      history_bytes_ -= history_.front().record->bytes.size();
      history_.pop_front();
    }
    rate_.add_sent_bytes(n);
    parity = loss_.decide(t);
  }
  const FrameRecord& record = *fresh;

  std::optional<TransportError> failure;
  std::uint64_t fragments_sent = 0;
  std::uint64_t parity_sent = 0;
  {
    // Held for the whole frame, so two send_frame calls neither share the buffer nor mix their
    // datagrams. Nack handling needs only state_mutex_ and is not held up.
    base::MutexLock lock(buffer_mutex_);
    for (std::uint16_t i = 0; i < count; ++i) {
      if (auto sent = encode_and_send(*sink_, make_fragment(epoch_, record, i, count), buffer_); !sent) {
        failure = sent.error();
        break;
      }
      ++fragments_sent;
    }
    // Parity follows only after all fragments were accepted by the sink; a failed frame gets none.
    if (!failure && parity.on) {
      for (const ParityGroup& group : parity_groups(count, parity.group_size)) {
        const ParityPayload payload = fec_parity(record.bytes, group);
        protocol::Parity p;
        p.epoch = epoch_;
        p.frame_number = record.frame_number;
        p.fragment_count = count;
        p.first = group.first;
        p.group_size = group.length;
        p.length_parity = payload.length_parity;
        p.payload = payload.bytes;
        if (auto sent = encode_and_send(*sink_, p, buffer_); !sent) {
          failure = sent.error();
          break;
        }
        ++parity_sent;
      }
    }
  }

  {
    // Runs after a failure too: the frame and its full size are counted, while the fragment and
    // parity counts cover only datagrams the sink accepted.
    base::MutexLock lock(state_mutex_);
    counters_.frames = sat_add(counters_.frames, 1);
    counters_.fragments = sat_add(counters_.fragments, fragments_sent);
    counters_.payload_bytes = sat_add(counters_.payload_bytes, n);
    if (parity_sent > 0) {
      counters_.parity_datagrams = sat_add(counters_.parity_datagrams, parity_sent);
      counters_.parity_bytes = sat_add(counters_.parity_bytes, parity_sent * MAX_FRAGMENT_PAYLOAD);
      counters_.frames_with_parity = sat_add(counters_.frames_with_parity, 1);
    }
  }

  if (failure) {
    // Having no client yet is not an error for the caller. It gets success and keyframe_pending
    // set, and no send latency is recorded.
    if (failure->kind != TransportError::Kind::NoClientAddress) return std::unexpected(std::move(*failure));
    stats.frames_without_peer = sat_add(stats.frames_without_peer, 1);
    stats.keyframe_pending = true;
    return {};
  }
  const Instant done = now();
  stats.send_latency.push(detail::micros_between(entered, done));
  stats.host_latency.push(detail::sat_sub(media_us(done), pts));
  return {};
}

// Works in two phases: fragments are chosen and charged under the lock, then sent without it. An
// unknown, too old or exhausted frame yields a successful outcome with 0 fragments.
std::expected<ResendOutcome, TransportError> FrameSender::resend(const protocol::Nack& nack) {
  using detail::sat_add;
  const Instant t = now();
  ResendOutcome outcome{nack.frame_number, 0};
  std::shared_ptr<const FrameRecord> record;
  std::vector<std::uint16_t> wanted;
  std::uint16_t count = 0;
  {
    base::MutexLock lock(state_mutex_);
    counters_.nacks = sat_add(counters_.nacks, 1);

    // With a 100 ms frame timeout, a 30 ms round trip allows 130 ms, a 3 s one allows 1100 ms, and
    // an unknown one 150 ms.
    const std::chrono::nanoseconds age_limit =
        frame_timeout_ + (round_trip_ ? std::min<std::chrono::nanoseconds>(*round_trip_, kLongestRttAgeAllowance)
                                      : std::chrono::nanoseconds(kUnknownRttAgeAllowance));
    // Half a round trip, kept within 5 to 250 ms: 40 ms gives 20, 4 ms gives 5, and 1 s gives 250.
    const std::chrono::nanoseconds spacing =
        round_trip_ ? std::clamp<std::chrono::nanoseconds>(*round_trip_ / 2, kShortestSpacing, kLongestSpacing)
                    : std::chrono::nanoseconds(kUnknownRttSpacing);

    const double elapsed = t > budget_refilled_ ? std::chrono::duration<double>(t - budget_refilled_).count() : 0.0;
    // Refills by elapsed time up to the cap: 0.1 s at 125000 bytes per second adds 12500.
    budget_ = std::min(budget_ + elapsed * budget_rate_locked(), budget_cap_locked());
    budget_refilled_ = t;

    auto entry = std::find_if(history_.begin(), history_.end(),
                              [&](const HistoryEntry& e) { return e.record->frame_number == nack.frame_number; });
    if (entry == history_.end()) return outcome;
    if (t - entry->sent_at > age_limit) {
      counters_.nacks_too_old = sat_add(counters_.nacks_too_old, 1);
      return outcome;
    }
    if (entry->resend_rounds >= config_.max_resend_rounds) return outcome;

    count = fragment_count(entry->record->bytes.size());
    // One bit per fragment merges repeated and overlapping ranges, so a fragment is charged and
    // sent at most once per nack.
    std::bitset<MAX_FRAGMENTS> marks;
    for (const protocol::NackRange& range : nack.ranges) {
      // Adding in 32 bits keeps 65530 + 10 at 65540, then capped to 65535, where 16 bits would
      // wrap to 4. The loop also stops at count: range 8 + 5 on a 10-fragment frame marks 8 and 9.
      const std::uint32_t end = std::min<std::uint32_t>(std::uint32_t{range.first} + range.count, 0xFFFF);
      for (std::uint32_t i = std::min<std::uint32_t>(range.first, count); i < std::min<std::uint32_t>(end, count); ++i) {
        marks.set(i);
      }
    }
    // Slots are created at the first nack that gets this far, so other frames carry no
    // per-fragment times.
    if (entry->last_resent.empty()) entry->last_resent.resize(count);

    for (std::uint16_t i = 0; i < count; ++i) {
      if (!marks.test(i)) continue;
      std::optional<Instant>& last = entry->last_resent[i];
      if (last && t - *last < spacing) {
        counters_.resends_suppressed = sat_add(counters_.resends_suppressed, 1);
        continue;
      }
      // The last fragment may be shorter and still fit after a full one was refused, which is why
      // the loop continues instead of stopping.
      const double cost = static_cast<double>(fragment_payload(entry->record->bytes, i).size() + kFragmentHeader);
      if (cost > budget_) {
        counters_.resends_over_budget = sat_add(counters_.resends_over_budget, 1);
        continue;
      }
      // Charged and stamped before the lock is released, so a second nack handled meanwhile sees
      // this resend as done. A later send failure is not refunded.
      budget_ -= cost;
      last = t;
      wanted.push_back(i);
    }
    // Only nacks that lead to a resend use up a round.
    if (!wanted.empty()) ++entry->resend_rounds;
    // Shared ownership keeps the bytes alive if send_frame evicts the entry once the lock is gone.
    record = entry->record;
  }

  std::optional<TransportError> failure;
  if (!wanted.empty()) {
    // A local buffer spares resends from waiting for buffer_mutex_ while a whole frame goes out.
    base::Bytes buffer;
    buffer.reserve(kResendBufferCapacity);
    for (std::uint16_t i : wanted) {
      if (auto sent = encode_and_send(*sink_, make_fragment(epoch_, *record, i, count), buffer); !sent) {
        failure = sent.error();
        break;
      }
      ++outcome.fragments_resent;
    }
    base::MutexLock lock(state_mutex_);
    counters_.fragments_resent = sat_add(counters_.fragments_resent, outcome.fragments_resent);
  }
  if (failure) return std::unexpected(std::move(*failure));
  return outcome;
}

// The caller's epoch is overwritten with the sender's own, and only updates that were sent are
// counted.
std::expected<void, TransportError> FrameSender::send_pointer(const protocol::PointerUpdate& pointer) {
  protocol::PointerUpdate p = pointer;
  p.epoch = epoch_;
  base::Bytes buffer;
  buffer.reserve(kPointerBufferCapacity);
  if (auto sent = encode_and_send(*sink_, p, buffer); !sent) return sent;
  base::MutexLock lock(state_mutex_);
  counters_.pointer_datagrams = detail::sat_add(counters_.pointer_datagrams, 1);
  return {};
}

std::uint32_t FrameSender::target_kbps() const {
  base::MutexLock lock(state_mutex_);
  return rate_.target_kbps();
}

// Raised to at least 1, so the result can be used as a divisor.
std::uint32_t FrameSender::frame_rate_divisor() const {
  base::MutexLock lock(state_mutex_);
  return std::max<std::uint32_t>(rate_.frame_rate_divisor(), 1);
}

DisplayReportState FrameSender::latest_display_report() const {
  base::MutexLock lock(state_mutex_);
  return display_;
}

std::optional<Instant> FrameSender::last_feedback() const {
  base::MutexLock lock(state_mutex_);
  return last_feedback_;
}

bool FrameSender::keyframe_requested() const {
  base::MutexLock lock(state_mutex_);
  return keyframe_wanted_;
}

// Hands out a request at most once, and not while a submitted keyframe is still on its way. A
// refusal leaves the request waiting: with a 2 s interval and the last keyframe at 10 s, a call at
// 11 s fails and one at 12 s succeeds.
bool FrameSender::take_keyframe_request(Instant at) {
  base::MutexLock lock(state_mutex_);
  if (!keyframe_wanted_ || keyframe_inside_) return false;
  if (last_keyframe_spacing_ && at - *last_keyframe_spacing_ < config_.keyframe_interval) return false;
  last_keyframe_spacing_ = at;
  keyframe_wanted_ = false;
  return true;
}

// Blocks further requests until send_frame sees a frame at or after this time, so it takes the
// same time base as the frames' pts_us.
void FrameSender::keyframe_submitted(std::uint64_t pts_us) {
  base::MutexLock lock(state_mutex_);
  keyframe_inside_ = pts_us;
}

// Counters and rate are read under one lock, so they describe the same moment.
SenderReport FrameSender::report(Instant at) const {
  base::MutexLock lock(state_mutex_);
  SenderReport r;
  static_cast<SenderCounters&>(r) = counters_;
  r.rate = rate_.summary(at);
  return r;
}

std::vector<BitrateTimelineEntry> FrameSender::bitrate_timeline() const {
  base::MutexLock lock(state_mutex_);
  return rate_.timeline();
}

std::chrono::nanoseconds FrameSender::frame_timeout() const {
  base::MutexLock lock(state_mutex_);
  return frame_timeout_;
}

std::optional<std::chrono::nanoseconds> FrameSender::round_trip_time() const {
  base::MutexLock lock(state_mutex_);
  return round_trip_;
}

// The value left by the last nack; reading it adds no refill for the time since.
double FrameSender::resend_budget() const {
  base::MutexLock lock(state_mutex_);
  return budget_;
}

std::size_t FrameSender::history_size() const {
  base::MutexLock lock(state_mutex_);
  return history_.size();
}

std::uint64_t FrameSender::history_bytes() const {
  base::MutexLock lock(state_mutex_);
  return history_bytes_;
}

}  // namespace lumaro::transport
