#include "vaapi_backend.h"

#include "libav_encode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>

using namespace lumaro::platform::win32;
}

namespace lumaro::platform::media_foundation::linux {

namespace {

constexpr int kFirstRenderNode = 128;
constexpr int kLastRenderNode = 191;

// The trial frame: small enough to be quick, large enough for every encoder's minimum size.
constexpr std::uint32_t kTrialWidth = 640;
constexpr std::uint32_t kTrialHeight = 480;

// Silences libav's own log lines for the life of the scope (the probe's failures are expected).
class QuietLog {
 public:
  QuietLog() : saved_(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
  ~QuietLog() { av_log_set_level(saved_); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  int saved_;
};

class VaapiBackend final : public EncoderBackend {
 public:
  VaapiBackend(const AVCodec* codec, std::string device) : codec_(codec), device_path_(std::move(device)) {}
  ~VaapiBackend() override { close(); }
  VaapiBackend(const VaapiBackend&) = delete;
  VaapiBackend& operator=(const VaapiBackend&) = delete;

  HResult open(const EncoderSettings& settings) override {
    close();
    settings_ = settings;
    chosen_.reset();
    if (settings_.width == 0 || settings_.height == 0) return E_INVALIDARG;
    int err = av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, device_path_.c_str(), nullptr, 0);
    if (err < 0) {
      device_ = nullptr;
      return from_averror(err);
    }
    frames_ = av_hwframe_ctx_alloc(device_);
    if (!frames_) {
      close();
      return E_OUTOFMEMORY;
    }
    auto* fc = reinterpret_cast<AVHWFramesContext*>(frames_->data);
    fc->format = AV_PIX_FMT_VAAPI;
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = static_cast<int>(settings_.width);
    fc->height = static_cast<int>(settings_.height);
    fc->initial_pool_size = 0;  // surfaces on demand: the codec holds its references a while
    err = av_hwframe_ctx_init(frames_);
    if (err < 0) {
      close();
      return from_averror(err);
    }
    packet_ = av_packet_alloc();
    if (!packet_) {
      close();
      return E_OUTOFMEMORY;
    }
    const HResult hr = open_codec();
    if (failed(hr)) close();
    return hr;
  }

  std::expected<std::vector<EncodedUnit>, HResult> encode(const Nv12Frame& in, bool keyframe) override {
    if (reopen_) {
      reopen_ = false;
      free_context();
      const HResult hr = open_codec();
      if (failed(hr)) return std::unexpected(hr);
    }
    if (!ctx_) return std::unexpected(MF_E_NOT_INITIALIZED);
    if (!in.planes.y || !in.planes.uv) return std::unexpected(E_POINTER);

    AVFrame* sw = av_frame_alloc();
    AVFrame* hw = av_frame_alloc();
    auto drop = [&] {
      av_frame_free(&sw);
      av_frame_free(&hw);
    };
    if (!sw || !hw) {
      drop();
      return std::unexpected(E_OUTOFMEMORY);
    }
    // The planes are copied into a VA surface; the input sample is not held past this call.
    sw->format = AV_PIX_FMT_NV12;
    sw->width = static_cast<int>(std::min(in.planes.width, settings_.width));
    sw->height = static_cast<int>(std::min(in.planes.height, settings_.height));
    sw->data[0] = in.planes.y;
    sw->data[1] = in.planes.uv;
    sw->linesize[0] = static_cast<int>(in.planes.pitch);
    sw->linesize[1] = static_cast<int>(in.planes.pitch);
    int err = av_hwframe_get_buffer(frames_, hw, 0);
    if (err >= 0) err = av_hwframe_transfer_data(hw, sw, 0);
    if (err < 0) {
      drop();
      return std::unexpected(from_averror(err));
    }
    av_frame_free(&sw);
    hw->pts = next_pts_++;
    hw->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    hw->key_frame = keyframe ? 1 : 0;
    return encode_and_collect(ctx_, packet_, hw, in.time, in.duration, times_);
  }

  HResult set_bitrate(std::uint32_t bps) override {
    settings_.bitrate_bps = bps;
    // The VA-API encoders take their rate at open only: reopen before the next frame.
    if (ctx_) reopen_ = true;
    return S_OK;
  }

  void close() override {
    free_context();
    if (packet_) av_packet_free(&packet_);
    if (frames_) av_buffer_unref(&frames_);
    if (device_) av_buffer_unref(&device_);
    reopen_ = false;
    times_.clear();
  }

 private:
  struct Attempt {
    bool low_power;
    const char* rc_mode;
  };

  bool constant_rate() const {
    return !settings_.rate_control_mode || *settings_.rate_control_mode == eAVEncCommonRateControlMode_CBR;
  }

  // Opens the codec with the attempt that worked before, or finds one: the asked rate mode on the
  // normal then the low-power entry point, then (for a refused CBR) peak-constrained VBR.
  HResult open_codec() {
    if (chosen_) return open_context(*chosen_);
    std::vector<Attempt> attempts;
    const char* mode = constant_rate() ? "CBR" : "VBR";
    attempts.push_back({false, mode});
    attempts.push_back({true, mode});
    if (constant_rate()) {
      attempts.push_back({false, "VBR"});
      attempts.push_back({true, "VBR"});
    }
    HResult hr = E_FAIL;
    for (const auto& a : attempts) {
      hr = open_context(a);
      if (!failed(hr)) {
        chosen_ = a;
        return hr;
      }
    }
    return hr;
  }

  HResult open_context(const Attempt& attempt) {
    ctx_ = avcodec_alloc_context3(codec_);
    if (!ctx_) return E_OUTOFMEMORY;
    ctx_->width = static_cast<int>(settings_.width);
    ctx_->height = static_cast<int>(settings_.height);
    const Rational fr = settings_.frame_rate.numerator ? settings_.frame_rate : Rational{60, 1};
    ctx_->framerate = AVRational{static_cast<int>(fr.numerator), static_cast<int>(fr.denominator)};
    ctx_->time_base = AVRational{static_cast<int>(fr.denominator), static_cast<int>(fr.numerator)};
    ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
    ctx_->sw_pix_fmt = AV_PIX_FMT_NV12;
    ctx_->hw_frames_ctx = av_buffer_ref(frames_);
    if (!ctx_->hw_frames_ctx) {
      avcodec_free_context(&ctx_);
      return E_OUTOFMEMORY;
    }
    ctx_->max_b_frames = 0;
    ctx_->gop_size = static_cast<int>(std::min<std::uint32_t>(settings_.gop_size.value_or(65535), 65535));
    ctx_->color_range = AVCOL_RANGE_MPEG;
    ctx_->colorspace = AVCOL_SPC_BT709;
    ctx_->color_primaries = AVCOL_PRI_BT709;
    ctx_->color_trc = AVCOL_TRC_BT709;
    // No global header: the encoder writes its parameter sets into every IDR frame.
    const std::int64_t rate = settings_.bitrate_bps ? settings_.bitrate_bps : 8'000'000;
    ctx_->bit_rate = rate;
    ctx_->rc_max_rate = rate;
    ctx_->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(rate, std::numeric_limits<int>::max()));

    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "async_depth", "1", 0);
    av_dict_set(&opts, "rc_mode", attempt.rc_mode, 0);
    av_dict_set(&opts, "low_power", attempt.low_power ? "1" : "0", 0);
    const int err = avcodec_open2(ctx_, codec_, &opts);
    av_dict_free(&opts);
    if (err < 0) {
      avcodec_free_context(&ctx_);
      return from_averror(err);
    }
    return S_OK;
  }

