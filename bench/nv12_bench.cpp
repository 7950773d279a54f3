// The CPU BGRA-to-NV12 conversion at 1920 x 1080 against libyuv's ARGBToNV12 on the same
// picture (the fastest library conversion, its own SIMD paths), and a bare memcpy of the same
// BGRA bytes, the least any pass over the picture costs. The blit's scaled conversion (2560 x
// 1440 down to 1920 x 1080, bilinear, in bands) against libyuv's bilinear ARGBScale followed by
// ARGBToNV12.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include "bench_report.h"
#include "lumaro/platform/d3d11_video.h"

namespace {

using namespace lumaro;

constexpr std::uint32_t W = 1920;
constexpr std::uint32_t H = 1080;

constexpr std::uint32_t SCALED_W = 2560;
constexpr std::uint32_t SCALED_H = 1440;

std::vector<std::uint8_t> noise(std::size_t bytes) {
  std::vector<std::uint8_t> v(bytes);
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

const std::vector<std::uint8_t>& picture() {
  static const auto bgra = noise(std::size_t(W) * H * 4);
  return bgra;
}

const std::vector<std::uint8_t>& large_picture() {
  static const auto bgra = noise(std::size_t(SCALED_W) * SCALED_H * 4);
  return bgra;
}

void BM_Conversion(benchmark::State& state) {
  std::vector<std::uint8_t> y(std::size_t(W) * H), uv(std::size_t(W) * H / 2);
  const auto& src = picture();
  for (auto _ : state) {
    platform::media_foundation::convert_bgra_to_nv12(
        src.data(), W, H, W * 4, platform::media_foundation::Nv12Planes{y.data(), uv.data(), W, H, W});
    benchmark::DoNotOptimize(y.data());
    benchmark::DoNotOptimize(uv.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// The blit's conversion: the same rows in bands on the conversion threads and the caller.
void BM_ConversionBanded(benchmark::State& state) {
  std::vector<std::uint8_t> y(std::size_t(W) * H), uv(std::size_t(W) * H / 2);
  const auto& src = picture();
  for (auto _ : state) {
    platform::media_foundation::convert_bgra_to_nv12_banded(
        src.data(), W, H, W * 4, platform::media_foundation::Nv12Planes{y.data(), uv.data(), W, H, W});
    benchmark::DoNotOptimize(y.data());
    benchmark::DoNotOptimize(uv.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// The blit's conversion of a larger picture to the stream size.
void BM_ScaledBanded(benchmark::State& state) {
  std::vector<std::uint8_t> y(std::size_t(W) * H), uv(std::size_t(W) * H / 2);
  const auto& src = large_picture();
  for (auto _ : state) {
    platform::media_foundation::convert_bgra_to_nv12_banded(
        src.data(), SCALED_W, SCALED_H, SCALED_W * 4,
        platform::media_foundation::Nv12Planes{y.data(), uv.data(), W, H, W});
    benchmark::DoNotOptimize(y.data());
    benchmark::DoNotOptimize(uv.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LibyuvScaled(benchmark::State& state) {
  std::vector<std::uint8_t> scaled(std::size_t(W) * H * 4);
  std::vector<std::uint8_t> y(std::size_t(W) * H), uv(std::size_t(W) * H / 2);
  const auto& src = large_picture();
  for (auto _ : state) {
    if (libyuv::ARGBScale(src.data(), SCALED_W * 4, SCALED_W, SCALED_H, scaled.data(), W * 4, W, H,
                          libyuv::kFilterBilinear) != 0 ||
        libyuv::ARGBToNV12(scaled.data(), W * 4, y.data(), W, uv.data(), W, W, H) != 0) {
      state.SkipWithError("libyuv");
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::DoNotOptimize(uv.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Libyuv(benchmark::State& state) {
  std::vector<std::uint8_t> y(std::size_t(W) * H), uv(std::size_t(W) * H / 2);
  const auto& src = picture();
  for (auto _ : state) {
    if (libyuv::ARGBToNV12(src.data(), W * 4, y.data(), W, uv.data(), W, W, H) != 0) state.SkipWithError("libyuv");
    benchmark::DoNotOptimize(y.data());
    benchmark::DoNotOptimize(uv.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Copy(benchmark::State& state) {
  const auto& src = picture();
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Conversion)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConversionBanded)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScaledBanded)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libyuv)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibyuvScaled)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RepetitionReporter reporter(bench::Figure::seconds_per_iteration);
  if (!bench::run_benchmarks(argc, argv, reporter, bench::INTERLEAVED_REPETITIONS)) return 1;
  for (auto statistic : bench::SUMMARY_STATISTICS) {
    const double conversion = reporter.get(statistic, "BM_Conversion");
    const double libyuv = reporter.get(statistic, "BM_Libyuv");
    const double copy = reporter.get(statistic, "BM_Copy");
    if (conversion > 0 && libyuv > 0 && copy > 0) {
      std::printf("summary (%s): 1920x1080 BGRA to NV12: ours %.0f us; libyuv ARGBToNV12 %.0f us; memcpy %.0f us\n",
                  bench::statistic_name(statistic), conversion * 1e6, libyuv * 1e6, copy * 1e6);
    }
  }
  bench::print_speed_ratios("1920x1080 BGRA to NV12, ours against libyuv",
                            reporter.speed_ratios("BM_Conversion", "BM_Libyuv"), " (goal >= 1.0)");
  bench::print_speed_ratios("1920x1080 BGRA to NV12, the blit's banded conversion against one thread",
                            reporter.speed_ratios("BM_ConversionBanded", "BM_Conversion"));
  bench::print_speed_ratios("2560x1440 BGRA to 1920x1080 NV12, the blit's banded scaled conversion against libyuv "
                            "ARGBScale (bilinear) + ARGBToNV12",
                            reporter.speed_ratios("BM_ScaledBanded", "BM_LibyuvScaled"));
  return 0;
}
