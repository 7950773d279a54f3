// The Linux computer's encoders: libavcodec's libx264 (H.264), libx265 (HEVC) and libaom in its
// real-time mode, else SVT-AV1 (AV1) behind the asynchronous encoder transform, configured for low latency as the
// encoding code asks: no B-frames, zero-latency tuning, constant bit rate where asked, IDR
// frames on request, live bit-rate changes, parameter sets in every keyframe. They are
// announced on every adapter the graphics layer lists (each adapter's LUID), so discovery by
// adapter works unchanged. Each transform encodes on its own "mf-encoder" thread.
//
// A bit-rate change is applied to the next frame: libx264 reconfigures in place; the others
// reopen their codec, which starts with a keyframe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumaro/platform/encoder_transform.h"
#include "lumaro/platform/media_foundation.h"

namespace lumaro::platform::mf_linux {

struct LinuxEncoder {
  Guid subtype;
  std::string codec;           // libavcodec's encoder name ("libx264", ...)
  std::u16string friendly_name;
};

// The encoders this computer's libavcodec has, in the order H.264, HEVC, AV1.
std::vector<LinuxEncoder> available_encoders();

// Installs them as the process's transform catalog.
void install_libavcodec_encoders();

// The codec back end alone (what the transforms run), for benchmarks and tests; null when
// libavcodec has no encoder for `subtype`.
std::unique_ptr<EncoderBackend> make_libavcodec_backend(const Guid& subtype);

// The options of a transform over libavcodec for `subtype`.
EncoderTransformOptions libavcodec_transform_options(const Guid& subtype);

}  // namespace lumaro::platform::mf_linux
