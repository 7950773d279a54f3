#include "lumaro/platform/media_foundation_linux.h"

#include "libav_encode.h"
#include "vaapi_backend.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;
}

namespace lumaro::platform::media_foundation::linux {

namespace {

const AVCodec* find_codec(const Guid& subtype, std::string* name) {
  auto try_name = [&](const char* n) -> const AVCodec* {
    const AVCodec* c = avcodec_find_encoder_by_name(n);
    if (c && name) *name = n;
    return c;
  };
  if (subtype == MFVideoFormat_H264) return try_name("libx264");
  if (subtype == MFVideoFormat_HEVC) return try_name("libx265");
  if (subtype == MFVideoFormat_AV1) {
    // libaom in real-time mode gives one output per input; SVT-AV1's low-delay mode holds
    // three frames, which an idle desktop would never push out.
    if (const AVCodec* c = try_name("libaom-av1")) return c;
    return try_name("libsvtav1");
  }
  return nullptr;
}

void release_keep(void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<void>*>(opaque); }

class LibavcodecBackend final : public EncoderBackend {
 public:
  LibavcodecBackend(const AVCodec* codec, std::string name) : codec_(codec), name_(std::move(name)) {}
  ~LibavcodecBackend() override { close(); }

  HResult open(const EncoderSettings& settings) override {
    settings_ = settings;
    return open_context();
  }

  std::expected<std::vector<EncodedUnit>, HResult> encode(const Nv12Frame& in, bool keyframe) override {
    if (reopen_) {
      reopen_ = false;
      free_context();
      const HResult hr = open_context();
      if (failed(hr)) return std::unexpected(hr);
    }
    if (!ctx_) return std::unexpected(MF_E_NOT_INITIALIZED);
    AVFrame* frame = av_frame_alloc();
    if (!frame) return std::unexpected(E_OUTOFMEMORY);
    frame->width = static_cast<int>(in.planes.width);
    frame->height = static_cast<int>(in.planes.height);
    frame->format = ctx_->pix_fmt;
    const std::size_t luma = std::size_t{in.planes.pitch} * in.planes.height;
    // The luma plane (and, for NV12 input, the chroma plane) is the surface itself: the codec
    // holds the input sample until it lets go of the frame.
    frame->buf[0] = av_buffer_create(in.planes.y, static_cast<int>(luma), release_keep,
                                     new std::shared_ptr<void>(in.keep), AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) {
      av_frame_free(&frame);
      return std::unexpected(E_OUTOFMEMORY);
    }
    frame->data[0] = in.planes.y;
    frame->linesize[0] = static_cast<int>(in.planes.pitch);
    if (ctx_->pix_fmt == AV_PIX_FMT_NV12) {
      frame->buf[1] = av_buffer_create(in.planes.uv, static_cast<int>(luma / 2), release_keep,
                                       new std::shared_ptr<void>(in.keep), AV_BUFFER_FLAG_READONLY);
      frame->data[1] = in.planes.uv;
      frame->linesize[1] = static_cast<int>(in.planes.pitch);
    } else {
      const int cw = static_cast<int>(in.planes.width / 2);
      const int ch = static_cast<int>(in.planes.height / 2);
      frame->buf[1] = av_buffer_pool_get(chroma_pool_);
      if (frame->buf[1]) {
        std::uint8_t* u = frame->buf[1]->data;
        std::uint8_t* v = u + std::size_t(cw) * ch;
        for (int y = 0; y < ch; ++y) {
          const std::uint8_t* s = in.planes.uv + std::size_t(y) * in.planes.pitch;
          std::uint8_t* du = u + std::size_t(y) * cw;
          std::uint8_t* dv = v + std::size_t(y) * cw;
          for (int x = 0; x < cw; ++x) {
            du[x] = s[2 * x];
            dv[x] = s[2 * x + 1];
          }
        }
        frame->data[1] = u;
        frame->data[2] = v;
        frame->linesize[1] = cw;
        frame->linesize[2] = cw;
      }
    }
    if (!frame->buf[1]) {
      av_frame_free(&frame);
      return std::unexpected(E_OUTOFMEMORY);
    }
    frame->pts = next_pts_++;
    frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    return encode_and_collect(ctx_, packet_, frame, in.time, in.duration, times_);
  }

  HResult set_bitrate(std::uint32_t bps) override {
    settings_.bitrate_bps = bps;
    if (!ctx_) return S_OK;
    if (name_ == "libx264") {
      // Picked up by the wrapper's reconfiguration before the next frame.
      apply_rate(ctx_);
    } else {
      reopen_ = true;
    }
    return S_OK;
  }

  void close() override {
    free_context();
    if (packet_) av_packet_free(&packet_);
    if (chroma_pool_) av_buffer_pool_uninit(&chroma_pool_);
  }

 private:

