// The Linux encoder list with VA-API: which encoder each codec gets from what the probe found,
// the probe's quiet fallbacks, and (only where a render node opens) a real VA-API encode.
#ifdef LUMARO_HAVE_LIBAV

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "linux/vaapi_backend.h"
#include "lumaro/platform/media_foundation_linux.h"

using namespace lumaro::platform::win32;

namespace lumaro::platform::media_foundation::linux {
namespace {

// Sets (or unsets) an environment variable for the life of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::vector<LinuxEncoder> kSoftware{
    {MFVideoFormat_H264, "libx264", u"libx264 H.264 encoder", {}},
    {MFVideoFormat_HEVC, "libx265", u"libx265 HEVC encoder", {}},
    {MFVideoFormat_AV1, "libaom-av1", u"libaom AV1 encoder", {}},
};

VaapiTrial trial(const Guid& subtype, const char* codec, bool opened) { return {subtype, codec, opened}; }

TEST(EncoderChoiceTest, VaapiReplacesOnlyCodecsWhoseTrialOpened) {
  const std::string node = "/dev/dri/renderD128";
  const auto all_open = std::vector<VaapiTrial>{trial(MFVideoFormat_H264, "h264_vaapi", true),
                                                trial(MFVideoFormat_HEVC, "hevc_vaapi", true),
                                                trial(MFVideoFormat_AV1, "av1_vaapi", true)};
  struct Case {
    const char* what;
    std::vector<LinuxEncoder> software;
    VaapiFacts facts;
    std::vector<std::string> codecs;  // expected, in list order
  };
  const std::vector<Case> cases{
      {"turned off", kSoftware, {false, node, all_open}, {"libx264", "libx265", "libaom-av1"}},
      {"no render node", kSoftware, {true, std::nullopt, all_open}, {"libx264", "libx265", "libaom-av1"}},
      {"empty node name", kSoftware, {true, std::string(), all_open}, {"libx264", "libx265", "libaom-av1"}},
      {"no VA-API encoders", kSoftware, {true, node, {}}, {"libx264", "libx265", "libaom-av1"}},
      {"every trial failed",
       kSoftware,
       {true, node, {trial(MFVideoFormat_H264, "h264_vaapi", false), trial(MFVideoFormat_HEVC, "hevc_vaapi", false)}},
       {"libx264", "libx265", "libaom-av1"}},
      {"H.264 opened, HEVC failed",
       kSoftware,
       {true, node, {trial(MFVideoFormat_H264, "h264_vaapi", true), trial(MFVideoFormat_HEVC, "hevc_vaapi", false)}},
       {"h264_vaapi", "libx265", "libaom-av1"}},
      {"all opened", kSoftware, {true, node, all_open}, {"h264_vaapi", "hevc_vaapi", "av1_vaapi"}},
      {"VA-API fills a codec without software encoder",
       {kSoftware[0]},
       {true, node, {trial(MFVideoFormat_AV1, "av1_vaapi", true), trial(MFVideoFormat_HEVC, "hevc_vaapi", false)}},
       {"libx264", "av1_vaapi"}},
      {"nothing at all", {}, {true, std::nullopt, {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto list = choose_encoders(c.software, c.facts);
    std::vector<std::string> codecs;
    for (const auto& e : list) {
      codecs.push_back(e.codec);
      const bool vaapi = e.codec.ends_with("_vaapi");
      // A VA-API encoder carries its node; a software one none.
      EXPECT_EQ(e.device, vaapi ? node : std::string()) << e.codec;
    }
    EXPECT_EQ(codecs, c.codecs);
  }
}

TEST(EncoderChoiceTest, VaapiEntriesHaveTheirCodecAndFriendlyName) {
  // The list keeps the codec order whatever the order of the trials.
  const VaapiFacts facts{
      true, "/dev/dri/renderD130",
      {trial(MFVideoFormat_HEVC, "hevc_vaapi", true), trial(MFVideoFormat_H264, "h264_vaapi", true)}};
  const auto list = choose_encoders(kSoftware, facts);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].subtype, MFVideoFormat_H264);
  EXPECT_EQ(list[0].friendly_name, u"VA-API H.264 encoder");
  EXPECT_EQ(list[1].subtype, MFVideoFormat_HEVC);
  EXPECT_EQ(list[1].friendly_name, u"VA-API HEVC encoder");
  EXPECT_EQ(list[1].device, "/dev/dri/renderD130");
  EXPECT_EQ(list[2].friendly_name, u"libaom AV1 encoder");
}

TEST(EncoderChoiceTest, SettingAndRenderNodes) {
  EXPECT_TRUE(vaapi_wanted(nullptr));
  EXPECT_TRUE(vaapi_wanted(""));
  EXPECT_TRUE(vaapi_wanted("1"));
  EXPECT_FALSE(vaapi_wanted("0"));

  const std::set<std::string> present{"/dev/dri/renderD127", "/dev/dri/renderD129", "/dev/dri/renderD191",
                                      "/dev/dri/renderD192"};
  auto exists = [&](const std::string& p) { return present.contains(p); };
  EXPECT_EQ(render_node_candidates(nullptr, exists),
            (std::vector<std::string>{"/dev/dri/renderD129", "/dev/dri/renderD191"}));
  EXPECT_EQ(render_node_candidates("", exists),
            (std::vector<std::string>{"/dev/dri/renderD129", "/dev/dri/renderD191"}));
  // A named node is the only one tried, whether or not it exists.
  EXPECT_EQ(render_node_candidates("/dev/dri/renderD140", exists), (std::vector<std::string>{"/dev/dri/renderD140"}));
  EXPECT_TRUE(render_node_candidates(nullptr, [](const std::string&) { return false; }).empty());
}

TEST(VaapiProbeTest, TurnedOffOpensNothing) {
  ScopedEnv off("LUMARO_VAAPI", "0");
  ScopedEnv device("LUMARO_VAAPI_DEVICE", "/dev/null");
  const auto facts = probe_vaapi();
  EXPECT_FALSE(facts.enabled);
  EXPECT_FALSE(facts.device);
  EXPECT_TRUE(facts.trials.empty());
  EXPECT_EQ(choose_encoders(kSoftware, facts).front().codec, "libx264");
  // The listing honours the setting at every call, whatever the process's probe found.
  for (const auto& e : available_encoders()) {
    EXPECT_TRUE(e.device.empty()) << e.codec;
  }
}

TEST(VaapiProbeTest, UnusableNamedNodeFallsBackQuietly) {
  ScopedEnv on("LUMARO_VAAPI", nullptr);
  for (const char* node : {"/nonexistent/renderD128", "/dev/null"}) {
    SCOPED_TRACE(node);
    ScopedEnv device("LUMARO_VAAPI_DEVICE", node);
    const auto facts = probe_vaapi();
    EXPECT_TRUE(facts.enabled);
    EXPECT_FALSE(facts.device);
    for (const auto& t : facts.trials) EXPECT_FALSE(t.opened) << t.codec;
    const auto list = choose_encoders(kSoftware, facts);
    ASSERT_EQ(list.size(), 3u);
    for (const auto& e : list) EXPECT_TRUE(e.device.empty()) << e.codec;
  }
}

TEST(VaapiBackendTest, UnopenableDeviceFailsWithoutEncoding) {
  EXPECT_EQ(make_vaapi_backend("no_such_vaapi", "/dev/dri/renderD128"), nullptr);
  auto backend = make_vaapi_backend("h264_vaapi", "/nonexistent/renderD128");
  if (!backend) GTEST_SKIP() << "this libavcodec has no h264_vaapi";
  EncoderSettings s;
  s.subtype = MFVideoFormat_H264;
  s.width = 64;
  s.height = 64;
  s.bitrate_bps = 1'000'000;
  EXPECT_TRUE(failed(backend->open(s)));
  std::vector<std::uint8_t> y(64 * 64, 16), uv(64 * 32, 128);
  Nv12Frame frame;
  frame.planes = Nv12Planes{y.data(), uv.data(), 64, 64, 64};
  const auto out = backend->encode(frame, true);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), MF_E_NOT_INITIALIZED);
  EXPECT_EQ(backend->set_bitrate(2'000'000), S_OK);
  backend->close();
  backend->close();
}

