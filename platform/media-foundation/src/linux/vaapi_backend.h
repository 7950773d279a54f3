// VA-API encoders of libavcodec (h264_vaapi, hevc_vaapi, av1_vaapi) on a DRM render node.
//
// The probe runs once per process: it finds the render node (LUMARO_VAAPI_DEVICE, else the first
// of /dev/dri/renderD128 .. renderD191 that opens as a VA-API device) and opens each VA-API
// encoder libavcodec has there once, on a trial frame. choose_encoders then puts each codec
// whose trial succeeded in place of its software encoder; every other codec keeps its software
// encoder. LUMARO_VAAPI=0 turns the probe off. Failures are quiet: at most one debug-level
// libavutil log line says what was found.
//
// VaapiBackend is an EncoderBackend: it owns its own VA-API device and NV12 frames context,
// uploads each frame's planes into a VA surface and encodes it for low latency (no B-frames,
// one frame in flight, constant bit rate when asked, IDR frames on request with parameter sets
// in every IDR). A bit-rate change reopens the codec before the next frame, which then starts
// with a keyframe. Called from one thread at a time, like every back end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/platform/encoder_transform.h"
#include "lumaro/platform/media_foundation_linux.h"

namespace lumaro::platform::media_foundation::linux {

// One VA-API encoder libavcodec has, and whether it opened on the render node.
struct VaapiTrial {
  win32::Guid subtype;
  std::string codec;    // "h264_vaapi", ...
  bool opened = false;  // the trial open (and one trial frame) succeeded
};

// What the probe found.
struct VaapiFacts {
  bool enabled = true;                 // LUMARO_VAAPI is not "0"
  std::optional<std::string> device;   // the render node that opened as a VA-API device
  std::vector<VaapiTrial> trials;      // one per VA-API encoder libavcodec has
};

// The encoder list: for each codec in the order H.264, HEVC, AV1, its VA-API encoder when VA-API
// is enabled, a device opened and that encoder's trial succeeded; otherwise its software encoder
// from `software`, if any.
std::vector<LinuxEncoder> choose_encoders(const std::vector<LinuxEncoder>& software, const VaapiFacts& vaapi);

// Whether the value of LUMARO_VAAPI (null when unset) leaves VA-API on.
bool vaapi_wanted(const char* setting);

// The render nodes to try, in order: `named` alone when it is set and not empty, otherwise those
// of /dev/dri/renderD128 .. renderD191 for which `exists` is true.
std::vector<std::string> render_node_candidates(const char* named,
                                                const std::function<bool(const std::string&)>& exists);

// The VA-API encoder names libavcodec could have, with their codec and friendly name.
struct VaapiCodec {
  win32::Guid subtype;
  const char* codec;
  const char16_t* friendly_name;
};
const std::vector<VaapiCodec>& vaapi_codecs();

// Runs the probe on this machine (environment, render nodes, libavcodec); no caching.
VaapiFacts probe_vaapi();

// The probe's result for this process, run once on first use.
const VaapiFacts& vaapi_facts();

// A VA-API back end for `codec` ("h264_vaapi", ...) on the render node `device`; null when
// libavcodec has no such encoder. Opening fails when the device or the codec does.
std::unique_ptr<EncoderBackend> make_vaapi_backend(const std::string& codec, const std::string& device);

}  // namespace lumaro::platform::media_foundation::linux
