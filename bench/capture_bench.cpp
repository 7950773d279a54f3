// CPU of the X11 desktop capture: the share of a core the capturing thread uses while it waits
// for and acquires the frames of a 1920x1080 screen, as the frame loop does (acquire with a
// 100 ms wait, release), on a private Xvfb.
//
// Two desktops: still (nothing is drawn) and moving (another thread moves a 480x270 rectangle
// over the background every 16 ms, as a playing video would). Ours is the duplication on a server
// with DAMAGE, which grabs only what was drawn on; the reference is the same duplication on a
// server started without DAMAGE, which grabs the whole screen and compares it with the last one
// every poll step. Each iteration captures for half a second and counts the thread's CPU time
// (user and system) as its time, so a repetition's time per iteration is the share of a core;
// the server's own work is not counted. The summary gives the share of each side and the ratio
// of interleaved pairs (reference over ours: above 1, ours costs less).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "lumaro/platform/duplication_linux.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/test_support/xvfb_server.h"

using namespace lumaro;
using namespace lumaro::platform::graphics;
using namespace lumaro::platform::duplication;

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr auto WINDOW = std::chrono::milliseconds(500);

double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One private server and a duplication of its screen.
struct Desktop {
  test_support::XvfbServer server;
  std::optional<test_support::XClient> client;
  std::shared_ptr<platform::sim::SimComputer> computer = std::make_shared<platform::sim::SimComputer>();
  ComPtr<DxgiOutputDuplication> duplication;
  std::string error;

  explicit Desktop(bool damage) {
    const std::string xvfb = test_support::find_xvfb();
    if (xvfb.empty()) {
      error = "Xvfb is not installed";
      return;
    }
    std::vector<std::string> extra;
    if (!damage) extra = {"-extension", "DAMAGE"};
    if (!server.start(xvfb, WIDTH, HEIGHT, error, extra)) return;
    client.emplace(server.display());
    client->fill(0, 0, WIDTH, HEIGHT, 0x336699);
    platform::sim::AdapterSpec adapter;
    adapter.description = u"GPU";
    computer->add_adapter(adapter);
    auto factory = sim::create_sim_factory(computer);
    auto created =
        d3d11_create_device(*(*factory)->enum_adapters1(0), D3D_DRIVER_TYPE_UNKNOWN, 0, {}, D3D11_SDK_VERSION);
    auto output = linux::open_x11_output(server.display());
    if (!created || !output) {
      error = "no device or no output";
      return;
    }
    auto made = (*(*output)->query_output1())->duplicate_output(created->device);
    if (!made) {
      error = "the screen cannot be duplicated";
      return;
    }
    duplication = *made;
    if (auto first = duplication->acquire_next_frame(2000)) duplication->release_frame();
  }
};

Desktop& desktop(bool damage) {
  static Desktop with(true);
  static Desktop without(false);
  return damage ? with : without;
}

// Moves a rectangle over the background every 16 ms while it lives.
class Mover {
 public:
  explicit Mover(const std::string& display)
      : thread_([display](std::stop_token stop) {
          test_support::XClient c(display);
          int x = 0;
          while (!stop.stop_requested()) {
            c.fill(static_cast<std::int16_t>(x), 400, 480, 270, 0x336699);
            x = (x + 8) % (WIDTH - 480);
            c.fill(static_cast<std::int16_t>(x), 400, 480, 270, 0xFF8000 + static_cast<std::uint32_t>(x));
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
          }
        }) {}

 private:
  std::jthread thread_;
};

void BM_Capture(benchmark::State& state, bool damage, bool moving) {
  Desktop& d = desktop(damage);
  if (!d.duplication) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  std::optional<Mover> mover;
  if (moving) mover.emplace(d.server.display());
  std::uint64_t frames = 0;
  double cpu_total = 0;
  const auto before = *linux::x11_grab_counts(*d.duplication);
  for (auto _ : state) {
    const double cpu0 = thread_cpu_seconds();
    const auto end = std::chrono::steady_clock::now() + WINDOW;
    while (std::chrono::steady_clock::now() < end) {
      auto frame = d.duplication->acquire_next_frame(100);
      if (!frame) continue;
      if (frame->info.last_present_time != 0) ++frames;
      d.duplication->release_frame();
    }
    const double cpu = thread_cpu_seconds() - cpu0;
    cpu_total += cpu;
    state.SetIterationTime(std::max(cpu, 1e-6) * (1.0 / std::chrono::duration<double>(WINDOW).count()));
  }
  const auto after = *linux::x11_grab_counts(*d.duplication);
  const double seconds = static_cast<double>(state.iterations()) * std::chrono::duration<double>(WINDOW).count();
  state.counters["core_%"] = 100.0 * cpu_total / seconds;
  state.counters["images/s"] = static_cast<double>(frames) / seconds;
  state.counters["Mpixel_grabbed/s"] = static_cast<double>(after.pixels - before.pixels) / seconds / 1e6;
}

void register_benchmarks() {
  for (const bool moving : {false, true}) {
    for (const bool damage : {true, false}) {
      const std::string name = std::string("BM_Capture_") + (moving ? "moving" : "still") + (damage ? "" : "_full_grab");
      benchmark::RegisterBenchmark(name.c_str(), BM_Capture, damage, moving)
          ->UseManualTime()
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_benchmarks();
  bench::RepetitionReporter reporter(bench::Figure::seconds_per_iteration);
  if (!bench::run_benchmarks(argc, argv, reporter, bench::INTERLEAVED_REPETITIONS)) return 1;
  for (const char* kind : {"still", "moving"}) {
    const std::string ours = std::string("BM_Capture_") + kind;
    const std::string reference = ours + "_full_grab";
    std::printf("summary: %s 1080p desktop: capture thread %.2f %% of a core (median), full grab and compare %.2f %%\n",
                kind, 100.0 * reporter.median(ours), 100.0 * reporter.median(reference));
    const std::string what = std::string(kind) + " desktop, full grab over damage capture";
    bench::print_speed_ratios(what.c_str(), reporter.speed_ratios(ours, reference),
                              std::string(kind) == "still" ? " (goal: ours under 2 % of a core)" : "");
  }
  return 0;
}