TEST(VaapiBackendTest, SoftwareEntriesStillMakeSoftwareBackends) {
  EXPECT_EQ(make_encoder_backend(LinuxEncoder{MFVideoFormat_H264, "no-such-encoder", u"x", {}}), nullptr);
  for (const auto& e : available_encoders()) {
    if (e.device.empty()) {
      EXPECT_NE(make_encoder_backend(e), nullptr) << e.codec;
    }
  }
}

// ---- A real VA-API encode, where a render node opens --------------------------------------------

// NAL unit types (H.264, HEVC) or OBU types (AV1) in one encoded frame.
std::set<int> unit_types(const Guid& subtype, const std::vector<std::uint8_t>& b) {
  std::set<int> types;
  if (subtype == MFVideoFormat_AV1) {
    std::size_t i = 0;
    while (i < b.size()) {
      const std::uint8_t h = b[i++];
      types.insert((h >> 3) & 0x0F);
      if (h & 0x04) ++i;         // extension header
      if (!(h & 0x02)) break;    // no size field: the rest is this OBU
      std::uint64_t size = 0;
      for (int shift = 0; i < b.size() && shift < 56; shift += 7) {
        const std::uint8_t v = b[i++];
        size |= std::uint64_t{v & 0x7Fu} << shift;
        if (!(v & 0x80)) break;
      }
      i += size;
    }
    return types;
  }
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      const std::uint8_t h = b[i + 3];
      types.insert(subtype == MFVideoFormat_H264 ? (h & 0x1F) : ((h >> 1) & 0x3F));
      i += 2;
    }
  }
  return types;
}

