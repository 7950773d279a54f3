/*
 * Encrypts and authenticates datagrams over another datagram link and drops forged, damaged and
 * repeated ones. seal claims the next send counter, builds the nonce from it and sends counter,
 * ciphertext and tag as one datagram. open receives into recv_buffer_, lets open_received check
 * length, replay window and tag, and only then records the counter through accept; datagrams that
 * fail are skipped until the deadline. Sealing threads claim counters through an atomic, whereas
 * the replay window is kept under recv_mutex_.
 */
#include "lumaro/transport/datagram_sealer.h"

#include <algorithm>
#include <limits>
#include <optional>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include <fmt/format.h>

#include "link_deadline.h"
#include "lumaro/base/mutex.h"

namespace lumaro::transport {
namespace {

using Clock = std::chrono::steady_clock;

// The clock of the work-time counters: the processor's time-stamp counter where it runs at one
// rate on every core (a read costs a third of a steady-clock read, which counts for a 1200-byte
// datagram), scaled by one calibration against the steady clock; the steady clock in
// nanoseconds elsewhere.
class WorkClock {
 public:
  static const WorkClock& get() {
    static const WorkClock clock;
    return clock;
  }

  std::uint64_t now() const {
#if defined(__x86_64__)
    if (tsc_) return __rdtsc();
#endif
    return steady_nanos();
  }

  // Nanoseconds from `start` to now; 0 when the clock seems to have gone back.
  std::uint64_t nanos_since(std::uint64_t start) const {
    const std::uint64_t end = now();
    return end > start ? to_nanos(end - start) : 0;
  }

  std::uint64_t to_nanos(std::uint64_t ticks) const { return saturate(static_cast<double>(ticks) * nanos_per_tick_); }

 private:
  WorkClock() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The invariant time-stamp counter: CPUID 0x80000007, EDX bit 8.
    if (__get_cpuid(0x80000007, &a, &b, &c, &d) && (d & (1U << 8)) != 0) {
      const std::uint64_t t0 = steady_nanos();
      const std::uint64_t c0 = __rdtsc();
      // Spins for 200 us to measure the tick length: if 600,000 ticks pass in that time, one tick
      // is a third of a nanosecond.
      std::uint64_t t1 = t0;
      while (t1 - t0 < 200'000) t1 = steady_nanos();
      const std::uint64_t c1 = __rdtsc();
      if (c1 > c0) {
        tsc_ = true;
        nanos_per_tick_ = static_cast<double>(t1 - t0) / static_cast<double>(c1 - c0);
      }
    }
#endif
  }

  static std::uint64_t steady_nanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
  }
  static std::uint64_t saturate(double v) {
    // Converting a double that does not fit the integer is undefined, so values near 2^64 (about
    // 1.845e19) are cut off first.
    return v >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
  }

  bool tsc_ = false;
  double nanos_per_tick_ = 1.0;
};

double per_item_micros(std::uint64_t nanos, std::uint64_t count) {
  return count == 0 ? 0.0 : static_cast<double>(nanos) / static_cast<double>(count) / 1000.0;
}

}  // namespace

// fetch_add returns the old value: with the counter 5 below the largest and an amount of 10, the
// old value exceeds most - 10, so the sum wrapped and the counter is pinned.
void CryptoStats::add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // One atomic add on the common path; a sum that wrapped is put back to the largest value.
  if (counter.fetch_add(amount, std::memory_order_relaxed) > most - amount) {
    counter.store(most, std::memory_order_relaxed);
  }
}

// A separate load and store avoids the atomic add but loses counts if two threads write, so it is
// only for counters written under recv_mutex_.
void CryptoStats::add_one_writer(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t old = counter.load(std::memory_order_relaxed);
  counter.store(old > most - amount ? most : old + amount, std::memory_order_relaxed);
}

CryptoStats::Snapshot CryptoStats::snapshot(const Handle& handle) {
  Snapshot s;
  s.device_name = handle.device_name;
  s.fingerprint = key_fingerprint(handle.device_key);
  s.paired_now = handle.paired_now;
  // Each counter is read on its own while traffic goes on, so the values need not belong to the
  // same moment; without stats they keep their defaults.
  if (const CryptoStats* st = handle.stats.get()) {
    constexpr auto relaxed = std::memory_order_relaxed;
    s.rejected = st->rejected.load(relaxed);
    s.replayed = st->replayed.load(relaxed);
    s.sealed = st->sealed.load(relaxed);
    s.sealed_bytes = st->sealed_bytes.load(relaxed);
    s.seal_nanos = st->seal_nanos.load(relaxed);
    s.opened = st->opened.load(relaxed);
    s.opened_bytes = st->opened_bytes.load(relaxed);
    s.open_nanos = st->open_nanos.load(relaxed);
  }
  return s;
}

