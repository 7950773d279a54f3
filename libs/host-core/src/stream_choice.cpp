/*
 * Translates the user's frame rate and codec choices to and from text, and applies the codec
 * choice to what both ends support. A fixed codec is a wish: codec_offer honours it only if the
 * device decodes it and this computer encodes it, and describe_stream_choice puts the same
 * decision into words.
 */
#include "lumaro/host_core/stream_choice.h"

#include <algorithm>

#include <fmt/format.h>

namespace lumaro::host_core {

using protocol::VideoCodec;

namespace {

bool contains(std::span<const VideoCodec> list, VideoCodec codec) {
  return std::find(list.begin(), list.end(), codec) != list.end();
}

}  // namespace

std::string_view codec_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::h264: return "h264";
    case VideoCodec::hevc: return "hevc";
    case VideoCodec::av1: return "av1";
  }
  return "unknown";
}

// Only these exact spellings are accepted; anything else, including an empty string or "60 ",
// gives nullopt.
std::optional<FrameRateChoice> parse_frame_rate_choice(std::string_view text) {
  if (text == "auto") return FrameRateChoice::automatic();
  if (text == "60") return FrameRateChoice::fixed(60);
  if (text == "30") return FrameRateChoice::fixed(30);
  return std::nullopt;
}

std::string frame_rate_choice_text(FrameRateChoice choice) {
  if (choice.is_automatic()) return "auto";
  // The optional is read only after the automatic case has returned; codec_choice_text relies on
  // the same order.
  return fmt::format("{}", *choice.fixed_fps);
}

std::optional<VideoCodec> parse_codec_name(std::string_view text) {
  if (text == "h264") return VideoCodec::h264;
  if (text == "hevc") return VideoCodec::hevc;
  if (text == "av1") return VideoCodec::av1;
  return std::nullopt;
}

std::optional<CodecChoice> parse_codec_choice(std::string_view text) {
  if (text == "auto") return CodecChoice::automatic();
  if (auto codec = parse_codec_name(text)) return CodecChoice::of(*codec);
  return std::nullopt;
}

std::string codec_choice_text(CodecChoice choice) {
  if (choice.is_automatic()) return "auto";
  return std::string(codec_name(*choice.codec));
}

// Returns either exactly the chosen codec or the whole fallback list, never a mix. If hevc is
// chosen but missing from encodable, the caller gets fallback unchanged, without it being filtered
// against the device here.
std::vector<VideoCodec> codec_offer(CodecChoice choice, protocol::DecoderSet device,
                                    std::span<const VideoCodec> encodable,
                                    std::span<const VideoCodec> fallback) {
  if (choice.codec && device.contains(*choice.codec) && contains(encodable, *choice.codec)) {
    return {*choice.codec};
  }
  return {fallback.begin(), fallback.end()};
}

// The position in order decides, not the position in encodable. With order hevc, h264 and a device
// that decodes only h264, the result is h264 if it is encodable.
std::optional<VideoCodec> pick_codec(protocol::DecoderSet device, std::span<const VideoCodec> encodable,
                                     std::span<const VideoCodec> order) {
  for (VideoCodec codec : order) {
    if (device.contains(codec) && contains(encodable, codec)) return codec;
  }
  return std::nullopt;
}

// When both ends lack the codec, the device is the one named, since it is tested first.
std::string describe_stream_choice(FrameRateChoice frame_rate, CodecChoice codec,
                                   protocol::DecoderSet device, std::span<const VideoCodec> encodable) {
  std::string f = frame_rate.is_automatic()
                      ? std::string("frame rate automatic (lowered while the device drops frames)")
                      : fmt::format("frame rate fixed at {} fps at most", *frame_rate.fixed_fps);
  if (codec.is_automatic()) return f;
  const std::string_view name = codec_name(*codec.codec);
  if (!device.contains(*codec.codec)) {
    return fmt::format("{}; {} asked for, but the device cannot decode it: automatic", f, name);
  }
  if (!contains(encodable, *codec.codec)) {
    return fmt::format("{}; {} asked for, but this computer cannot encode it: automatic", f, name);
  }
  return fmt::format("{}; video {} only", f, name);
}

}  // namespace lumaro::host_core