bool has_parameter_sets(const Guid& subtype, const std::vector<std::uint8_t>& bytes) {
  const auto t = unit_types(subtype, bytes);
  if (subtype == MFVideoFormat_H264) return t.contains(7) && t.contains(8);
  if (subtype == MFVideoFormat_HEVC) return t.contains(32) && t.contains(33) && t.contains(34);
  return t.contains(1);  // AV1 sequence header
}

TEST(VaapiEncodeTest, RealEncodeOnTheRenderNode) {
  if (!vaapi_wanted(std::getenv("LUMARO_VAAPI"))) GTEST_SKIP() << "LUMARO_VAAPI=0 turns VA-API off";
  const auto& facts = vaapi_facts();
  if (!facts.device) {
    GTEST_SKIP() << "no DRM render node opens as a VA-API device (LUMARO_VAAPI_DEVICE, /dev/dri/renderD128..191)";
  }
  bool any = false;
  for (const auto& t : facts.trials) {
    if (!t.opened) continue;
    any = true;
    SCOPED_TRACE(t.codec);
    auto backend = make_vaapi_backend(t.codec, *facts.device);
    ASSERT_NE(backend, nullptr);
    constexpr std::uint32_t W = 640, H = 368, kFrames = 12;
    EncoderSettings s;
    s.subtype = t.subtype;
    s.width = W;
    s.height = H;
    s.frame_rate = Rational{60, 1};
    s.bitrate_bps = 2'000'000;
    s.rate_control_mode = eAVEncCommonRateControlMode_CBR;
    s.b_frames = 0;
    s.gop_size = 65535;
    ASSERT_EQ(backend->open(s), S_OK);
    std::vector<std::uint8_t> y(std::size_t{W} * H), uv(std::size_t{W} * H / 2, 128);
    std::vector<EncodedUnit> out;
    const std::set<std::uint32_t> forced{0, 6};
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(16 + (i + n * 7) % 200);
      if (n == 9) {
        ASSERT_EQ(backend->set_bitrate(1'000'000), S_OK);
      }
      Nv12Frame frame;
      frame.planes = Nv12Planes{y.data(), uv.data(), W, H, W};
      frame.time = std::int64_t{n} * 166'667;
      frame.duration = 166'667;
      auto units = backend->encode(frame, forced.contains(n));
      ASSERT_TRUE(units.has_value()) << "frame " << n;
      for (auto& u : *units) out.push_back(std::move(u));
      // One frame in flight at most, no B-frames: output keeps up with input.
      EXPECT_GE(out.size() + 1, n + 1u) << "frame " << n;
    }
    backend->close();
    ASSERT_GE(out.size(), kFrames - 1);
    std::int64_t last = -1;
    for (const auto& u : out) {
      const auto n = static_cast<std::uint32_t>(u.time / 166'667);
      EXPECT_GT(u.time, last) << "output in input order";
      last = u.time;
      EXPECT_FALSE(u.bytes.empty());
      // Forced frames and the first after the bit-rate change are keyframes, with parameter sets.
      if (forced.contains(n) || n == 9) {
        EXPECT_TRUE(u.keyframe) << "frame " << n;
      }
      if (u.keyframe) {
        EXPECT_TRUE(has_parameter_sets(t.subtype, u.bytes)) << "frame " << n;
      }
      if (!forced.contains(n) && n != 9) {
        EXPECT_FALSE(u.keyframe) << "frame " << n;
      }
    }
  }
  if (!any) GTEST_SKIP() << "a render node opened but no VA-API encoder passed its trial on " << *facts.device;
  // The list offers them under their own names.
  for (const auto& e : available_encoders()) {
    if (!e.device.empty()) {
      EXPECT_TRUE(e.friendly_name.starts_with(u"VA-API ")) << e.codec;
    }
  }
}

}  // namespace
}  // namespace lumaro::platform::media_foundation::linux

#endif  // LUMARO_HAVE_LIBAV
