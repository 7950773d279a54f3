// ControlMessage: the unit of the reliable control channel, one type byte (1..18) and a body of
// big-endian fields. This is the one header users include; it brings in every message type.
//
// The codec keeps no state and is safe to call from any thread. Decoders never read past their
// input, allocate only within the message limits, and refuse out-of-range values with a
// ProtocolError (never clamp, never abort). Encoders check the fields their peer would check and
// fail with the same error; on failure the caller discards the output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "lumaro/base/bytes.h"
#include "lumaro/protocol/auth_messages.h"
#include "lumaro/protocol/input_messages.h"
#include "lumaro/protocol/pointer_messages.h"
#include "lumaro/protocol/protocol_error.h"
#include "lumaro/protocol/reject_reason.h"
#include "lumaro/protocol/session_messages.h"

namespace lumaro::protocol {

// Opens Hello and SecureHello (and the Noise prologue), followed by PROTOCOL_VERSION.
inline constexpr std::array<std::uint8_t, 4> PROTOCOL_MAGIC = {'L', 'M', 'O', 'N'};

// Largest encoded message (type byte included) in one length-prefixed frame or LMUX control record.
inline constexpr std::size_t MAX_CONTROL_FRAME = 4096;
// Largest encoded message that may be sealed (sealing adds a type byte and a 16-byte tag).
inline constexpr std::size_t MAX_SEALED_MESSAGE = 4079;
// The u32 big-endian length in front of a framed message.
inline constexpr std::size_t FRAME_PREFIX_LEN = 4;

// The type byte is the variant index + 1.
using ControlMessage = std::variant<Hello, Accept, Reject, Goodbye, InputStatus, InputCapabilities, TouchFrame,
                                    PenFrame, SecureHello, Handshake, Sealed, Introduce, PairingAnswer,
                                    PairingConfirm, AuthStatus, TurnRequest, OrientationReport, PointerShapeChunk>;

inline constexpr std::uint8_t MAX_MESSAGE_TYPE = std::variant_size_v<ControlMessage>;

// The message's type byte (1..18).
std::uint8_t message_type(const ControlMessage& m);
// The variant's name ("Hello", "PointerShapeChunk", ...), for logs.
std::string_view message_name(const ControlMessage& m);

// Appends the type byte and the body to `out`.
std::expected<void, ProtocolError> encode_message(const ControlMessage& m, base::Bytes& out);
// Decodes exactly one message from the whole of `bytes`.
std::expected<ControlMessage, ProtocolError> decode_message(base::ByteView bytes);

// The message behind its u32 big-endian length; TooLong (L, 4096) when the encoding exceeds a frame.
std::expected<base::Bytes, ProtocolError> encode_framed(const ControlMessage& m);
// Takes one length-prefixed message off the front of `buffer`: nullopt when more bytes are needed
// (buffer untouched). A prefix of 0 or above 4096 is an error that leaves the buffer untouched (the
// stream is unusable). A complete frame is always removed, also when its message fails to decode.
std::expected<std::optional<ControlMessage>, ProtocolError> decode_framed(base::Bytes& buffer);

// The encoding when it may be sealed (at most 4079 bytes), else TooLong (length, 4079).
std::expected<base::Bytes, ProtocolError> encode_message_capped(const ControlMessage& m);

}  // namespace lumaro::protocol
