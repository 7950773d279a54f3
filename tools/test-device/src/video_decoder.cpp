#include "lumaro/test_device/video_decoder.h"

#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace lumaro::test_device {
namespace {

base::TextError av_failure(const char* what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return base::TextError{fmt::format("{}: {}", what, text)};
}

// Appends the rows without first zeroing the room they take.
void copy_plane(std::vector<std::uint8_t>& out, const std::uint8_t* src, int stride, std::size_t row_bytes,
                std::size_t rows) {
  out.reserve(out.size() + row_bytes * rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = src + static_cast<std::ptrdiff_t>(r) * stride;
    out.insert(out.end(), row, row + row_bytes);
  }
}

}  // namespace

std::expected<VideoDecoder, base::TextError> VideoDecoder::create(protocol::VideoCodec codec) {
  const AVCodecID id = codec == protocol::VideoCodec::h264   ? AV_CODEC_ID_H264
                       : codec == protocol::VideoCodec::hevc ? AV_CODEC_ID_HEVC
                                                             : AV_CODEC_ID_AV1;
  const AVCodec* c = avcodec_find_decoder(id);
  if (c == nullptr) return std::unexpected(base::TextError{"libavcodec has no decoder for this codec"});
  VideoDecoder d;
  d.ctx_ = avcodec_alloc_context3(c);
  d.frame_ = av_frame_alloc();
  d.packet_ = av_packet_alloc();
  if (d.ctx_ == nullptr || d.frame_ == nullptr || d.packet_ == nullptr) {
    return std::unexpected(base::TextError{"out of memory"});
  }
  // H.264 and HEVC pictures are decoded a slice per thread, as many threads as libavcodec finds
  // processors for: slice threads hold no frame back, as frame threads would.
  if (id != AV_CODEC_ID_AV1) {
    d.ctx_->thread_type = FF_THREAD_SLICE;
    d.ctx_->thread_count = 0;
  }
  if (const int rc = avcodec_open2(d.ctx_, c, nullptr); rc < 0) {
    return std::unexpected(av_failure("avcodec_open2", rc));
  }
  return d;
}

VideoDecoder::VideoDecoder(VideoDecoder&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      frame_(std::exchange(other.frame_, nullptr)),
      packet_(std::exchange(other.packet_, nullptr)),
      pictures_(other.pictures_) {}

VideoDecoder& VideoDecoder::operator=(VideoDecoder&& other) noexcept {
  if (this != &other) {
    release();
    ctx_ = std::exchange(other.ctx_, nullptr);
    frame_ = std::exchange(other.frame_, nullptr);
    packet_ = std::exchange(other.packet_, nullptr);
    pictures_ = other.pictures_;
  }
  return *this;
}

VideoDecoder::~VideoDecoder() { release(); }

void VideoDecoder::release() noexcept {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

std::expected<std::vector<DecodedPicture>, base::TextError> VideoDecoder::decode(base::ByteView frame) {
  if (frame.empty()) return std::unexpected(base::TextError{"empty frame"});
  if (frame.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return std::unexpected(base::TextError{"frame too large"});
  }
  if (const int rc = av_new_packet(packet_, static_cast<int>(frame.size())); rc < 0) {
    return std::unexpected(av_failure("av_new_packet", rc));
  }
  std::memcpy(packet_->data, frame.data(), frame.size());
  const int rc = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  std::vector<DecodedPicture> out;
  // Pictures already waiting are taken even when this frame was refused.
  auto drained = drain(out);
  if (rc < 0) return std::unexpected(av_failure("avcodec_send_packet", rc));
  if (!drained) return std::unexpected(drained.error());
  return out;
}

std::expected<std::vector<DecodedPicture>, base::TextError> VideoDecoder::flush() {
  std::vector<DecodedPicture> out;
  if (const int rc = avcodec_send_packet(ctx_, nullptr); rc < 0 && rc != AVERROR_EOF) {
    return std::unexpected(av_failure("avcodec_send_packet", rc));
  }
  auto drained = drain(out);
  avcodec_flush_buffers(ctx_);
  if (!drained) return std::unexpected(drained.error());
  return out;
}

std::expected<void, base::TextError> VideoDecoder::drain(std::vector<DecodedPicture>& out) {
  for (;;) {
    const int rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return std::unexpected(av_failure("avcodec_receive_frame", rc));
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    const bool nv12 = format == AV_PIX_FMT_NV12;
    if (!nv12 && format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
      av_frame_unref(frame_);
      return std::unexpected(base::TextError{fmt::format("unsupported picture format {}", static_cast<int>(format))});
    }
    DecodedPicture p;
    p.width = static_cast<std::uint32_t>(frame_->width);
    p.height = static_cast<std::uint32_t>(frame_->height);
    p.layout = nv12 ? PictureLayout::Nv12 : PictureLayout::Planar420;
    p.keyframe = frame_->key_frame != 0;
    const std::size_t w = p.width;
    const std::size_t h = p.height;
    const std::size_t cw = (w + 1) / 2;
    const std::size_t ch = (h + 1) / 2;
    copy_plane(p.luma, frame_->data[0], frame_->linesize[0], w, h);
    if (nv12) {
      copy_plane(p.chroma, frame_->data[1], frame_->linesize[1], cw * 2, ch);
    } else {
      copy_plane(p.chroma, frame_->data[1], frame_->linesize[1], cw, ch);
      copy_plane(p.chroma, frame_->data[2], frame_->linesize[2], cw, ch);
    }
    av_frame_unref(frame_);
    ++pictures_;
    out.push_back(std::move(p));
  }
}

}  // namespace lumaro::test_device