  void free_context() {
    if (ctx_) avcodec_free_context(&ctx_);
  }

  const AVCodec* codec_;
  const std::string device_path_;
  EncoderSettings settings_;
  AVBufferRef* device_ = nullptr;
  AVBufferRef* frames_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::optional<Attempt> chosen_;
  std::int64_t next_pts_ = 0;
  std::deque<InputStamp> times_;
  bool reopen_ = false;
};

const VaapiCodec* vaapi_codec_for(const Guid& subtype) {
  for (const auto& c : vaapi_codecs()) {
    if (c.subtype == subtype) return &c;
  }
  return nullptr;
}

// Opens `codec` on `device` as a session would and encodes one grey frame.
bool trial_open(const AVCodec* codec, const Guid& subtype, const std::string& device) {
  VaapiBackend backend(codec, device);
  EncoderSettings s;
  s.subtype = subtype;
  s.width = kTrialWidth;
  s.height = kTrialHeight;
  s.frame_rate = Rational{60, 1};
  s.bitrate_bps = 4'000'000;
  s.rate_control_mode = eAVEncCommonRateControlMode_CBR;
  s.b_frames = 0;
  s.gop_size = 65535;
  s.low_latency = true;
  if (failed(backend.open(s))) return false;
  std::vector<std::uint8_t> y(std::size_t{kTrialWidth} * kTrialHeight, 128);
  std::vector<std::uint8_t> uv(std::size_t{kTrialWidth} * kTrialHeight / 2, 128);
  Nv12Frame frame;
  frame.planes = Nv12Planes{y.data(), uv.data(), kTrialWidth, kTrialHeight, kTrialWidth};
  const bool encoded = backend.encode(frame, true).has_value();
  backend.close();
  return encoded;
}

}  // namespace

