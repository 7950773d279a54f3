// The Linux computer's encoders: libavcodec's libx264 (H.264), libx265 (HEVC) and libaom in its
// real-time mode, else SVT-AV1 (AV1) behind the asynchronous encoder transform, configured for low latency as the
// encoding code asks: no B-frames, zero-latency tuning, constant bit rate where asked, IDR
// frames on request, live bit-rate changes, parameter sets in every keyframe. They are
// announced on every adapter the graphics layer lists (each adapter's LUID), so discovery by
// adapter works unchanged. Each transform encodes on its own "mf-encoder" thread, and each
// software codec splits a frame among software_encoder_threads() threads of its own.
//
// A bit-rate change is applied to the next frame: libx264 reconfigures in place; the others
// reopen their codec, which starts with a keyframe.
//
// When a DRM render node opens as a VA-API device (LUMARO_VAAPI_DEVICE, else the first of
// /dev/dri/renderD128 .. renderD191) and libavcodec's h264_vaapi / hevc_vaapi / av1_vaapi opens
// there on a trial frame, that encoder replaces the software one for its codec, with the same
// low-latency settings as far as VA-API takes them (NV12 planes are uploaded into VA surfaces;
// a bit-rate change reopens the codec). The probe runs once per process, on first use; any
// failure of it leaves the software encoder in place. LUMARO_VAAPI=0 turns VA-API off.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumaro/platform/encoder_transform.h"
#include "lumaro/platform/media_foundation.h"

namespace lumaro::platform::media_foundation::linux {

struct LinuxEncoder {
  win32::Guid subtype;
  std::string codec;           // libavcodec's encoder name ("libx264", ...)
  std::u16string friendly_name;
  std::string device;          // the render node of a VA-API encoder; empty for software
};

// How many threads a software codec splits one `width` x `height` frame among on a computer with
// `cores` processors: one per quarter of a 1920 x 1080 frame (rounded up), at most 8, never more
// than the cores, at least 1. libx264 takes them as slices and libaom as tile workers, with no
// frame delay; libx265 keeps one frame thread and sizes its row pool with them; SVT-AV1 is
// given them as libavcodec's thread count. More threads than that spend their time waking up
// rather than encoding.
int software_encoder_threads(std::uint32_t width, std::uint32_t height, unsigned cores);

// The processors this process may run on (its affinity mask), the `cores` the encoders use.
unsigned usable_cores();

// The encoders this computer's libavcodec has, in the order H.264, HEVC, AV1: for each codec its
// VA-API encoder when the probe found it working, else its software encoder.
std::vector<LinuxEncoder> available_encoders();

// The back end of one listed encoder (software or VA-API), as its transforms run it; null when
// libavcodec has no encoder of that name.
std::unique_ptr<EncoderBackend> make_encoder_backend(const LinuxEncoder& encoder);

// Installs them as the process's transform catalog.
void install_libavcodec_encoders();

// The software codec back end alone (what the transforms run without VA-API), for benchmarks
// and tests; null when libavcodec has no software encoder for `subtype`.
std::unique_ptr<EncoderBackend> make_libavcodec_backend(const win32::Guid& subtype);

// The options of a transform over libavcodec for `subtype`.
EncoderTransformOptions libavcodec_transform_options(const win32::Guid& subtype);

}  // namespace lumaro::platform::media_foundation::linux
