// The DatagramSealer against the bare ChaCha20-Poly1305 calls on the same bytes, twice: sealing
// and opening one 1200-byte datagram over an in-memory link, and sealing one and handing it to
// sendmsg on a loopback UDP socket (whose receiver never reads, so the kernel drops it after the
// send). Prints the speed ratio of interleaved pairs; 1.0 means the sealer costs nothing beyond
// the cipher (and the socket).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "bench_report.h"
#include "lumaro/transport/datagram_sealer.h"

namespace {

using lumaro::transport::DatagramSealer;
using lumaro::transport::DatagramTransport;
using lumaro::transport::MAX_PLAIN_DATAGRAM;
using lumaro::transport::MAX_SEALED_DATAGRAM;
using lumaro::transport::RecvResult;
using lumaro::base::SecretBytes;
using lumaro::transport::TransportError;

// Hands the datagram sent last back to the next recv.
class LoopbackLink final : public DatagramTransport {
 public:
  std::expected<void, TransportError> send(lumaro::base::ByteView datagram) override {
    std::copy(datagram.begin(), datagram.end(), slot_.begin());
    size_ = datagram.size();
    return {};
  }
  RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds) override {
    const std::size_t n = std::min(size_, buffer.size());
    std::copy_n(slot_.begin(), n, buffer.begin());
    return n;
  }
  void confirm_peer() override {}

 private:
  std::array<std::uint8_t, MAX_SEALED_DATAGRAM + 1> slot_{};
  std::size_t size_ = 0;
};

// A loopback UDP socket sending to a bound socket that is never read.
class LoopbackUdp {
 public:
  LoopbackUdp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (sink_ < 0 || send_ < 0 || ::bind(sink_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(sink_, reinterpret_cast<sockaddr*>(&to_), &len) != 0) {
      ok_ = false;
    }
  }
  ~LoopbackUdp() {
    ::close(sink_);
    ::close(send_);
  }
  bool ok() const { return ok_; }
  bool send(const std::uint8_t* data, std::size_t size) {
    iovec iov{const_cast<std::uint8_t*>(data), size};
    msghdr msg{};
    msg.msg_name = &to_;
    msg.msg_namelen = sizeof to_;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return ::sendmsg(send_, &msg, 0) >= 0 || errno == EAGAIN || errno == ENOBUFS;
  }

 private:
  int sink_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  int send_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to_{};
  bool ok_ = true;
};

class UdpLink final : public DatagramTransport {
 public:
  explicit UdpLink(LoopbackUdp& udp) : udp_(udp) {}
  std::expected<void, TransportError> send(lumaro::base::ByteView datagram) override {
    if (!udp_.send(datagram.data(), datagram.size())) return std::unexpected(TransportError::closed());
    return {};
  }
  RecvResult recv(std::span<std::uint8_t>, std::chrono::nanoseconds) override { return std::nullopt; }
  void confirm_peer() override {}

 private:
  LoopbackUdp& udp_;
};

std::array<std::uint8_t, 12> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

std::array<std::uint8_t, MAX_PLAIN_DATAGRAM> plain_datagram() {
  std::array<std::uint8_t, MAX_PLAIN_DATAGRAM> p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  return p;
}

