// One full secure handshake with pairing (the host's accept_secure_client against the test
// device over an in-memory control link: Noise XX, sealed introduction, SPAKE2 with the code,
// both MACs, the keyring update, AuthStatus) against the bare curve operations it cannot do
// without, done directly with libsodium:
//   X25519: 2 ephemeral key generations and the 6 Diffie-Hellman operations of Noise XX
//           (ee, es, se on each side);
//   Ed25519: per SPAKE2 side 1 base-point multiplication (x·G) and 3 variable-point
//           multiplications (w·M or w·N, w·N or w·M to unblind, x·(peer − w·N)), both sides.
// The summary gives handshake time / bare time: 1.0 would mean nothing beyond those operations.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_report.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_device/memory_control.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/transport/pairing_window.h"
#include "lumaro/transport/secure_handshake.h"

namespace {

using namespace std::chrono_literals;
namespace td = lumaro::test_device;
namespace tr = lumaro::transport;
namespace bench = lumaro::bench;

constexpr int kX25519Base = 2;
constexpr int kX25519Dh = 6;
constexpr int kEd25519Base = 2;
constexpr int kEd25519Var = 6;

// Runs jobs on one long-lived thread, so that thread start-up is not part of the measurement.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      job_ = std::move(job);
      done_ = false;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_; });
      if (stop_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool done_ = true;
  bool stop_ = false;
  std::thread thread_;
};

void BM_HandshakeWithPairing(benchmark::State& state) {
  auto keyring = tr::Keyring::open(std::make_unique<lumaro::secret_store::FakeSecretStore>(
      std::make_shared<lumaro::secret_store::FakeSecretStoreState>()));
  if (!keyring) {
    state.SkipWithError("keyring");
    return;
  }
  auto window = tr::PairingWindow::create("Bench PC", 1, *keyring, tr::PairingSettings{});
  td::SecureClient device(td::DeviceIdentity::generate("Bench tablet"));
  Worker worker;
  bool ok = true;
  for (auto _ : state) {
    td::ConnectOptions options;
    options.method = lumaro::protocol::PairingMethod::Code;
    options.code = window->open();
    td::MemoryControlPair pair = td::make_memory_control_pair();
    bool device_ok = false;
    worker.post([&] {
      auto session = device.connect(std::move(pair.device), options);
      device_ok = session && session->status.status == lumaro::protocol::AuthStatusCode::Accepted;
    });
    auto client = tr::accept_secure_client(std::move(pair.host), *window, false, 5s);
    worker.wait();
    ok = ok && client.has_value() && client->paired_now && device_ok;
    benchmark::DoNotOptimize(client);
  }
  if (!ok) state.SkipWithError("a handshake failed");
}

void BM_BareCurveOperations(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init");
    return;
  }
  std::array<unsigned char, crypto_scalarmult_SCALARBYTES> x_scalar{};
  std::array<unsigned char, crypto_scalarmult_BYTES> x_point{};
  std::array<unsigned char, crypto_scalarmult_BYTES> x_out{};
  randombytes_buf(x_scalar.data(), x_scalar.size());
  crypto_scalarmult_base(x_point.data(), x_scalar.data());
  std::array<unsigned char, crypto_core_ed25519_SCALARBYTES> e_scalar{};
  std::array<unsigned char, crypto_core_ed25519_BYTES> e_point{};
  std::array<unsigned char, crypto_core_ed25519_BYTES> e_out{};
  crypto_core_ed25519_scalar_random(e_scalar.data());
  if (crypto_scalarmult_ed25519_base_noclamp(e_point.data(), e_scalar.data()) != 0) {
    state.SkipWithError("ed25519 base");
    return;
  }
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < kX25519Base; ++i) crypto_scalarmult_base(x_out.data(), x_scalar.data());
    for (int i = 0; i < kX25519Dh; ++i) ok &= crypto_scalarmult(x_out.data(), x_scalar.data(), x_point.data()) == 0;
    for (int i = 0; i < kEd25519Base; ++i) {
      ok &= crypto_scalarmult_ed25519_base_noclamp(e_out.data(), e_scalar.data()) == 0;
    }
    for (int i = 0; i < kEd25519Var; ++i) {
      ok &= crypto_scalarmult_ed25519_noclamp(e_out.data(), e_scalar.data(), e_point.data()) == 0;
    }
    benchmark::DoNotOptimize(x_out);
    benchmark::DoNotOptimize(e_out);
  }
  if (!ok) state.SkipWithError("a curve operation failed");
}

BENCHMARK(BM_HandshakeWithPairing)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurveOperations)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RepetitionReporter reporter(bench::Figure::seconds_per_iteration);
  if (!bench::run_benchmarks(argc, argv, reporter, bench::INTERLEAVED_REPETITIONS)) return 1;
  for (auto statistic : bench::SUMMARY_STATISTICS) {
    const double ours = reporter.get(statistic, "BM_HandshakeWithPairing");
    const double bare = reporter.get(statistic, "BM_BareCurveOperations");
    if (ours > 0 && bare > 0) {
      std::printf("summary (%s): handshake with pairing %.1f us, bare curve operations (%d X25519 + %d Ed25519) "
                  "%.1f us, ratio %.2f\n",
                  bench::statistic_name(statistic), ours * 1e6, kX25519Base + kX25519Dh,
                  kEd25519Base + kEd25519Var, bare * 1e6, ours / bare);
    }
  }
  return 0;
}
