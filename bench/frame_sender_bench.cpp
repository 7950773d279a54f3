// The video sender against its references.
//
// (a) FrameSender::send_frame of a 40 kB frame through the sealed datagram channel over a
//     UdpEndpoint on loopback, against sealing the same 35 datagrams with the bare
//     crypto_aead_chacha20poly1305_ietf_encrypt call and sending each with sendmsg on a plain
//     loopback UDP socket. A reader thread drains the receiving socket in both cases. The summary
//     gives the ratio of their frame rates (send_frame / bare).
// (b) Residual frame loss with parity and no resends: frames of 32 fragments cross a seeded
//     lossy link to the test device's receiver with nacks off; the share of frames it cannot
//     complete is held against the binomial prediction for the same group size and loss rate
//     (a group survives with at most one loss among its fragments and its parity datagram).
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/frame_sender.h"
#include "lumaro/transport/lossy_link.h"
#include "lumaro/transport/udp_endpoint.h"

namespace {

using namespace lumaro;
using namespace std::chrono_literals;

constexpr std::size_t kFrameBytes = 40000;
// Rounds up so that a short last fragment is counted. The 35 datagrams named above hold while
// MAX_FRAGMENT_PAYLOAD lies between 1143 and 1176 bytes. Both throughput benchmarks report this
// count as their items per frame.
constexpr std::size_t kFragments = (kFrameBytes + protocol::MAX_FRAGMENT_PAYLOAD - 1) / protocol::MAX_FRAGMENT_PAYLOAD;
constexpr std::uint32_t kEpoch = 7;

const transport::IpAddress& loopback() {
  static const transport::IpAddress ip = *transport::IpAddress::parse("127.0.0.1");
  return ip;
}

// Fills the frame with a fixed pattern, so both throughput benchmarks seal identical bytes. The
// cast keeps the low eight bits: index 8 gives 255, index 9 gives 286 and is stored as 30.
base::Bytes test_frame() {
  base::Bytes b(kFrameBytes);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// A UDP socket on loopback whose datagrams a thread reads and throws away.
class DrainedSocket {
 public:
  DrainedSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel pick a free port; getsockname below reads the chosen one back into
    // address_.
    const sockaddr_storage a = transport::make_socket_address(loopback(), 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in)) != 0) {
      throw std::runtime_error("bind");
    }
    int size = transport::UDP_SOCKET_BUFFER_BYTES;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Wakes the reader every 50 ms when nothing arrives. Without this timeout recv could block
    // forever once the sender goes quiet, and the join in the destructor would hang.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof address_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len);
  }
  // The order matters: raise the flag, join, then close. Closing first would leave the reader
  // calling recv on a descriptor that is closed or already reused. The join can take up to one
  // receive timeout, and is skipped when draining was never started.
  ~DrainedSocket() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the reader thread holds a pointer to this
  // object, so it must stay where it is.
  DrainedSocket(const DrainedSocket&) = delete;
  DrainedSocket& operator=(const DrainedSocket&) = delete;

  // Call at most once per object: assigning to a std::thread that is still joinable terminates the
  // process.
  void start_draining() {
    reader_ = std::thread([this] {
      std::array<std::uint8_t, 2048> buffer{};
      while (!stop_) {
        // A timeout returns -1 and an empty datagram 0; both just go round to look at stop_ again.
        if (::recv(fd_, buffer.data(), buffer.size(), 0) > 0) benchmark::DoNotOptimize(buffer.data());
      }
    });
  }

  int fd() const { return fd_; }
  const sockaddr_storage& address() const { return address_; }
  std::uint16_t port() const { return transport::socket_address_port(address_); }

 private:
  int fd_ = -1;
  sockaddr_storage address_{};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Does the address exchange on the bare endpoint first, then moves the endpoint into the sealer
