// The stream choices a device can ask for (codec and frame rate), their parsers and printed
// forms, how a choice turns into the codecs offered to the device, and the sentence that
// describes the outcome for the session's log and report.
//
// Plain values and pure functions. Parsers answer std::nullopt for an invalid text and never
// fail; their callers keep the previous setting.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/protocol/session_messages.h"

namespace lumaro::host_core {

// Automatic, or at most a fixed number of frames per second.
struct FrameRateChoice {
  std::optional<std::uint32_t> fixed_fps;  // nullopt: automatic

  static FrameRateChoice automatic() { return {}; }
  static FrameRateChoice fixed(std::uint32_t fps) { return {fps}; }
  bool is_automatic() const { return !fixed_fps.has_value(); }
  bool operator==(const FrameRateChoice&) const = default;
};

// A codec, or automatic.
struct CodecChoice {
  std::optional<protocol::VideoCodec> codec;  // nullopt: automatic

  static CodecChoice automatic() { return {}; }
  static CodecChoice of(protocol::VideoCodec c) { return {c}; }
  bool is_automatic() const { return !codec.has_value(); }
  bool operator==(const CodecChoice&) const = default;
};

// "h264", "hevc", "av1".
std::string_view codec_name(protocol::VideoCodec codec);

// "auto", "60" and "30" exactly; anything else is invalid.
std::optional<FrameRateChoice> parse_frame_rate_choice(std::string_view text);
// "auto", or the number in decimal.
std::string frame_rate_choice_text(FrameRateChoice choice);

// "auto", "h264", "hevc", "av1"; anything else is invalid.
std::optional<CodecChoice> parse_codec_choice(std::string_view text);
// "h264", "hevc", "av1"; anything else (including "auto") gives nothing.
std::optional<protocol::VideoCodec> parse_codec_name(std::string_view text);
// "auto", or the codec's name.
std::string codec_choice_text(CodecChoice choice);

// The chosen codec alone when the device decodes it and this computer encodes it; otherwise
// (automatic, or not possible) a copy of `fallback`.
std::vector<protocol::VideoCodec> codec_offer(CodecChoice choice, protocol::DecoderSet device,
                                              std::span<const protocol::VideoCodec> encodable,
                                              std::span<const protocol::VideoCodec> fallback);

// The first codec of `order` that the device decodes and this computer encodes.
std::optional<protocol::VideoCodec> pick_codec(protocol::DecoderSet device,
                                               std::span<const protocol::VideoCodec> encodable,
                                               std::span<const protocol::VideoCodec> order);

// The sentence that describes what came of the choices.
std::string describe_stream_choice(FrameRateChoice frame_rate, CodecChoice codec,
                                   protocol::DecoderSet device,
                                   std::span<const protocol::VideoCodec> encodable);

}  // namespace lumaro::host_core
