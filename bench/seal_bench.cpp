// Sealing and opening one 1200-byte datagram through the DatagramSealer (over an in-memory
// link) against the bare ChaCha20-Poly1305 calls on the same bytes. Prints the ratio of their
// times (bare / sealer); 1.0 means the sealer costs nothing beyond the cipher.
#include <benchmark/benchmark.h>
#include <sodium.h>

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

void BM_BareAead(benchmark::State& state) {
  const auto k = bench_key();
  const auto plain = plain_datagram();
  std::array<std::uint8_t, MAX_SEALED_DATAGRAM> wire{};
  std::array<std::uint8_t, MAX_PLAIN_DATAGRAM> out{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    ++counter;
    unsigned long long tag_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(wire.data() + 8, wire.data() + 8 + plain.size(), &tag_len,
                                                       plain.data(), plain.size(), nullptr, 0, nullptr,
                                                       nonce.data(), k.data());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, wire.data() + 8, plain.size(),
                                                           wire.data() + 8 + plain.size(), nullptr, 0, nonce.data(),
                                                           k.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * MAX_SEALED_DATAGRAM);
}

BENCHMARK(BM_BareAead)->Repetitions(5);
BENCHMARK(BM_Sealer)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  lumaro::bench::RepetitionReporter reporter(lumaro::bench::Figure::seconds_per_iteration,
                                             benchmark::ConsoleReporter::OO_Tabular);
  if (!lumaro::bench::run_benchmarks(argc, argv, reporter)) return 1;
  const double bare = reporter.best("BM_BareAead") * 1e9;
  const double sealer = reporter.best("BM_Sealer") * 1e9;
  if (bare > 0 && sealer > 0) {
    std::printf("seal+open of a 1200-byte datagram: bare %.1f ns, sealer %.1f ns, ratio (bare / sealer) %.3f\n", bare,
                sealer, bare / sealer);
  }
  return 0;
}
