// The encoding path against libavcodec driven directly, at 1920 x 1080 on the same frames.
//
// (a) Ours: a captured BGRA texture goes through submit_frame (the CPU video processor's
//     BGRA-to-NV12 conversion into a pooled surface, ProcessInput), the libx264 transform on its
//     work thread, and pump_encoder (events, ProcessOutput, the Annex-B scan), pipelined as the
//     frame loop runs it: the next frame is converted while the previous one encodes.
// (b) Reference: the same BGRA frame is copied as our upload copies it, converted to NV12 by our
//     conversion (the same banded one as ours, so that only the driving of the encoder differs) and
//     libavcodec's libx264 encodes it with the same settings (ultrafast, zero latency, no
//     B-frames, 8000 kbit/s constant rate, long GOP, the thread count our encoder chooses for
//     the frame size on this computer), one frame after the other.
// (b') The reference again with libavcodec's automatic thread count, the default our encoder
//     had before it chose one.
// (c) The conversion alone: our CPU conversion (one thread) against sws_scale.
// The summary gives the ratio of the frame rates of (a) and (b), of (b) and (b') (what the chosen
// thread count gains), each as min/median/max over the interleaved pairs of repetitions and as
// best and median, and, for ours, the latency of a frame from the start of its submit_frame
// to its output from pump_encoder (p50/p95). Both sides time the upload of the picture (ours into
// the captured texture, the reference's into its own buffer).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "lumaro/capture/graphics_device.h"
#include "lumaro/encode/session_encoder.h"
#include "lumaro/host_core/test_image.h"
#include "lumaro/platform/d3d11_video.h"
#include "lumaro/platform/media_foundation_linux.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace lumaro;
using namespace std::chrono_literals;

constexpr std::uint32_t W = 1920;
constexpr std::uint32_t H = 1080;
constexpr std::uint32_t KBPS = 8000;
constexpr std::size_t FRAMES = 8;

using Clock = std::chrono::steady_clock;

