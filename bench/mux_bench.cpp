// LMUX datagram records through a local socket pair (send_datagram on one link, recv_datagram
// on the other) against raw writes of the same wire bytes (5-byte header + 1200-byte payload)
// on the same kind of socket pair, read back by a plain reader in 64 KiB blocks. Both move one
// batch of records per iteration; the summary gives the ratio of their byte rates.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "lumaro/base/bytes.h"
#include "lumaro/base/thread.h"
#include "lumaro/transport/mux_link.h"

namespace {

using namespace lumaro;
using namespace std::chrono_literals;

constexpr std::size_t kPayload = 1200;
constexpr std::size_t kRecord = transport::MUX_RECORD_HEADER + kPayload;
constexpr int kBatch = 32;

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int release(int i) {
    int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
};

transport::MuxLink start_link(int fd) {
  auto stream = transport::local_socket_stream(fd);
  if (!stream) throw std::runtime_error(stream.error().text());
  auto link = transport::MuxLink::start(std::move(*stream));
  if (!link) throw std::runtime_error(link.error().text());
  return std::move(*link);
}

void BM_MuxDatagrams(benchmark::State& state) {
  SocketPair pair;
  transport::MuxLink sender = start_link(pair.release(0));
  transport::MuxLink receiver = start_link(pair.release(1));
  base::Bytes payload(kPayload, 0x5a);
  std::array<std::uint8_t, 2048> buffer{};
  // The first datagram also carries the preamble through; keep it out of the timing.
  if (!sender.send_datagram(payload) || !receiver.recv_datagram(buffer, 5s)) {
    state.SkipWithError("warm-up failed");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!sender.send_datagram(payload)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    for (int i = 0; i < kBatch; ++i) {
      auto got = receiver.recv_datagram(buffer, 5s);
      if (!got || !*got || **got != kPayload) {
        state.SkipWithError("receive failed");
        return;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  if (receiver.datagrams_dropped() != 0) state.SkipWithError("datagrams were dropped");
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(kRecord));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The reference: the same wire bytes written by the benchmark thread and taken off the socket
// by a plain reader thread in 64 KiB blocks (as the link's reader does, without parsing or
// queueing); the benchmark thread waits until the batch has been read.
class PlainReader {
 public:
  explicit PlainReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~PlainReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  // Waits until `total` bytes have been read since the start.
  bool wait_for_total(std::uint64_t total) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, 5s, [&] { return read_ >= total; });
  }

 private:
  void run() {
    base::set_current_thread_name("plain-read");
    std::vector<std::uint8_t> block(transport::MUX_READ_SIZE);
    for (;;) {
      ssize_t n = ::recv(fd_, block.data(), block.size(), 0);
      if (n <= 0) return;
      benchmark::DoNotOptimize(block.data());
      {
        std::lock_guard lock(mutex_);
        read_ += static_cast<std::uint64_t>(n);
      }
      ready_.notify_one();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::uint64_t read_ = 0;
  std::thread thread_;
};

base::Bytes raw_record() {
  base::Bytes record;
  base::ByteWriter(record).u8(1).u32(kPayload).bytes(base::Bytes(kPayload, 0x5a));
  return record;
}

bool write_batch(int fd, const base::Bytes& record) {
  for (int i = 0; i < kBatch; ++i) {
    if (::send(fd, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size())) return false;
  }
  return true;
}

void BM_RawRecords(benchmark::State& state) {
  SocketPair pair;
  base::Bytes record = raw_record();
  PlainReader reader(pair.fds[1]);
  std::uint64_t total = 0;
  for (auto _ : state) {
    if (!write_batch(pair.fds[0], record)) {
      state.SkipWithError("write failed");
      return;
    }
    total += kBatch * kRecord;
    if (!reader.wait_for_total(total)) {
      state.SkipWithError("read failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(kRecord));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The socket's own cost: the same writes read back on the benchmark thread itself (no thread
// hand-over).
void BM_RawRecordsSameThread(benchmark::State& state) {
  SocketPair pair;
  base::Bytes record = raw_record();
  std::vector<std::uint8_t> block(transport::MUX_READ_SIZE);
  for (auto _ : state) {
    if (!write_batch(pair.fds[0], record)) {
      state.SkipWithError("write failed");
      return;
    }
    std::size_t want = kBatch * kRecord;
    while (want > 0) {
      ssize_t n = ::recv(pair.fds[1], block.data(), std::min(block.size(), want), 0);
      if (n <= 0) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(block.data());
      want -= static_cast<std::size_t>(n);
    }
  }
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(kRecord));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_MuxDatagrams)->UseRealTime();
BENCHMARK(BM_RawRecords)->UseRealTime();
BENCHMARK(BM_RawRecordsSameThread)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::RepetitionReporter reporter(bench::Figure::bytes_per_second);
  if (!bench::run_benchmarks(argc, argv, reporter, bench::MANY_INTERLEAVED_REPETITIONS)) return 1;
  for (auto statistic : bench::SUMMARY_STATISTICS) {
    auto rate = [&](const char* name) { return reporter.get(statistic, name); };
    const char* which = bench::statistic_name(statistic);
    double mux = rate("BM_MuxDatagrams");
    double raw = rate("BM_RawRecords");
    double same = rate("BM_RawRecordsSameThread");
    if (mux > 0 && raw > 0) {
      std::printf("summary (%s): LMUX datagrams %.1f MB/s, raw records with a reader thread %.1f MB/s, "
                  "ratio %.3f (goal >= 0.95)\n",
                  which, mux / 1e6, raw / 1e6, mux / raw);
    }
    if (mux > 0 && same > 0) {
      std::printf("summary (%s): raw records read on the benchmark thread %.1f MB/s, ratio %.3f (goal >= 0.9)\n",
                  which, same / 1e6, mux / same);
    }
  }
  bench::print_speed_ratios("LMUX datagrams against raw records with a reader thread",
                            reporter.speed_ratios("BM_MuxDatagrams", "BM_RawRecords"), " (goal >= 0.95)");
  bench::print_speed_ratios("LMUX datagrams against raw records read on the benchmark thread",
                            reporter.speed_ratios("BM_MuxDatagrams", "BM_RawRecordsSameThread"), " (goal >= 0.9)");
  return 0;
}
