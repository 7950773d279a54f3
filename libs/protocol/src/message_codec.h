// Internal body readers and writers of the control-message codec.
//
// Every reader takes a BodyReader positioned after the type byte and reads its message's fields in
// wire order; `decode_message` checks for trailing bytes afterwards. Every writer checks what the
// encoder must check before it appends anything.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include "lumaro/base/bytes.h"
#include "lumaro/base/try.h"
#include "lumaro/protocol/control_message.h"

namespace lumaro::protocol::detail {

// Result and Status share one error type, so a helper's error can be passed on unchanged by a
// function that returns another value type.
template <class T>
using Result = std::expected<T, ProtocolError>;
using Status = std::expected<void, ProtocolError>;

// Gives back the bare unexpected, not a Result, so the same call fits a return statement in
// functions with any Result type as well as Status.
inline std::unexpected<ProtocolError> invalid(std::string_view field) {
  return std::unexpected(ProtocolError::invalid_field(field));
}

// ByteReader whose failures are already ProtocolError::Truncated.
class BodyReader {
 public:
  // Keeps a view and copies nothing, so the bytes must stay alive as long as the reader and the
  // views taken from it.
  explicit BodyReader(base::ByteView data) : r_(data) {}

  Result<std::uint8_t> u8() { return wrap(r_.u8()); }
  Result<std::uint16_t> u16() { return wrap(r_.u16()); }
  Result<std::uint32_t> u32() { return wrap(r_.u32()); }
  Result<std::uint64_t> u64() { return wrap(r_.u64()); }
  Result<std::int16_t> i16() { return wrap(r_.i16()); }
  Result<std::int32_t> i32() { return wrap(r_.i32()); }
  // The result points into the input; use array() where the bytes must outlive it.
  Result<base::ByteView> bytes(std::size_t n) { return wrap(r_.bytes(n)); }
  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> array() {
    // Copies the bytes out, so the result does not depend on the input buffer. It handles the
    // error itself because copy_to yields no value that wrap could move on.
    std::array<std::uint8_t, N> out{};
    auto done = r_.copy_to(out);
    if (!done) return std::unexpected(ProtocolError::truncated(done.error()));
    return out;
  }
  // Takes everything still unread and leaves the reader at its end, which the trailing-byte check
  // after a fragment or parity depends on.
  base::ByteView rest() { return r_.rest(); }
  std::size_t remaining() const { return r_.remaining(); }
  bool at_end() const { return r_.at_end(); }

 private:
  template <class T>
  static Result<T> wrap(base::ReadResult<T> v) {
    // Hands the byte reader's error value on to truncated, so what it recorded about the shortfall
    // is kept.
    if (!v) return std::unexpected(ProtocolError::truncated(v.error()));
    return std::move(*v);
  }

  // The reader's one piece of state. Successful reads move it forward, so the order of calls in a
  // decoder is the wire order.
  base::ByteReader r_;
};


// Session messages.
Result<Hello> decode_hello(BodyReader& r);
// A writer that returns Status can refuse its message, and encode_body passes that error up. Those
// declared void always count as success there, so one that gains a check must also change its
// return type and its branch.
Status encode_hello(const Hello& m, base::ByteWriter& w);
Result<Accept> decode_accept(BodyReader& r);
Status encode_accept(const Accept& m, base::ByteWriter& w);
Result<Reject> decode_reject(BodyReader& r);
void encode_reject(const Reject& m, base::ByteWriter& w);
Result<Goodbye> decode_goodbye(BodyReader& r);
void encode_goodbye(const Goodbye& m, base::ByteWriter& w);
// Reads a setting, not a whole message. decode_body calls it directly for a TurnRequest, whose
// body is nothing more than this.
Result<OrientationSetting> read_orientation_setting(BodyReader& r);
void write_orientation_setting(const OrientationSetting& s, base::ByteWriter& w);
Result<OrientationReport> decode_orientation_report(BodyReader& r);
void encode_orientation_report(const OrientationReport& m, base::ByteWriter& w);

// Input messages.
Result<InputStatus> decode_input_status(BodyReader& r);
void encode_input_status(const InputStatus& m, base::ByteWriter& w);
Result<InputCapabilities> decode_input_capabilities(BodyReader& r);
Status encode_input_capabilities(const InputCapabilities& m, base::ByteWriter& w);
// Takes a finished frame and changes nothing, so it can also test a frame without encoding it.
Status check_touch_frame(const TouchFrame& m);
Result<TouchFrame> decode_touch_frame(BodyReader& r);
Status encode_touch_frame(const TouchFrame& m, base::ByteWriter& w);
// Counterpart of check_touch_frame for the pen, likewise run by both the reader and the writer of
// the frame.
Status check_pen_frame(const PenFrame& m);
Result<PenFrame> decode_pen_frame(BodyReader& r);
Status encode_pen_frame(const PenFrame& m, base::ByteWriter& w);

// Authentication messages.
Result<SecureHello> decode_secure_hello(BodyReader& r);
void encode_secure_hello(const SecureHello& m, base::ByteWriter& w);
Result<Handshake> decode_handshake(BodyReader& r);
Status encode_handshake(const Handshake& m, base::ByteWriter& w);
Result<Sealed> decode_sealed(BodyReader& r);
Status encode_sealed(const Sealed& m, base::ByteWriter& w);
Result<std::string> read_peer_name(BodyReader& r, std::string_view field);
Status write_peer_name(std::string_view name, std::string_view field, base::ByteWriter& w);
Result<Introduce> decode_introduce(BodyReader& r);
Status encode_introduce(const Introduce& m, base::ByteWriter& w);
Result<PairingAnswer> decode_pairing_answer(BodyReader& r);
void encode_pairing_answer(const PairingAnswer& m, base::ByteWriter& w);
Result<PairingConfirm> decode_pairing_confirm(BodyReader& r);
void encode_pairing_confirm(const PairingConfirm& m, base::ByteWriter& w);
Result<AuthStatus> decode_auth_status(BodyReader& r);
Status encode_auth_status(const AuthStatus& m, base::ByteWriter& w);

// Pointer messages.
Result<PointerShapeChunk> decode_pointer_shape_chunk(BodyReader& r);
Status encode_pointer_shape_chunk(const PointerShapeChunk& m, base::ByteWriter& w);

}  // namespace lumaro::protocol::detail