// and times send_frame alone. The device is declared first, so its socket outlives the sender.
void BM_SendFrameSealed(benchmark::State& state) {
  DrainedSocket device;
  auto created = transport::UdpEndpoint::create(transport::make_socket_address(loopback(), 0), loopback());
  if (!created) {
    state.SkipWithError(created.error().text().c_str());
    return;
  }
  std::unique_ptr<transport::UdpEndpoint> endpoint = std::move(*created);
  // The device speaks first, so the endpoint learns where to send.
  const sockaddr_storage host = transport::make_socket_address(loopback(), *endpoint->local_port());
  const std::uint8_t hello = 1;
  ::sendto(device.fd(), &hello, 1, 0, reinterpret_cast<const sockaddr*>(&host), sizeof(sockaddr_in));
  std::array<std::uint8_t, 16> scratch{};
  // The greeting is a plain, unsealed byte, so it is read from the endpoint itself before the
  // sealer takes it over.
  if (auto got = endpoint->recv(scratch, 1s); !got || !*got) {
    state.SkipWithError("no datagram from the device");
    return;
  }
  // Has to happen before the move into the sealer, which leaves this pointer null.
  endpoint->confirm_peer();
  device.start_draining();

  // One random key serves both directions. The device throws datagrams away unopened, so no peer
  // needs matching keys.
  std::array<std::uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  auto sealer = std::make_shared<transport::DatagramSealer>(
      std::move(endpoint), transport::ChannelKeys{base::SecretBytes::from(key), base::SecretBytes::from(key)});
  transport::SenderConfig config;
  // With parity on, each frame would send more datagrams than kFragments, and the comparison with
  // the bare loop would no longer be like for like.
  config.parity = transport::ParityMode::off();
  const auto start = std::chrono::steady_clock::now();
  transport::FrameSender sender(sealer, kEpoch, start, config);
  transport::SendStats stats;
  const base::Bytes frame = test_frame();
  std::uint64_t pts = 0;

  for (auto _ : state) {
    // The encoder hands over a frame of its own each time.
    auto sent = sender.send_frame(transport::EncodedFrame{frame, pts++, false}, start, stats);
    if (!sent) {
      state.SkipWithError(sent.error().text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
  // Items are datagrams, so items per second is the datagram rate that main compares: 1000
  // frames/s of 35 fragments report as 35000.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFragments));
}

// Repeats by hand what one sealed frame costs at least: for each fragment a nonce, one AEAD call
// and one sendmsg. Key, frame and buffers are prepared outside the timed loop.
void BM_BareSealSendmsg(benchmark::State& state) {
  DrainedSocket device;
  device.start_draining();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = transport::UDP_SOCKET_BUFFER_BYTES;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  const sockaddr_storage local = transport::make_socket_address(loopback(), 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(sockaddr_in)) != 0) {
    state.SkipWithError("bind");
    return;
  }
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_KEYBYTES> key{};
  randombytes_buf(key.data(), key.size());
  const base::Bytes frame = test_frame();
  // Must hold the 8 counter bytes, the largest fragment with its header and the 16-byte tag. The
  // encrypt call does not check the room, so raise this size if the fragment limit grows.
  std::array<std::uint8_t, 1200> out{};
  // Runs on across frames and is never reset, because a nonce must not repeat under one key.
  std::uint64_t counter = 0;
  sockaddr_storage to = device.address();

  for (auto _ : state) {
    for (std::size_t i = 0; i < kFragments; ++i) {
      const std::size_t begin = i * protocol::MAX_FRAGMENT_PAYLOAD;
      // The last fragment carries only what is left of the frame. The subtraction cannot wrap,
      // since kFragments is rounded up and begin therefore stays below kFrameBytes.
      const std::size_t plain = std::min(protocol::MAX_FRAGMENT_PAYLOAD, kFrameBytes - begin) + protocol::FRAGMENT_HEADER_LEN;
      std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
      // Writes the counter big-endian into the last 8 of the 12 nonce bytes, leaving the first 4
      // zero, and copies it in clear to the front of the datagram. Counter 258 puts 1 in nonce[10]
      // and 2 in nonce[11].
      for (int b = 0; b < 8; ++b) {
        nonce[4 + b] = static_cast<std::uint8_t>(counter >> (56 - 8 * b));
        out[b] = nonce[4 + b];
      }
      ++counter;
      // Receives the plaintext length plus the tag. The source pointer below backs up by the
      // header length, except for the first fragment, which has nothing before it and reads that
      // much further on instead. The last read thus ends exactly at the frame's end.
      unsigned long long sealed = 0;
      // The plain datagram: the frame's bytes at the fragment's place, header-sized more.
      crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 8, &sealed, frame.data() + begin - std::min(begin, protocol::FRAGMENT_HEADER_LEN),
                                                plain, nullptr, 0, nullptr, nonce.data(), key.data());
      iovec iov{out.data(), static_cast<std::size_t>(sealed) + 8};
      msghdr msg{};
      msg.msg_name = &to;
      msg.msg_namelen = sizeof(sockaddr_in);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      // A full queue or buffer drops this datagram without a retry; other errors end the run.
      if (::sendmsg(fd, &msg, 0) < 0 && errno != EAGAIN && errno != ENOBUFS) {
        state.SkipWithError("sendmsg");
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFragments));
}

// ---------------------------------------------------------------------------------------------

constexpr std::uint16_t kParityFragments = 32;

// Multiplies the survival chances of the groups, taking their losses as independent. For 4
// fragments at p = 0.01, n is 5 and a group survives with 0.95099 + 0.04803 = 0.99902; eight such
// groups give a frame loss of about 0.0078.
double predicted_residual_loss(std::uint16_t group_size, double p) {
  double frame_ok = 1.0;
  for (const transport::ParityGroup& g : transport::parity_groups(kParityFragments, group_size)) {
    const double n = g.length + 1.0;  // the fragments and their parity datagram
    // The first term is no loss at all, the second exactly one loss in any of the n places.
    frame_ok *= std::pow(1 - p, n) + n * p * std::pow(1 - p, n - 1);
  }
  return 1.0 - frame_ok;
}

// One iteration is a whole simulated transmission. The arguments are the group size, the loss in
// permille (10 means 0.01) and the number of frames.
void BM_ParityResidualLoss(benchmark::State& state) {
  const auto group = static_cast<std::uint16_t>(state.range(0));
  const double p = static_cast<double>(state.range(1)) / 1000.0;
  const int frames = static_cast<int>(state.range(2));
  double measured = 0;
  for (auto _ : state) {
    transport::LossyLinkConfig down;
    down.loss_rate = p;
    // Derived from the arguments alone, so a repeated run uses the same seed while each
    // combination gets its own: group 4 at 10 permille gives 4000022.
    down.seed = 1000003ULL * group + static_cast<std::uint64_t>(state.range(1));
    auto [host, device] = transport::make_lossy_pair(down, {});
    // A simulated clock, shared with the sender through the lambda and passed to the receiver's
    // poll. Time moves only where this loop adds to it, so nothing sleeps.
    auto now = std::chrono::steady_clock::time_point(1h);
    const auto start = now;
    transport::SenderConfig config;
    config.parity = transport::ParityMode::fixed(group);
    transport::FrameSender sender(std::shared_ptr<transport::DatagramTransport>(std::move(host)), kEpoch, start, config,
                                  [&now] { return now; });
    test_device::VideoReceiverConfig rc;
    rc.epoch = kEpoch;
    rc.frame_timeout = 5ms;
    rc.send_nacks = false;
    rc.request_keyframes = false;
    // Longer than any run: 100000 frames at 1 ms each are 100 simulated seconds, so neither report
    // interval elapses.
    rc.report_interval = 24h;
    rc.display_report_interval = 24h;
    rc.kept_frames = 0;
    test_device::VideoReceiver receiver(std::shared_ptr<transport::DatagramTransport>(std::move(device)), rc, start);
    transport::SendStats stats;
    // Exactly kParityFragments full payloads, the count the prediction is computed for.
    const base::Bytes frame(kParityFragments * protocol::MAX_FRAGMENT_PAYLOAD, 0x3c);
    for (int i = 0; i < frames; ++i) {
      if (!sender.send_frame(transport::EncodedFrame{frame, 0, false}, start, stats)) {
        state.SkipWithError("send failed");
        return;
      }
      now += 1ms;
      if (!receiver.poll(now)) {
        state.SkipWithError("poll failed");
        return;
      }
    }
    // Jumps far past the 5 ms frame timeout, so the last poll deals with what is still pending
    // before the statistics are read.
    now += 1s;
    (void)receiver.poll(now);
    measured = 1.0 - static_cast<double>(receiver.stats().frames_completed) / frames;
  }
  const double predicted = predicted_residual_loss(group, p);
  state.counters["measured"] = measured;
  state.counters["predicted"] = predicted;
  // A prediction of zero, as at zero loss, would otherwise divide by zero.
  state.counters["ratio"] = predicted > 0 ? measured / predicted : 0;
}

BENCHMARK(BM_SendFrameSealed)->UseRealTime();
BENCHMARK(BM_BareSealSendmsg)->UseRealTime();
BENCHMARK(BM_ParityResidualLoss)
    // Rare losses need more frames for the same statistical weight.
    ->ArgsProduct({{4, 8, 16}, {10}, {100000}})
    ->ArgsProduct({{4, 8, 16}, {50, 100}, {20000}})
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

// Also keeps the residual-loss figures of the parity runs.
class FrameSenderReporter : public bench::RepetitionReporter {
 public:
  FrameSenderReporter() : RepetitionReporter(bench::Figure::items_per_second) {}

  // The base class must see the runs too, since main reads the throughput figures through its
  // get().
  void ReportRuns(const std::vector<Run>& runs) override {
    RepetitionReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Skips aggregate rows, and failed runs, which return before setting their counters.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Only the parity benchmark sets this counter, and it sets the other two with it, so the
      // at() calls find them.
      if (auto it = run.counters.find("ratio"); it != run.counters.end()) {
        parity.push_back({run.run_name.args, run.counters.at("measured").value, run.counters.at("predicted").value,
                          it->second.value});
      }
    }
  }

  struct ParityRun {
    std::string args;
    double measured, predicted, ratio;
  };
  std::vector<ParityRun> parity;
};

}  // namespace