std::string CryptoStats::describe(const Handle& handle) {
  const Snapshot s = snapshot(handle);
  return fmt::format(
      "{} ({}): {} datagrams sealed ({:.2f} us each, {:.1f} ms in all), {} opened ({:.2f} us each), {} rejected, "
      "{} replayed",
      s.device_name, s.fingerprint, s.sealed, per_item_micros(s.seal_nanos, s.sealed),
      static_cast<double>(s.seal_nanos) / 1e6, s.opened, per_item_micros(s.open_nanos, s.opened), s.rejected,
      s.replayed);
}

DatagramSealer::DatagramSealer(std::unique_ptr<DatagramTransport> link, ChannelKeys keys)
    : link_(std::move(link)),
      stats_(std::make_shared<CryptoStats>()),
      send_key_(std::move(keys.send)),
      recv_key_(std::move(keys.recv)) {
  (void)WorkClock::get();  // calibrated here rather than in the first seal
}

std::expected<void, TransportError> DatagramSealer::seal(base::ByteView plain) {
  if (plain.empty() || plain.size() > MAX_PLAIN_DATAGRAM) {
    return std::unexpected(
        TransportError::from_protocol(protocol::ProtocolError::too_long(plain.size(), MAX_PLAIN_DATAGRAM)));
  }
  // Concurrent callers each claim a different counter here, because a nonce used twice under one
  // key breaks the encryption. A failed exchange reloads counter, and the largest value is refused
  // so that the count cannot wrap to 0.
  std::uint64_t counter = send_counter_.load(std::memory_order_relaxed);
  do {
    if (counter == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(TransportError::closed());
  } while (!send_counter_.compare_exchange_weak(counter, counter + 1, std::memory_order_relaxed));

  const WorkClock& clock = WorkClock::get();
  const std::uint64_t start = clock.now();
  std::array<std::uint8_t, MAX_SEALED_DATAGRAM> out;  // every byte sent is written below
  const std::size_t length = plain.size() + SEALED_DATAGRAM_OVERHEAD;
  base::store_be<std::uint64_t>(std::span<std::uint8_t, DATAGRAM_COUNTER_LEN>(out.data(), DATAGRAM_COUNTER_LEN),
                                counter);
  // The cipher reads the caller's bytes and writes straight behind the counter.
  const std::span<std::uint8_t> body(out.data() + DATAGRAM_COUNTER_LEN, plain.size());
  const std::span<std::uint8_t, crypto::AEAD_TAG_LEN> tag(out.data() + DATAGRAM_COUNTER_LEN + plain.size(),
                                                          crypto::AEAD_TAG_LEN);
  // The counter travels in clear yet needs no associated data: a changed one gives another nonce,
  // and the tag check fails.
  if (!crypto::aead_seal(send_key_.view(), datagram_nonce(counter), {}, plain, body, tag)) {
    return std::unexpected(TransportError::authentication_failed());
  }
  CryptoStats::add(stats_->seal_nanos, clock.nanos_since(start));
  CryptoStats::add(stats_->sealed, 1);
  CryptoStats::add(stats_->sealed_bytes, plain.size());
  return link_->send(base::ByteView(out.data(), length));
}

// Meaningful only for counters less than REPLAY_WINDOW below highest_, since older ones share a
// bit with newer ones. Bit 70 is bit 6 of word 1.
bool DatagramSealer::in_window(std::uint64_t counter) const {
  const std::uint64_t bit = counter % REPLAY_WINDOW;
  return (window_[bit / 64] >> (bit % 64)) & 1U;
}

void DatagramSealer::accept(std::uint64_t counter) {
  const auto set = [this](std::uint64_t c, bool on) REQUIRES(recv_mutex_) {
    const std::uint64_t bit = c % REPLAY_WINDOW;
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    window_[bit / 64] = on ? (window_[bit / 64] | mask) : (window_[bit / 64] & ~mask);
  };
  if (!accepted_any_) {
    accepted_any_ = true;
    highest_ = counter;
  } else if (counter > highest_) {
    if (counter - highest_ < REPLAY_WINDOW) {
      // The skipped counters take over the bits of older ones, which must be cleared: from 10 to
      // 13, the bits of 11 to 13 are cleared and 13 is then set. Counting by n ends the loop even
      // at the largest counter.
      for (std::uint64_t n = counter - highest_, c = highest_ + 1; n > 0; --n, ++c) set(c, false);
    } else {
      window_.fill(0);
    }
    highest_ = counter;
  }
  set(counter, true);
}

RecvResult DatagramSealer::open(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) {
  // Without a time-out only the first round runs: no clock to read.
  const std::optional<Clock::time_point> deadline =
      timeout.count() > 0 ? std::optional(detail::deadline_after(timeout)) : std::nullopt;
  // Held through the wait, so receivers take turns and recv_buffer_ and the window belong to one
  // of them at a time.
  base::MutexLock lock(recv_mutex_);
  for (std::chrono::nanoseconds remaining = timeout;;) {
    RecvResult got = link_->recv(recv_buffer_, std::max(remaining, std::chrono::nanoseconds::zero()));
    if (!got || !got->has_value()) return got;
    // The link's last source is now that of an unchecked datagram, so confirm_peer must do nothing
    // until the tag has proved it.
    last_accepted_.store(false, std::memory_order_relaxed);
    if (auto plain_length = open_received(**got, buffer)) {
      // Only after the tag check may the window move: a forged datagram with a huge counter would
      // otherwise make genuine ones look too old.
      accept(base::load_be<std::uint64_t>(
          std::span<const std::uint8_t, DATAGRAM_COUNTER_LEN>(recv_buffer_.data(), DATAGRAM_COUNTER_LEN)));
      last_accepted_.store(true, std::memory_order_relaxed);
      CryptoStats::add_one_writer(stats_->opened, 1);
      CryptoStats::add_one_writer(stats_->opened_bytes, *plain_length);
      return std::min(*plain_length, buffer.size());
    }
    // The first round always asks the link; later ones only until the deadline.
    if (!deadline) return std::nullopt;
    // Rejected datagrams use up the caller's time, so a stream of them cannot keep the loop going
    // past the deadline.
    const Clock::time_point now = Clock::now();
    if (now >= *deadline) return std::nullopt;
    remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
  }
}

// Returns the full plaintext length even when buffer is shorter. The cheap length and replay
// checks come before the cipher work.
std::optional<std::size_t> DatagramSealer::open_received(std::size_t length, std::span<std::uint8_t> buffer) {
  if (length < MIN_SEALED_DATAGRAM || length > MAX_SEALED_DATAGRAM) {
    CryptoStats::add_one_writer(stats_->rejected, 1);
    return std::nullopt;
  }
  const std::uint64_t counter = base::load_be<std::uint64_t>(
      std::span<const std::uint8_t, DATAGRAM_COUNTER_LEN>(recv_buffer_.data(), DATAGRAM_COUNTER_LEN));
  // Before the first accepted datagram highest_ means nothing. After that a counter above it is
  // new, one REPLAY_WINDOW or more below it is too old to tell and counts as replayed, and one in
  // between is looked up.
  if (accepted_any_ && counter <= highest_ && (highest_ - counter >= REPLAY_WINDOW || in_window(counter))) {
    CryptoStats::add_one_writer(stats_->replayed, 1);
    return std::nullopt;
  }
  const std::size_t plain_length = length - SEALED_DATAGRAM_OVERHEAD;
  const std::span<std::uint8_t> body(recv_buffer_.data() + DATAGRAM_COUNTER_LEN, plain_length);
  const std::span<const std::uint8_t, crypto::AEAD_TAG_LEN> tag(
      recv_buffer_.data() + DATAGRAM_COUNTER_LEN + plain_length, crypto::AEAD_TAG_LEN);
  // Into the caller's buffer when the whole datagram fits (the cipher checks the tag before it
  // writes anything), else in place and cut below.
  const bool fits = buffer.size() >= plain_length;
  const std::span<std::uint8_t> into = fits ? buffer.first(plain_length) : body;
  const WorkClock& clock = WorkClock::get();
  const std::uint64_t start = clock.now();
  const bool authentic = crypto::aead_open(recv_key_.view(), datagram_nonce(counter), {}, body, tag, into);
  // Datagrams with a failing tag cost time too and are included here, though not in opened.
  CryptoStats::add_one_writer(stats_->open_nanos, clock.nanos_since(start));
  if (!authentic) {
    CryptoStats::add_one_writer(stats_->rejected, 1);
    return std::nullopt;
  }
  if (!fits) std::copy_n(body.begin(), buffer.size(), buffer.begin());
  return plain_length;
}

void DatagramSealer::confirm_peer() {
  // Reads an atomic rather than taking recv_mutex_, so it does not wait for an open that is
  // blocked on the link.
  if (last_accepted_.load(std::memory_order_relaxed)) link_->confirm_peer();
}

}  // namespace lumaro::transport
