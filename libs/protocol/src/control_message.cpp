// The envelope: type byte dispatch, trailing-byte rule, length-prefixed and capped framings.
#include "lumaro/protocol/control_message.h"

#include <type_traits>

#include "message_codec.h"

namespace lumaro::protocol {
namespace {

using detail::BodyReader;
using detail::Result;
using detail::Status;

// Depends on T so that the static_assert in the last branch of encode_body is judged when that
// branch is instantiated. A plain false there could be rejected even while no message type reaches
// it.
template <class T>
constexpr bool always_false = false;

// Picks the body writer at compile time from the type the variant holds. Writers that return
// Status end the lambda with their own result; the void ones have no failure to report and drop
// through to the final success. A new alternative in the variant does not compile until it gets a
// branch here.
Status encode_body(const ControlMessage& m, base::ByteWriter& w) {
  return std::visit(
      [&w](const auto& msg) -> Status {
        using T = std::decay_t<decltype(msg)>;
        using namespace detail;
        if constexpr (std::is_same_v<T, Hello>) {
          return encode_hello(msg, w);
        } else if constexpr (std::is_same_v<T, Accept>) {
          return encode_accept(msg, w);
        } else if constexpr (std::is_same_v<T, Reject>) {
          encode_reject(msg, w);
        } else if constexpr (std::is_same_v<T, Goodbye>) {
          encode_goodbye(msg, w);
        } else if constexpr (std::is_same_v<T, InputStatus>) {
          encode_input_status(msg, w);
        } else if constexpr (std::is_same_v<T, InputCapabilities>) {
          return encode_input_capabilities(msg, w);
        } else if constexpr (std::is_same_v<T, TouchFrame>) {
          return encode_touch_frame(msg, w);
        } else if constexpr (std::is_same_v<T, PenFrame>) {
          return encode_pen_frame(msg, w);
        } else if constexpr (std::is_same_v<T, SecureHello>) {
          encode_secure_hello(msg, w);
        } else if constexpr (std::is_same_v<T, Handshake>) {
          return encode_handshake(msg, w);
        } else if constexpr (std::is_same_v<T, Sealed>) {
          return encode_sealed(msg, w);
        } else if constexpr (std::is_same_v<T, Introduce>) {
          return encode_introduce(msg, w);
        } else if constexpr (std::is_same_v<T, PairingAnswer>) {
          encode_pairing_answer(msg, w);
        } else if constexpr (std::is_same_v<T, PairingConfirm>) {
          encode_pairing_confirm(msg, w);
        } else if constexpr (std::is_same_v<T, AuthStatus>) {
          return encode_auth_status(msg, w);
        } else if constexpr (std::is_same_v<T, TurnRequest>) {
          write_orientation_setting(msg.setting, w);
        } else if constexpr (std::is_same_v<T, OrientationReport>) {
          encode_orientation_report(msg, w);
        } else if constexpr (std::is_same_v<T, PointerShapeChunk>) {
          return encode_pointer_shape_chunk(msg, w);
        } else {
          static_assert(always_false<T>, "every message type has an encoder");
        }
        return {};
      },
      m);
}

// Lifts a body result into the variant.
template <class T>
Result<ControlMessage> lift(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  // Naming the alternative with in_place_type builds exactly T, with no overload resolution among
  // the variant's types.
  return ControlMessage{std::in_place_type<T>, std::move(*r)};
}

// Each case number is the alternative's place in ControlMessage plus one, because message_type
// derives the written byte from index(). Keep the two in step when a message is added or moved, or
// a peer's bytes go to another message's reader.
Result<ControlMessage> decode_body(std::uint8_t type, BodyReader& r) {
  using namespace detail;
  switch (type) {
    case 1: return lift(decode_hello(r));
    case 2: return lift(decode_accept(r));
    case 3: return lift(decode_reject(r));
    case 4: return lift(decode_goodbye(r));
    case 5: return lift(decode_input_status(r));
    case 6: return lift(decode_input_capabilities(r));
    case 7: return lift(decode_touch_frame(r));
    case 8: return lift(decode_pen_frame(r));
    case 9: return lift(decode_secure_hello(r));
    case 10: return lift(decode_handshake(r));
    case 11: return lift(decode_sealed(r));
    case 12: return lift(decode_introduce(r));
    case 13: return lift(decode_pairing_answer(r));
    case 14: return lift(decode_pairing_confirm(r));
    case 15: return lift(decode_auth_status(r));
    // The body of a TurnRequest is just an orientation setting, so the setting reader does the
    // work and the result is wrapped here; lift would make a variant of the setting's own type.
    case 16: {
      auto s = read_orientation_setting(r);
      if (!s) return std::unexpected(s.error());
      return ControlMessage{TurnRequest{*s}};
    }
    case 17: return lift(decode_orientation_report(r));
    case 18: return lift(decode_pointer_shape_chunk(r));
    // Zero and values above 18 end here, before a byte of the body is read.
    default: return std::unexpected(ProtocolError::unknown_message_type(type));
  }
}

}  // namespace

// Hello has index 0 and gets type 1, PointerShapeChunk has index 17 and gets type 18. The order of
// the variant's alternatives is therefore part of the wire format.
std::uint8_t message_type(const ControlMessage& m) { return static_cast<std::uint8_t>(m.index() + 1); }

std::string_view message_name(const ControlMessage& m) {
  static constexpr std::string_view names[] = {
      "Hello",     "Accept", "Reject",    "Goodbye",       "InputStatus",    "InputCapabilities",
      "TouchFrame", "PenFrame", "SecureHello", "Handshake", "Sealed",        "Introduce",
      "PairingAnswer", "PairingConfirm", "AuthStatus", "TurnRequest", "OrientationReport", "PointerShapeChunk"};
  // Compares counts alone, so the order of the names must be kept equal to the variant's order by
  // hand.
  static_assert(std::size(names) == std::variant_size_v<ControlMessage>);
  return names[m.index()];
}

// Appends to what out already holds, which encode_framed relies on. The type byte goes in before
// the body is checked, so after an error out may hold a partial message and must be discarded.
std::expected<void, ProtocolError> encode_message(const ControlMessage& m, base::Bytes& out) {
  base::ByteWriter w(out);
  w.u8(message_type(m));
  return encode_body(m, w);
}

std::expected<ControlMessage, ProtocolError> decode_message(base::ByteView bytes) {
  if (bytes.empty()) return std::unexpected(ProtocolError::truncated(1));
  BodyReader r(bytes.subspan(1));
  auto m = decode_body(bytes[0], r);
  if (!m) return m;
  // Runs once the body has decoded, so an error in the body wins over trailing bytes. The bytes 5,
  // 1, 0 are refused here: type 5 takes the 1 as its body and the 0 is left over.
  if (!r.at_end()) return std::unexpected(ProtocolError::trailing_bytes());
  return m;
}

std::expected<base::Bytes, ProtocolError> encode_framed(const ControlMessage& m) {
  // Leaves room for the prefix so that the message lands behind it and the length can be filled in
  // once it is known, without shifting bytes.
  base::Bytes out(FRAME_PREFIX_LEN, 0);
  auto ok = encode_message(m, out);
  if (!ok) return std::unexpected(ok.error());
  const std::size_t length = out.size() - FRAME_PREFIX_LEN;
  // The limit covers the type byte and the body but not the prefix, the same measure decode_framed
  // applies. A two-byte InputStatus message gets the prefix 0, 0, 0, 2.
  if (length > MAX_CONTROL_FRAME) return std::unexpected(ProtocolError::too_long(length, MAX_CONTROL_FRAME));
  base::store_be<std::uint32_t>(std::span<std::uint8_t, 4>(out.data(), 4), static_cast<std::uint32_t>(length));
  return out;
}

// Takes at most one message off the front of buffer. An empty optional means more bytes are needed
// and leaves buffer as it was, so a caller can repeat the call until it gets one. A bad length
// also leaves buffer untouched, and the next call would meet the same error.
std::expected<std::optional<ControlMessage>, ProtocolError> decode_framed(base::Bytes& buffer) {
  if (buffer.size() < FRAME_PREFIX_LEN) return std::nullopt;
  const auto length = base::load_be<std::uint32_t>(std::span<const std::uint8_t, 4>(buffer.data(), 4));
  if (length == 0) return std::unexpected(ProtocolError::invalid_field("frame length"));
  // Judged before waiting for the rest of the frame, so an oversized length is refused at once and
  // does not make the caller collect bytes for it.
  if (length > MAX_CONTROL_FRAME) return std::unexpected(ProtocolError::too_long(length, MAX_CONTROL_FRAME));
  // The first check guarantees at least a whole prefix, so this subtraction cannot wrap.
  if (buffer.size() - FRAME_PREFIX_LEN < length) return std::nullopt;
  const auto frame_end = buffer.begin() + static_cast<std::ptrdiff_t>(FRAME_PREFIX_LEN + length);
  auto m = decode_message(base::ByteView(buffer.data() + FRAME_PREFIX_LEN, length));
  // Must follow the decoding, which reads straight from buffer, and comes before the error check
  // so that a malformed message is consumed too. The next call then starts at the following
  // prefix.
  buffer.erase(buffer.begin(), frame_end);
  if (!m) return std::unexpected(m.error());
  return std::optional<ControlMessage>(std::move(*m));
}

std::expected<base::Bytes, ProtocolError> encode_message_capped(const ControlMessage& m) {
  base::Bytes out;
  auto ok = encode_message(m, out);
  if (!ok) return std::unexpected(ok.error());
  // The size is known once the message is encoded, and it includes the type byte. No prefix is
  // written here, so the receiver must learn the length some other way.
  if (out.size() > MAX_SEALED_MESSAGE) return std::unexpected(ProtocolError::too_long(out.size(), MAX_SEALED_MESSAGE));
  return out;
}

}  // namespace lumaro::protocol