int main(int argc, char** argv) {
  // Returns 1 when already initialised, so only a negative result is a failure. It must precede
  // the random keys and the AEAD calls.
  if (sodium_init() < 0) return 1;
  FrameSenderReporter reporter;
  if (!bench::run_benchmarks(argc, argv, reporter, bench::INTERLEAVED_REPETITIONS)) return 1;
  for (auto statistic : bench::SUMMARY_STATISTICS) {
    const double ours = reporter.get(statistic, "BM_SendFrameSealed");
    const double bare = reporter.get(statistic, "BM_BareSealSendmsg");
    // Prints only when both rates are present, which also rules out dividing by zero. A ratio
    // below 1 means send_frame is slower than the bare loop.
    if (ours > 0 && bare > 0) {
      std::printf("summary (%s): send_frame of 40 kB, sealed, over UDP: %.0f datagrams/s; bare AEAD + sendmsg: "
                  "%.0f datagrams/s; ratio %.3f\n",
                  bench::statistic_name(statistic), ours, bare, ours / bare);
    }
  }
  for (const auto& r : reporter.parity) {
    std::printf("summary: parity group/loss permille/frames %s: residual frame loss %.5f, binomial %.5f, ratio %.3f\n",
                r.args.c_str(), r.measured, r.predicted, r.ratio);
  }
  return 0;
}