// The p-th percentile (0..100) of `v`, in ms; 0 when empty.
double percentile_ms(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Test-image frames, rendered once.
const std::vector<std::vector<std::uint8_t>>& frames() {
  static const auto all = [] {
    std::vector<std::vector<std::uint8_t>> v;
    host_core::TestImage image(W, H);
    for (std::size_t i = 0; i < FRAMES; ++i) {
      image.render(i * 7);
      v.emplace_back(image.pixels().begin(), image.pixels().end());
    }
    return v;
  }();
  return all;
}

struct OurPath {
  capture::GraphicsDevice device;
  platform::graphics::ComPtr<platform::graphics::D3dTexture2D> texture;
  std::optional<encode::SessionEncoder> encoder;
  std::string error;

  OurPath() {
    auto computer = platform::sim::load_scenario(
        "adapter description=\"Bench GPU\" luid=0x42:0 memory_mb=2048\n"
        "output name=\"\\\\\\\\.\\\\DISPLAY1\" width=1920 height=1080\n");
    if (!computer) {
      error = computer.error().text();
      return;
    }
    platform::sim::SimComputer::install(*computer);
    platform::media_foundation::linux::install_libavcodec_encoders();
    auto monitors = capture::enum_adapters_outputs();
    if (!monitors || monitors->empty()) {
      error = "no monitor";
      return;
    }
    auto d = capture::create_d3d_device(monitors->front().adapter);
    if (!d) {
      error = d.error().text();
      return;
    }
    device = *d;
    platform::graphics::Texture2DDesc desc;
    desc.width = W;
    desc.height = H;
    desc.bind_flags = platform::graphics::D3D11_BIND_SHADER_RESOURCE | platform::graphics::D3D11_BIND_RENDER_TARGET;
    texture = *device.device->create_texture_2d(desc, nullptr);
    const encode::EncoderConfig config{W, H, 60000, KBPS, protocol::VideoCodec::h264};
    auto e = encode::open_session_encoder(device, encode::luid_value(monitors->front().adapter_luid), config,
                                          encode::SourceFormat{W, H, 87}, base::Logger(base::null_line_sink()));
    if (!e) {
      error = e.error().text();
      return;
    }
    encoder.emplace(std::move(*e));
  }
};

void BM_OurEncodePath(benchmark::State& state) {
  static OurPath path;
  if (!path.encoder) {
    state.SkipWithError(path.error.c_str());
    return;
  }
  auto& e = *path.encoder;
  std::uint64_t n = 0;
  std::uint64_t bytes = 0;
  std::uint64_t outputs = 0;
  // Frames inside the encoder by pts, with the instant their submit_frame began.
  std::deque<std::pair<std::uint64_t, Clock::time_point>> inside;
  std::vector<double> latency_ms;
  auto collect = [&](host_core::Duration wait) {
    auto out = encode::pump_encoder(e, wait);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return false;
    }
    if (*out) {
      const Clock::time_point now = Clock::now();
      bytes += (*out)->bytes.size();
      ++outputs;
      while (!inside.empty() && inside.front().first <= (*out)->pts_us) {
        if (inside.front().first == (*out)->pts_us) {
          latency_ms.push_back(std::chrono::duration<double, std::milli>(now - inside.front().second).count());
        }
        inside.pop_front();
      }
    }
    return true;
  };
  for (auto _ : state) {
    // The upload is timed here as the reference's copy of the picture is.
    const auto& f = frames()[n % FRAMES];
    path.device.context->update_subresource(path.texture, 0, nullptr, f.data(), W * 4, 0);
    while (e.input_requests == 0) {
      if (!collect(1ms)) return;
    }
    capture::CapturedFrame frame;
    frame.texture = path.texture;
    frame.width = W;
    frame.height = H;
    frame.format = 87;
    const std::uint64_t pts = 100000000 + n * 16667;
    inside.emplace_back(pts, Clock::now());
    auto submitted = encode::submit_frame(e, frame, pts, false);
    if (!submitted) {
      state.SkipWithError(submitted.error().text().c_str());
      return;
    }
    ++n;
    if (!collect(0ms)) return;
  }
  // Outside the timed loop: the frames still inside.
  while (!e.submitted.empty()) {
    if (!collect(5ms)) return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["kB_per_frame"] = outputs ? double(bytes) / double(outputs) / 1000.0 : 0.0;
  state.counters["latency_p50_ms"] = percentile_ms(latency_ms, 50);
  state.counters["latency_p95_ms"] = percentile_ms(latency_ms, 95);
}

struct Reference {
  AVCodecContext* ctx = nullptr;
  SwsContext* sws = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::int64_t pts = 0;
  std::vector<std::uint8_t> upload = std::vector<std::uint8_t>(std::size_t{W} * H * 4);

  // `threads` 0: libavcodec's automatic count.
  explicit Reference(int threads) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return;
    ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = threads;
    ctx->width = W;
    ctx->height = H;
    ctx->framerate = {60, 1};
    ctx->time_base = {1, 60};
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    ctx->max_b_frames = 0;
    ctx->gop_size = 65535;
    ctx->bit_rate = KBPS * 1000;
    ctx->rc_max_rate = KBPS * 1000;
    ctx->rc_buffer_size = KBPS * 1000 / 4;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    av_dict_set(&opts, "profile", "high", 0);
    if (avcodec_open2(ctx, codec, &opts) < 0) avcodec_free_context(&ctx);
    av_dict_free(&opts);
    sws = sws_getContext(W, H, AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                             1 << 16, 1 << 16);
    frame = av_frame_alloc();
    frame->width = W;
    frame->height = H;
    frame->format = AV_PIX_FMT_NV12;
    av_frame_get_buffer(frame, 0);
    packet = av_packet_alloc();
  }
};

// Our conversion of a BGRA picture into an NV12 frame of libavcodec, banded as the blit runs it.
void convert_into(const std::vector<std::uint8_t>& bgra, AVFrame* frame) {
  platform::media_foundation::convert_bgra_to_nv12_banded(
      bgra.data(), W, H, W * 4,
      platform::media_foundation::Nv12Planes{frame->data[0], frame->data[1], W, H,
                                             static_cast<std::uint32_t>(frame->linesize[0])});
}

// The thread count our encoder opens libx264 with at 1920 x 1080 here.
int chosen_threads() {
  namespace mf = platform::media_foundation::linux;
  return mf::software_encoder_threads(W, H, mf::usable_cores());
}

void run_direct(benchmark::State& state, Reference& ref) {
  if (!ref.ctx) {
    state.SkipWithError("libx264 could not be opened");
    return;
  }
  std::uint64_t n = 0;
  std::uint64_t bytes = 0;
  std::uint64_t outputs = 0;
  for (auto _ : state) {
    const auto& f = frames()[n % FRAMES];
    av_frame_make_writable(ref.frame);
    // The same upload and the same conversion as ours, so that only the encoder's driving differs.
    std::copy(f.begin(), f.end(), ref.upload.begin());
    convert_into(ref.upload, ref.frame);
    ref.frame->pts = ref.pts++;
    ref.frame->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ref.ctx, ref.frame) < 0) {
      state.SkipWithError("avcodec_send_frame failed");
      return;
    }
    while (avcodec_receive_packet(ref.ctx, ref.packet) == 0) {
      bytes += static_cast<std::uint64_t>(ref.packet->size);
      ++outputs;
      av_packet_unref(ref.packet);
    }
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["kB_per_frame"] = outputs ? double(bytes) / double(outputs) / 1000.0 : 0.0;
}

