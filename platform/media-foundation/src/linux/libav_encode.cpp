#include "libav_encode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>

using namespace lumaro::platform::win32;
}

namespace lumaro::platform::media_foundation::linux {

HResult from_averror(int err) {
  if (err == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
  if (err == AVERROR(EINVAL)) return E_INVALIDARG;
  return E_FAIL;
}

std::expected<std::vector<EncodedUnit>, HResult> encode_and_collect(AVCodecContext* ctx, AVPacket* packet,
                                                                    AVFrame* frame, std::int64_t time,
                                                                    std::int64_t duration,
                                                                    std::deque<InputStamp>& stamps) {
  stamps.push_back({frame->pts, time, duration});
  if (stamps.size() > 64) stamps.pop_front();
  int err = avcodec_send_frame(ctx, frame);
  av_frame_free(&frame);
  if (err < 0) return std::unexpected(from_averror(err));
  std::vector<EncodedUnit> units;
  for (;;) {
    err = avcodec_receive_packet(ctx, packet);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    if (err < 0) return std::unexpected(from_averror(err));
    EncodedUnit unit;
    unit.bytes.assign(packet->data, packet->data + packet->size);
    unit.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    for (const auto& s : stamps) {
      if (s.pts == packet->pts) {
        unit.time = s.time;
        unit.duration = s.duration;
      }
    }
    av_packet_unref(packet);
    units.push_back(std::move(unit));
  }
  return units;
}

}  // namespace lumaro::platform::media_foundation::linux
