// VideoDecoder: the device's picture decoder for tests. Takes complete Annex-B frames (H.264,
// HEVC) or AV1 temporal units as the receiver hands them over, decodes them with libavcodec and
// gives the pictures that came out as planar 8-bit YUV 4:2:0 (or NV12 when the decoder puts
// that out), copied into owned buffers without row padding.
//
// Ownership: owns its libavcodec context; not copyable, movable.
// Threads: one thread at a time; the H.264 and HEVC decoders run libavcodec's slice threads.
// Errors: a codec libavcodec cannot decode fails construction (create); a frame the decoder
// refuses is an error for that call, and the decoder stays usable.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/error.h"
#include "lumaro/protocol/session_messages.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace lumaro::test_device {

enum class PictureLayout : std::uint8_t { Planar420, Nv12 };

// One decoded picture; planes are tightly packed (stride = plane width).
struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PictureLayout layout = PictureLayout::Planar420;
  std::vector<std::uint8_t> luma;    // width x height
  std::vector<std::uint8_t> chroma;  // Planar420: U then V, each (w/2 x h/2); Nv12: interleaved UV
  bool keyframe = false;
};

class VideoDecoder {
 public:
  static std::expected<VideoDecoder, base::TextError> create(protocol::VideoCodec codec);
  VideoDecoder(VideoDecoder&& other) noexcept;
  VideoDecoder& operator=(VideoDecoder&& other) noexcept;
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;
  ~VideoDecoder();

  // Decodes one complete frame; the pictures it made available (possibly none while the
  // decoder holds frames back).
  std::expected<std::vector<DecodedPicture>, base::TextError> decode(base::ByteView frame);
  // Drains the pictures the decoder still holds; afterwards the decoder is ready again.
  std::expected<std::vector<DecodedPicture>, base::TextError> flush();

  std::uint64_t pictures() const { return pictures_; }

 private:
  VideoDecoder() = default;
  void release() noexcept;
  std::expected<void, base::TextError> drain(std::vector<DecodedPicture>& out);

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::uint64_t pictures_ = 0;
};

}  // namespace lumaro::test_device