void BM_LibavcodecDirect(benchmark::State& state) {
  static Reference ref(chosen_threads());
  run_direct(state, ref);
}

void BM_LibavcodecDirectAutoThreads(benchmark::State& state) {
  static Reference ref(0);
  run_direct(state, ref);
}

void BM_OurConversion(benchmark::State& state) {
  std::vector<std::uint8_t> y(std::size_t(W) * H), uv(std::size_t(W) * H / 2);
  std::uint64_t n = 0;
  for (auto _ : state) {
    platform::media_foundation::convert_bgra_to_nv12(
        frames()[n++ % FRAMES].data(), W, H, W * 4,
        platform::media_foundation::Nv12Planes{y.data(), uv.data(), W, H, W});
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_SwsConversion(benchmark::State& state) {
  static Reference ref(1);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::uint8_t* src[1] = {frames()[n++ % FRAMES].data()};
    const int src_stride[1] = {static_cast<int>(W * 4)};
    sws_scale(ref.sws, src, src_stride, 0, H, ref.frame->data, ref.frame->linesize);
    benchmark::DoNotOptimize(ref.frame->data[0]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

BENCHMARK(BM_OurEncodePath)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavcodecDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavcodecDirectAutoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurConversion)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwsConversion)->UseRealTime()->Unit(benchmark::kMillisecond);

// Also keeps the latency counters of every repetition, by benchmark.
class EncodeReporter : public bench::RepetitionReporter {
 public:
  EncodeReporter() : RepetitionReporter(bench::Figure::items_per_second) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    RepetitionReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      for (const auto& [name, counter] : run.counters) counters_[run.run_name.function_name][name].push_back(counter.value);
    }
  }

  // A counter over the repetitions: the lowest for best, else the median; 0 when none ran.
  double counter(bench::Statistic statistic, const std::string& run, const std::string& name) const {
    const auto found = counters_.find(run);
    if (found == counters_.end()) return 0;
    const auto it = found->second.find(name);
    if (it == found->second.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    if (statistic == bench::Statistic::best) return v.front();
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  EncodeReporter reporter;
  if (!bench::run_benchmarks(argc, argv, reporter, bench::INTERLEAVED_REPETITIONS)) return 1;
  bench::print_speed_ratios("1920x1080 H.264 encode path, ours against libavcodec direct",
                            reporter.speed_ratios("BM_OurEncodePath", "BM_LibavcodecDirect"));
  bench::print_speed_ratios("1920x1080 libx264 direct, chosen threads against automatic threads",
                            reporter.speed_ratios("BM_LibavcodecDirect", "BM_LibavcodecDirectAutoThreads"));
  bench::print_speed_ratios("1920x1080 BGRA to NV12, ours against sws_scale",
                            reporter.speed_ratios("BM_OurConversion", "BM_SwsConversion"));
  for (auto statistic : bench::SUMMARY_STATISTICS) {
    const double ours = reporter.get(statistic, "BM_OurEncodePath");
    const double direct = reporter.get(statistic, "BM_LibavcodecDirect");
    if (ours > 0 && direct > 0) {
      std::printf("summary (%s): 1920x1080 H.264 encode path: ours %.1f frames/s; libavcodec direct %.1f frames/s; "
                  "ratio %.3f\n",
                  bench::statistic_name(statistic), ours, direct, ours / direct);
      const double automatic = reporter.get(statistic, "BM_LibavcodecDirectAutoThreads");
      if (automatic > 0) {
        std::printf("summary (%s): 1920x1080 libx264 direct: %d threads %.1f frames/s; automatic threads %.1f "
                    "frames/s; ratio %.3f\n",
                    bench::statistic_name(statistic), chosen_threads(), direct, automatic, direct / automatic);
      }
      std::printf("summary (%s): 1920x1080 H.264 encode path, submit to out: p50 %.2f ms, p95 %.2f ms\n",
                  bench::statistic_name(statistic), reporter.counter(statistic, "BM_OurEncodePath", "latency_p50_ms"),
                  reporter.counter(statistic, "BM_OurEncodePath", "latency_p95_ms"));
    }
    const double conv = reporter.get(statistic, "BM_OurConversion");
    const double sws = reporter.get(statistic, "BM_SwsConversion");
    if (conv > 0 && sws > 0) {
      std::printf("summary (%s): 1920x1080 BGRA to NV12: ours %.1f frames/s; sws_scale %.1f frames/s; ratio %.3f\n",
                  bench::statistic_name(statistic), conv, sws, conv / sws);
    }
  }
  return 0;
}
