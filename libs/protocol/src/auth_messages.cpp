// Bodies of the handshake and pairing messages, and the name check.
#include <algorithm>

#include "lumaro/base/utf8.h"
#include "message_codec.h"

namespace lumaro::protocol {
namespace {

// Takes a decoded code point, not a byte: U+0085 is the two bytes C2 85 in UTF-8, while a harmless
// letter such as U+00C0 (C3 80) also holds a byte in 0x80..0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::expected<void, ProtocolError> check_name(std::string_view name, std::string_view field) {
  // The limit counts bytes, not characters, so 32 two-byte letters already fill a name.
  if (name.empty() || name.size() > MAX_PEER_NAME_LEN) return detail::invalid(field);
  // The loop header has no step; it relies on decode_utf8 moving `i` past each character it
  // decodes.
  for (std::size_t i = 0; i < name.size();) {
    auto c = base::decode_utf8(name, i);
    if (!c || is_control(*c)) return detail::invalid(field);
  }
  return {};
}

namespace detail {

Result<SecureHello> decode_secure_hello(BodyReader& r) {
  LM_TRY_ASSIGN(base::ByteView magic, r.bytes(PROTOCOL_MAGIC.size()));
  // Magic is compared before the version is read, so a foreign message fails as BadMagic and not
  // as a version mismatch.
  if (!std::equal(magic.begin(), magic.end(), PROTOCOL_MAGIC.begin())) {
    return std::unexpected(ProtocolError::bad_magic());
  }
  LM_TRY_ASSIGN(std::uint16_t version, r.u16());
  // Only an exact match passes. The error carries the peer's version, and the key bytes after it
  // are left unread.
  if (version != PROTOCOL_VERSION) return std::unexpected(ProtocolError::unsupported_version(version));
  SecureHello m;
  LM_TRY_ASSIGN(m.message, r.array<NOISE_FIRST_MESSAGE_LEN>());
  return m;
}

void encode_secure_hello(const SecureHello& m, base::ByteWriter& w) {
  w.bytes(PROTOCOL_MAGIC).u16(PROTOCOL_VERSION).bytes(m.message);
}

namespace {

Status check_handshake_length(std::size_t n) {
  if (n == 0) return invalid("handshake");
  if (n > MAX_HANDSHAKE_MESSAGE) return std::unexpected(ProtocolError::too_long(n, MAX_HANDSHAKE_MESSAGE));
  return {};
}

// 16 bytes would be a tag with no content, hence the lower bound. At the upper bound, 4095 bytes
// and the type byte exactly fill MAX_CONTROL_FRAME.
Status check_sealed_length(std::size_t n) {
  if (n < MIN_SEALED_BOX) return invalid("sealed");
  if (n > MAX_SEALED_BOX) return std::unexpected(ProtocolError::too_long(n, MAX_SEALED_BOX));
  return {};
}

}  // namespace

Result<Handshake> decode_handshake(BodyReader& r) {
  // The body has no length field: whatever remains is the message. Checking first keeps the copy
  // below to at most 128 bytes.
  LM_TRY(check_handshake_length(r.remaining()));
  base::ByteView body = r.rest();
  return Handshake{{body.begin(), body.end()}};
}

Status encode_handshake(const Handshake& m, base::ByteWriter& w) {
  LM_TRY(check_handshake_length(m.message.size()));
  w.bytes(m.message);
  return {};
}

Result<Sealed> decode_sealed(BodyReader& r) {
  LM_TRY(check_sealed_length(r.remaining()));
  base::ByteView body = r.rest();
  return Sealed{{body.begin(), body.end()}};
}

Status encode_sealed(const Sealed& m, base::ByteWriter& w) {
  LM_TRY(check_sealed_length(m.box.size()));
  w.bytes(m.box);
  return {};
}

Result<std::string> read_peer_name(BodyReader& r, std::string_view field) {
  LM_TRY_ASSIGN(std::uint8_t len, r.u8());
  // Tested before the read, so a length of 65 is reported as a bad field even when the input is
  // also too short.
  if (len == 0 || len > MAX_PEER_NAME_LEN) return invalid(field);
  LM_TRY_ASSIGN(base::ByteView bytes, r.bytes(len));
  std::string name(bytes.begin(), bytes.end());
  LM_TRY(check_name(name, field));
  return name;
}

Status write_peer_name(std::string_view name, std::string_view field, base::ByteWriter& w) {
  LM_TRY(check_name(name, field));
  // The cast cannot lose bits, because check_name has limited the size to 64.
  w.u8(static_cast<std::uint8_t>(name.size())).text(name);
  return {};
}

Result<Introduce> decode_introduce(BodyReader& r) {
  Introduce m;
  LM_TRY_ASSIGN(m.device_id, r.u64());
  LM_TRY_ASSIGN(std::uint8_t flags, r.u8());
  if (flags > 7) return invalid("introduce flags");
  const std::uint8_t method = flags >> 1;
  // Flags 6 and 7 pass the test above but give method 3, which is refused here. Flags 3 gives
  // method 1 (Code) with paired set.
  if (method > 2) return invalid("pairing method");
  m.method = static_cast<PairingMethod>(method);
  m.paired = (flags & 1) != 0;
  // For the other methods the name follows the flags directly and `spake2` stays all zero.
  if (m.method == PairingMethod::Code) {
    LM_TRY_ASSIGN(m.spake2, r.array<SPAKE2_MESSAGE_LEN>());
  }
  LM_TRY_ASSIGN(m.device_name, read_peer_name(r, "device name"));
  return m;
}

Status encode_introduce(const Introduce& m, base::ByteWriter& w) {
  // write_peer_name checks the name again, but only after the fields before it are written;
  // checking here makes a bad name fail with nothing written.
  LM_TRY(check_name(m.device_name, "device name"));
  const auto flags = static_cast<std::uint8_t>((static_cast<unsigned>(m.method) << 1) | (m.paired ? 1 : 0));
  w.u64(m.device_id).u8(flags);
  if (m.method == PairingMethod::Code) w.bytes(m.spake2);
  return write_peer_name(m.device_name, "device name", w);
}

Result<PairingAnswer> decode_pairing_answer(BodyReader& r) {
  PairingAnswer m;
  LM_TRY_ASSIGN(m.spake2, r.array<SPAKE2_MESSAGE_LEN>());
  LM_TRY_ASSIGN(m.mac, r.array<CONFIRMATION_MAC_LEN>());
  return m;
}

void encode_pairing_answer(const PairingAnswer& m, base::ByteWriter& w) { w.bytes(m.spake2).bytes(m.mac); }

Result<PairingConfirm> decode_pairing_confirm(BodyReader& r) {
  PairingConfirm m;
  LM_TRY_ASSIGN(m.mac, r.array<CONFIRMATION_MAC_LEN>());
  return m;
}

void encode_pairing_confirm(const PairingConfirm& m, base::ByteWriter& w) { w.bytes(m.mac); }

Result<AuthStatus> decode_auth_status(BodyReader& r) {
  AuthStatus m;
  LM_TRY_ASSIGN(std::uint8_t status, r.u8());
  // The range test must precede the subtraction: a wire value of 0 would otherwise wrap to 255 in
  // the enumeration.
  if (status < 1 || status > 4) return invalid("auth status");
  m.status = static_cast<AuthStatusCode>(status - 1);
  LM_TRY_ASSIGN(std::uint8_t flags, r.u8());
  if (flags > 1) return invalid("auth flags");
  m.code_free = flags == 1;
  LM_TRY_ASSIGN(m.host_id, r.u64());
  LM_TRY_ASSIGN(m.host_name, read_peer_name(r, "host name"));
  return m;
}

Status encode_auth_status(const AuthStatus& m, base::ByteWriter& w) {
  LM_TRY(check_name(m.host_name, "host name"));
  // WrongCode, 2 in memory, goes out as 3.
  w.u8(static_cast<std::uint8_t>(static_cast<unsigned>(m.status) + 1)).u8(m.code_free ? 1 : 0).u64(m.host_id);
  return write_peer_name(m.host_name, "host name", w);
}

}  // namespace detail
}  // namespace lumaro::protocol
