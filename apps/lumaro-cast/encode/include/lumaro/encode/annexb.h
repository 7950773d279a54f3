// The scan that turns every encoded frame into what the system sends: for H.264 and HEVC an
// Annex-B stream (NAL units behind 4-byte lengths are rewritten with start codes) whose
// keyframes carry their parameter sets (the encoder's sequence header is put in front when a
// keyframe has none), and for every codec a keyframe flag taken from the bitstream where it
// can be, else from the encoder's clean-point flag.
//
// Stateless and never failing: malformed input passes unchanged. Bytes are moved through and
// copied only when they must change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/protocol/session_messages.h"

namespace lumaro::encode {

// The encoder's clean-point flag for a frame.
enum class CleanPoint : std::uint8_t { Unknown, Set, Clear };

struct InspectedFrame {
  base::Bytes bytes;
  bool keyframe = false;
};

InspectedFrame inspect_bitstream(protocol::VideoCodec codec, base::Bytes bytes, CleanPoint clean_point,
                                 const std::optional<base::Bytes>& sequence_header);

// The NAL units of an Annex-B stream: each starts after a 00 00 01 and runs to the next start
// code or the end, without trailing zero bytes; empty units and bytes before the first start
// code are left out.
std::vector<base::ByteView> split_nal_units(base::ByteView bytes);

}  // namespace lumaro::encode