const std::vector<VaapiCodec>& vaapi_codecs() {
  static const std::vector<VaapiCodec> codecs{
      {MFVideoFormat_H264, "h264_vaapi", u"VA-API H.264 encoder"},
      {MFVideoFormat_HEVC, "hevc_vaapi", u"VA-API HEVC encoder"},
      {MFVideoFormat_AV1, "av1_vaapi", u"VA-API AV1 encoder"},
  };
  return codecs;
}

std::vector<LinuxEncoder> choose_encoders(const std::vector<LinuxEncoder>& software, const VaapiFacts& vaapi) {
  const bool usable = vaapi.enabled && vaapi.device && !vaapi.device->empty();
  std::vector<LinuxEncoder> list;
  for (const Guid& subtype : {MFVideoFormat_H264, MFVideoFormat_HEVC, MFVideoFormat_AV1}) {
    if (usable) {
      const VaapiCodec* known = vaapi_codec_for(subtype);
      const auto trial = std::find_if(vaapi.trials.begin(), vaapi.trials.end(),
                                      [&](const VaapiTrial& t) { return t.subtype == subtype && t.opened; });
      if (known && trial != vaapi.trials.end()) {
        list.push_back({subtype, trial->codec, known->friendly_name, *vaapi.device});
        continue;
      }
    }
    const auto sw = std::find_if(software.begin(), software.end(),
                                 [&](const LinuxEncoder& e) { return e.subtype == subtype; });
    if (sw != software.end()) list.push_back(*sw);
  }
  return list;
}

bool vaapi_wanted(const char* setting) { return !setting || std::strcmp(setting, "0") != 0; }

std::vector<std::string> render_node_candidates(const char* named,
                                                const std::function<bool(const std::string&)>& exists) {
  if (named && *named) return {std::string(named)};
  std::vector<std::string> nodes;
  for (int n = kFirstRenderNode; n <= kLastRenderNode; ++n) {
    std::string path = fmt::format("/dev/dri/renderD{}", n);
    if (exists(path)) nodes.push_back(std::move(path));
  }
  return nodes;
}

VaapiFacts probe_vaapi() {
  VaapiFacts facts;
  facts.enabled = vaapi_wanted(std::getenv("LUMARO_VAAPI"));
  if (!facts.enabled) {
    av_log(nullptr, AV_LOG_DEBUG, "VA-API encoders: turned off by LUMARO_VAAPI=0\n");
    return facts;
  }
  std::vector<std::pair<const VaapiCodec*, const AVCodec*>> present;
  for (const auto& c : vaapi_codecs()) {
    if (const AVCodec* codec = avcodec_find_encoder_by_name(c.codec)) present.emplace_back(&c, codec);
  }
  for (const auto& [c, codec] : present) facts.trials.push_back({c->subtype, c->codec, false});
  if (present.empty()) {
    av_log(nullptr, AV_LOG_DEBUG, "VA-API encoders: none in this libavcodec\n");
    return facts;
  }
  const auto nodes = render_node_candidates(std::getenv("LUMARO_VAAPI_DEVICE"), [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  });
  std::string summary;
  {
    QuietLog quiet;
    for (const auto& node : nodes) {
      AVBufferRef* device = nullptr;
      if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) >= 0) {
        av_buffer_unref(&device);
        facts.device = node;
        break;
      }
    }
    if (facts.device) {
      for (std::size_t i = 0; i < present.size(); ++i) {
        facts.trials[i].opened = trial_open(present[i].second, present[i].first->subtype, *facts.device);
        summary += fmt::format(" {} {}", present[i].first->codec, facts.trials[i].opened ? "opened" : "failed");
      }
    }
  }
  if (facts.device) {
    av_log(nullptr, AV_LOG_DEBUG, "VA-API encoders on %s:%s\n", facts.device->c_str(), summary.c_str());
  } else {
    av_log(nullptr, AV_LOG_DEBUG, "VA-API encoders: no render node opens (%zu tried)\n", nodes.size());
  }
  return facts;
}

const VaapiFacts& vaapi_facts() {
  static const VaapiFacts facts = probe_vaapi();
  return facts;
}

std::unique_ptr<EncoderBackend> make_vaapi_backend(const std::string& codec, const std::string& device) {
  const AVCodec* c = avcodec_find_encoder_by_name(codec.c_str());
  if (!c) return nullptr;
  return std::make_unique<VaapiBackend>(c, device);
}

}  // namespace lumaro::platform::media_foundation::linux