  void apply_rate(AVCodecContext* c) const {
    const std::int64_t rate = settings_.bitrate_bps ? settings_.bitrate_bps : 8'000'000;
    c->bit_rate = rate;
    const bool constrained = !settings_.rate_control_mode ||
                             *settings_.rate_control_mode == eAVEncCommonRateControlMode_CBR ||
                             *settings_.rate_control_mode == eAVEncCommonRateControlMode_LowDelayVBR ||
                             *settings_.rate_control_mode == eAVEncCommonRateControlMode_PeakConstrainedVBR;
    if (constrained && name_ != "libsvtav1") {
      c->rc_max_rate = rate;
      // A quarter second of buffer: low delay without starving keyframes.
      c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(rate / 4, std::numeric_limits<int>::max()));
    }
  }

  HResult open_context() {
    if (!packet_) packet_ = av_packet_alloc();
    if (!packet_) return E_OUTOFMEMORY;
    ctx_ = avcodec_alloc_context3(codec_);
    if (!ctx_) return E_OUTOFMEMORY;
    ctx_->width = static_cast<int>(settings_.width);
    ctx_->height = static_cast<int>(settings_.height);
    const Rational fr = settings_.frame_rate.numerator ? settings_.frame_rate : Rational{60, 1};
    ctx_->framerate = AVRational{static_cast<int>(fr.numerator), static_cast<int>(fr.denominator)};
    ctx_->time_base = AVRational{static_cast<int>(fr.denominator), static_cast<int>(fr.numerator)};
    ctx_->pix_fmt = name_ == "libx264" ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    ctx_->max_b_frames = static_cast<int>(settings_.b_frames.value_or(0));
    ctx_->gop_size = static_cast<int>(std::min<std::uint32_t>(settings_.gop_size.value_or(65535), 65535));
    ctx_->color_range = AVCOL_RANGE_MPEG;
    ctx_->colorspace = AVCOL_SPC_BT709;
    ctx_->color_primaries = AVCOL_PRI_BT709;
    ctx_->color_trc = AVCOL_TRC_BT709;
    apply_rate(ctx_);
    const int threads = software_encoder_threads(settings_.width, settings_.height, usable_cores());
    ctx_->thread_count = threads;
    AVDictionary* opts = nullptr;
    if (name_ == "libx264") {
      av_dict_set(&opts, "preset", "ultrafast", 0);
      av_dict_set(&opts, "tune", "zerolatency", 0);
      av_dict_set(&opts, "forced-idr", "1", 0);
      if (settings_.profile && *settings_.profile == eAVEncH264VProfile_High) av_dict_set(&opts, "profile", "high", 0);
    } else if (name_ == "libx265") {
      ctx_->thread_count = 1;  // one frame thread: no frame delay
      av_dict_set(&opts, "preset", "ultrafast", 0);
      av_dict_set(&opts, "tune", "zerolatency", 0);
      av_dict_set(&opts, "forced-idr", "1", 0);
      const std::string params =
          fmt::format("log-level=error:repeat-headers=1:annexb=1:bframes=0:pools={}", threads);
      av_dict_set(&opts, "x265-params", params.c_str(), 0);
    } else if (name_ == "libsvtav1") {
      setenv("SVT_LOG", "1", 0);
      av_dict_set(&opts, "preset", "12", 0);
      av_dict_set(&opts, "svtav1-params", "pred-struct=1", 0);
    } else {
      av_dict_set(&opts, "usage", "realtime", 0);
      av_dict_set(&opts, "cpu-used", "8", 0);
      av_dict_set(&opts, "lag-in-frames", "0", 0);
      av_dict_set(&opts, "row-mt", "1", 0);
      av_dict_set(&opts, "tiles", "2x2", 0);
    }
    const int err = avcodec_open2(ctx_, codec_, &opts);
    av_dict_free(&opts);
    if (err < 0) {
      avcodec_free_context(&ctx_);
      return from_averror(err);
    }
    if (ctx_->pix_fmt != AV_PIX_FMT_NV12 && !chroma_pool_) {
      chroma_pool_ = av_buffer_pool_init(static_cast<int>(settings_.width / 2 * (settings_.height / 2) * 2),
                                         av_buffer_alloc);
      if (!chroma_pool_) return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  void free_context() {
    if (ctx_) avcodec_free_context(&ctx_);
  }

  const AVCodec* codec_;
  std::string name_;
  EncoderSettings settings_;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVBufferPool* chroma_pool_ = nullptr;
  std::int64_t next_pts_ = 0;
  std::deque<InputStamp> times_;
  bool reopen_ = false;
};

struct QuietLibav {
  QuietLibav() { av_log_set_level(AV_LOG_ERROR); }
};

void quiet() { static QuietLibav once; }

class LinuxCatalog final : public TransformCatalog {
 public:
  std::expected<std::vector<ComPtr<MfActivate>>, HResult> enumerate(
      const Guid& category, std::uint32_t flags, const std::optional<MftRegisterTypeInfo>& input,
      const std::optional<MftRegisterTypeInfo>& output) override {
    // One set of encoders per adapter, in adapter order.
    std::vector<std::uint64_t> luids;
    if (auto factory = create_dxgi_factory1(); factory && *factory) {
      for (std::uint32_t i = 0;; ++i) {
        auto adapter = (*factory)->enum_adapters1(i);
        if (!adapter || !*adapter) break;
        auto desc = (*adapter)->get_desc1();
        if (!desc) continue;
        luids.push_back(std::uint64_t{desc->adapter_luid.low_part} |
                        std::uint64_t{static_cast<std::uint32_t>(desc->adapter_luid.high_part)} << 32);
      }
    }
    std::vector<EncoderCatalog::Entry> entries;
    for (std::uint64_t luid : luids) {
      for (const auto& e : available_encoders()) {
        entries.push_back({e.subtype, [e, luid]() -> ComPtr<MfActivate> {
                             auto activation = std::make_shared<EncoderActivation>(
                                 [e]() -> std::expected<std::shared_ptr<EncoderTransform>, HResult> {
                                   auto backend = make_encoder_backend(e);
                                   if (!backend) return std::unexpected(E_NOTIMPL);
                                   return std::make_shared<EncoderTransform>(libavcodec_transform_options(e.subtype),
                                                                             std::move(backend), nullptr);
                                 });
                             activation->set_string(MFT_FRIENDLY_NAME_Attribute, e.friendly_name);
                             std::array<std::uint8_t, 8> blob{};
                             for (int i = 0; i < 8; ++i) blob[i] = static_cast<std::uint8_t>(luid >> (8 * i));
                             activation->set_blob(MFT_ENUM_ADAPTER_LUID, blob);
                             activation->set_uint32(MF_TRANSFORM_ASYNC, 1);
                             return activation;
                           }});
      }
    }
    return EncoderCatalog(std::move(entries)).enumerate(category, flags, input, output);
  }
};

std::vector<LinuxEncoder> software_encoders() {
  std::vector<LinuxEncoder> list;
  std::string name;
  if (find_codec(MFVideoFormat_H264, &name)) list.push_back({MFVideoFormat_H264, name, u"libx264 H.264 encoder", {}});
  if (find_codec(MFVideoFormat_HEVC, &name)) list.push_back({MFVideoFormat_HEVC, name, u"libx265 HEVC encoder", {}});
  if (find_codec(MFVideoFormat_AV1, &name)) {
    std::u16string friendly = name == "libsvtav1" ? u"SVT-AV1 encoder" : u"libaom AV1 encoder";
    list.push_back({MFVideoFormat_AV1, name, std::move(friendly), {}});
  }
  return list;
}

}  // namespace

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

int software_encoder_threads(std::uint32_t width, std::uint32_t height, unsigned cores) {
  constexpr std::uint64_t PIXELS_PER_THREAD = 1920 * 1080 / 4;
  constexpr std::uint64_t MOST = 8;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t wanted = (pixels + PIXELS_PER_THREAD - 1) / PIXELS_PER_THREAD;
  return static_cast<int>(std::max<std::uint64_t>(1, std::min({wanted, MOST, std::uint64_t{cores}})));
}

std::vector<LinuxEncoder> available_encoders() {
  quiet();
  // LUMARO_VAAPI=0 takes effect at every listing, also after the probe ran.
  if (!vaapi_wanted(std::getenv("LUMARO_VAAPI"))) return software_encoders();
  return choose_encoders(software_encoders(), vaapi_facts());
}

std::unique_ptr<EncoderBackend> make_encoder_backend(const LinuxEncoder& encoder) {
  quiet();
  if (!encoder.device.empty()) return make_vaapi_backend(encoder.codec, encoder.device);
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder.codec.c_str());
  if (!codec) return nullptr;
  return std::make_unique<LibavcodecBackend>(codec, encoder.codec);
}

void install_libavcodec_encoders() { install_transform_catalog(std::make_shared<LinuxCatalog>()); }

std::unique_ptr<EncoderBackend> make_libavcodec_backend(const Guid& subtype) {
  quiet();
  std::string name;
  const AVCodec* codec = find_codec(subtype, &name);
  if (!codec) return nullptr;
  return std::make_unique<LibavcodecBackend>(codec, std::move(name));
}

EncoderTransformOptions libavcodec_transform_options(const Guid& subtype) {
  EncoderTransformOptions o;
  o.subtype = subtype;
  o.worker_thread = true;
  o.input_slots = 1;
  o.provides_samples = true;
  o.max_width = 8192;
  o.max_height = 8192;
  return o;
}

}  // namespace lumaro::platform::media_foundation::linux