void BM_Sealer(benchmark::State& state) {
  const auto k = bench_key();
  // Sealing and opening with the same key, so the sealer opens its own datagrams.
  DatagramSealer sealer(std::make_unique<LoopbackLink>(),
                        lumaro::transport::ChannelKeys{SecretBytes::from(k), SecretBytes::from(k)});
  const auto plain = plain_datagram();
  std::array<std::uint8_t, MAX_PLAIN_DATAGRAM> out{};
  for (auto _ : state) {
    if (!sealer.seal(plain)) state.SkipWithError("seal failed");
    auto r = sealer.open(out, std::chrono::nanoseconds::zero());
    if (!r || !r->has_value()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * MAX_SEALED_DATAGRAM);
}

// The bare calls with the in-memory link's own work (a copy into its slot on send and out of it
// on receive), so that both sides pay the same link.
void BM_BareAead(benchmark::State& state) {
  const auto k = bench_key();
  const auto plain = plain_datagram();
  std::array<std::uint8_t, MAX_SEALED_DATAGRAM> wire{}, slot{}, received{};
  std::array<std::uint8_t, MAX_PLAIN_DATAGRAM> out{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = nonce_of(counter++);
    std::copy(nonce.begin() + 4, nonce.end(), wire.begin());
    unsigned long long tag_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(wire.data() + 8, wire.data() + 8 + plain.size(), &tag_len,
                                                       plain.data(), plain.size(), nullptr, 0, nullptr,
                                                       nonce.data(), k.data());
    slot = wire;
    benchmark::DoNotOptimize(slot.data());
    received = slot;
    benchmark::DoNotOptimize(received.data());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, received.data() + 8, plain.size(),
                                                           received.data() + 8 + plain.size(), nullptr, 0,
                                                           nonce.data(), k.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * MAX_SEALED_DATAGRAM);
}

void BM_SealerSendmsg(benchmark::State& state) {
  LoopbackUdp udp;
  if (!udp.ok()) return state.SkipWithError("loopback socket");
  const auto k = bench_key();
  DatagramSealer sealer(std::make_unique<UdpLink>(udp),
                        lumaro::transport::ChannelKeys{SecretBytes::from(k), SecretBytes::from(k)});
  const auto plain = plain_datagram();
  for (auto _ : state) {
    if (!sealer.seal(plain)) state.SkipWithError("seal failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * MAX_SEALED_DATAGRAM);
}

void BM_BareSealSendmsg(benchmark::State& state) {
  LoopbackUdp udp;
  if (!udp.ok()) return state.SkipWithError("loopback socket");
  const auto k = bench_key();
  const auto plain = plain_datagram();
  std::array<std::uint8_t, MAX_SEALED_DATAGRAM> wire{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = nonce_of(counter);
    std::copy(nonce.begin() + 4, nonce.end(), wire.begin());
    ++counter;
    unsigned long long tag_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(wire.data() + 8, wire.data() + 8 + plain.size(), &tag_len,
                                                       plain.data(), plain.size(), nullptr, 0, nullptr,
                                                       nonce.data(), k.data());
    if (!udp.send(wire.data(), wire.size())) state.SkipWithError("sendmsg failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * MAX_SEALED_DATAGRAM);
}

BENCHMARK(BM_BareAead);
BENCHMARK(BM_Sealer);
BENCHMARK(BM_BareSealSendmsg);
BENCHMARK(BM_SealerSendmsg);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  lumaro::bench::RepetitionReporter reporter(lumaro::bench::Figure::seconds_per_iteration,
                                             benchmark::ConsoleReporter::OO_Tabular);
  if (!lumaro::bench::run_benchmarks(argc, argv, reporter, lumaro::bench::MANY_INTERLEAVED_REPETITIONS)) return 1;
  for (auto statistic : lumaro::bench::SUMMARY_STATISTICS) {
    const auto ns = [&](const char* name) { return reporter.get(statistic, name) * 1e9; };
    std::printf("summary (%s): 1200-byte datagram: seal+open in memory: bare %.1f ns, sealer %.1f ns; "
                "seal+sendmsg: bare %.1f ns, sealer %.1f ns\n",
                lumaro::bench::statistic_name(statistic), ns("BM_BareAead"), ns("BM_Sealer"),
                ns("BM_BareSealSendmsg"), ns("BM_SealerSendmsg"));
  }
  lumaro::bench::print_speed_ratios("seal+open in memory, sealer against bare AEAD",
                                    reporter.speed_ratios("BM_Sealer", "BM_BareAead"), " (goal >= 0.95)");
  lumaro::bench::print_speed_ratios("seal+sendmsg over loopback UDP, sealer against bare AEAD + sendmsg",
                                    reporter.speed_ratios("BM_SealerSendmsg", "BM_BareSealSendmsg"), " (goal >= 0.95)");
  return 0;
}
