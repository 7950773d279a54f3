// What the libavcodec back ends share: the HRESULT of a libav error, and one encode step that
// sends a frame and collects every packet the codec has ready, stamped with its input's times.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <vector>

#include "lumaro/platform/encoder_transform.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace lumaro::platform::media_foundation::linux {

win32::HResult from_averror(int err);

// An input's pts with the sample time and duration it came with.
struct InputStamp {
  std::int64_t pts = 0;
  std::int64_t time = 0;
  std::int64_t duration = 0;
};

// Remembers `frame`'s stamp (the last 64 are kept), sends the frame (freed either way) and
// receives what is ready.
std::expected<std::vector<EncodedUnit>, win32::HResult> encode_and_collect(AVCodecContext* ctx, AVPacket* packet,
                                                                           AVFrame* frame, std::int64_t time,
                                                                           std::int64_t duration,
                                                                           std::deque<InputStamp>& stamps);

}  // namespace lumaro::platform::media_foundation::linux
