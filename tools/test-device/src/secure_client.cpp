#include "lumaro/test_device/secure_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <variant>

#include "lumaro/transport/noise.h"
#include "lumaro/transport/pairing_crypto.h"

namespace lumaro::test_device {
namespace {

using protocol::AuthStatus;
using protocol::ControlMessage;
using protocol::PairingMethod;
using transport::ControlTransport;
using transport::HandshakeError;
using base::SecretBytes;
using transport::TransportError;

constexpr std::uint8_t SECURE_HELLO_TYPE = 9;
constexpr std::size_t MAX_SILENT_MESSAGES = 16;

std::unexpected<HandshakeError> failed(std::string text) {
  return std::unexpected(HandshakeError::failed(std::move(text)));
}

std::expected<void, TransportError> write_all(int fd, base::ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(transport::transport_error_from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// A silent device only listens: the host's verdict if one comes, else how the wait ended.
std::expected<std::optional<AuthStatus>, HandshakeError> listen(ControlTransport& link,
                                                                std::chrono::nanoseconds timeout) {
  for (std::size_t i = 0; i < MAX_SILENT_MESSAGES; ++i) {
    auto got = link.recv(timeout);
    if (!got) return std::unexpected(HandshakeError(got.error()));
    if (!got->has_value()) return std::unexpected(HandshakeError::timed_out());
    if (const auto* status = std::get_if<AuthStatus>(&**got)) return *status;
  }
  return std::unexpected(HandshakeError::unexpected());
}

// The neutral element of Ed25519: a point of small order that no honest device sends.
void make_small_order(protocol::Spake2Message& message) {
  std::fill(message.begin() + 1, message.end(), 0);
  message[1] = 0x01;
}

}  // namespace

DeviceIdentity DeviceIdentity::generate(std::string name) {
  DeviceIdentity id;
  id.keys = transport::KeyPair::generate();
  std::array<std::uint8_t, 8> raw{};
  transport::crypto::random_bytes(raw);
  id.device_id = base::load_be<std::uint64_t>(raw);
  id.name = std::move(name);
  return id;
}

RawSender raw_tcp_sender(int fd) {
  return [fd](base::ByteView encoded) -> std::expected<void, TransportError> {
    base::Bytes frame;
    base::ByteWriter(frame).u32(static_cast<std::uint32_t>(encoded.size())).bytes(encoded);
    return write_all(fd, frame);
  };
}

RawSender raw_mux_sender(int fd) {
  return [fd](base::ByteView encoded) -> std::expected<void, TransportError> {
    base::Bytes record;
    base::ByteWriter(record).u8(0).u32(static_cast<std::uint32_t>(encoded.size())).bytes(encoded);
    return write_all(fd, record);
  };
}

std::unique_ptr<transport::DatagramSealer> SecureSession::seal_datagrams(
    std::unique_ptr<transport::DatagramTransport> link) {
  return std::make_unique<transport::DatagramSealer>(std::move(link), std::move(video_keys));
}

std::expected<SecureSession, HandshakeError> SecureClient::connect(std::unique_ptr<ControlTransport> link,
                                                                   const ConnectOptions& options,
                                                                   const RawSender& raw) {
  const auto timeout = options.timeout;
  if (options.silence == Silence::BeforeHello) {
    auto heard = listen(*link, timeout);
    if (!heard) return std::unexpected(heard.error());
    return std::unexpected(HandshakeError::unexpected());
  }

  auto hs = transport::noise::HandshakeState::create(transport::noise::PROTOCOL_NAME,
                                                     transport::noise::Role::Initiator,
                                                     transport::KeyPair{identity_.keys.private_key.clone(),
                                                                        identity_.keys.public_key},
                                                     transport::noise::PROLOGUE);
  if (!hs) return failed("cannot set up the handshake");
  base::Bytes first;
  if (!hs->write_message({}, first) || first.size() != protocol::NOISE_FIRST_MESSAGE_LEN) {
    return failed("cannot write the first message");
  }
  if (options.hello_version != protocol::PROTOCOL_VERSION) {
    if (!raw) return failed("a hello of another version needs a raw sender");
    base::Bytes encoded;
    base::ByteWriter(encoded)
        .u8(SECURE_HELLO_TYPE)
        .bytes(protocol::PROTOCOL_MAGIC)
        .u16(options.hello_version)
        .bytes(first);
    if (auto sent = raw(encoded); !sent) return std::unexpected(HandshakeError(sent.error()));
  } else {
    protocol::SecureHello hello;
    std::copy(first.begin(), first.end(), hello.message.begin());
    if (auto sent = link->send(hello); !sent) return std::unexpected(HandshakeError(sent.error()));
  }

  auto got = link->recv(timeout);
  if (!got) return std::unexpected(HandshakeError(got.error()));
  if (!got->has_value()) return std::unexpected(HandshakeError::timed_out());
  if (const auto* reject = std::get_if<protocol::Reject>(&**got)) {
    return std::unexpected(HandshakeError::refused(reject->reason, reject->version));
  }
  const auto* answer = std::get_if<protocol::Handshake>(&**got);
  if (answer == nullptr) return std::unexpected(HandshakeError::unexpected());
  base::Bytes payload;
  if (!hs->read_message(answer->message, payload)) return failed("the host's answer did not verify");
  if (!payload.empty()) return std::unexpected(HandshakeError::unexpected());
  SecureSession session;
  session.host_key = *hs->remote_static();
  if (!transport::is_valid_public_key(session.host_key)) return failed("the host's key is of small order");

  if (options.silence == Silence::BeforeLastMessage) {
    auto heard = listen(*link, timeout);
    if (!heard) return std::unexpected(heard.error());
    return std::unexpected(HandshakeError::unexpected());
  }

  protocol::Handshake last;
  if (!hs->write_message({}, last.message)) return failed("cannot write the last message");
  if (options.last_message_length) last.message.resize(*options.last_message_length, 0);
  if (auto sent = link->send(last); !sent) return std::unexpected(HandshakeError(sent.error()));

  session.handshake_hash = hs->handshake_hash();
  auto split = hs->split();
  if (!split) return failed("the handshake did not finish");
  transport::SessionKeys keys =
      transport::SessionKeys::derive(std::move(*split), session.handshake_hash, transport::Side::Device);
  session.video_keys = keys.take_video();
  session.control = std::make_unique<transport::SecureControl>(std::move(link), keys.take_control());
  transport::SecureControl& control = *session.control;

  if (options.silence == Silence::BeforeIntroduce) {
    auto heard = listen(control, timeout);
    if (!heard) return std::unexpected(heard.error());
    if (!*heard) return std::unexpected(HandshakeError::unexpected());
    session.status = **heard;
    return session;
  }

  protocol::Introduce intro;
  intro.device_id = identity_.device_id;
  intro.method = options.method;
  intro.paired = options.paired_flag ? *options.paired_flag : paired_host_ == session.host_key;
  intro.device_name = identity_.name;
  std::optional<transport::DevicePairing> pairing;
  if (options.method == PairingMethod::Code) {
    if (!options.code) return failed("pairing needs a code");
    auto started = transport::DevicePairing::start(*options.code);
    if (!started) return failed(started.error().text());
    intro.spake2 = started->spake.message();
    if (options.small_order_point) make_small_order(intro.spake2);
    pairing.emplace(std::move(*started));
  }
  if (auto sent = control.send(intro); !sent) return std::unexpected(HandshakeError(sent.error()));

  if (pairing) {
    auto reply = control.recv(timeout);
    if (!reply) return std::unexpected(HandshakeError(reply.error()));
    if (!reply->has_value()) return std::unexpected(HandshakeError::timed_out());
    if (const auto* status = std::get_if<AuthStatus>(&**reply)) {
      session.status = *status;
      return session;
    }
    const auto* pairing_answer = std::get_if<protocol::PairingAnswer>(&**reply);
    if (pairing_answer == nullptr) return std::unexpected(HandshakeError::unexpected());
    if (options.silence == Silence::BeforeConfirm) {
      auto heard = listen(control, timeout);
      if (!heard) return std::unexpected(heard.error());
      if (!*heard) return std::unexpected(HandshakeError::unexpected());
      session.status = **heard;
      return session;
    }
    auto secret = pairing->spake.finish(pairing_answer->spake2);
    if (!secret) {
      return failed(transport::DevicePairingError{transport::DevicePairingError::Kind::InvalidAnswer}.text());
    }
    const SecretBytes key = transport::pairing_confirmation_key(*secret, session.handshake_hash);
    secret->wipe();
    transport::PairingMac host_mac = transport::pairing_host_mac(key);
    session.host_proved_code = base::constant_time_equal(host_mac, pairing_answer->mac);
    base::secure_wipe(host_mac.data(), host_mac.size());
    if (!session.host_proved_code && !options.confirm_anyway) {
      return failed(transport::DevicePairingError{transport::DevicePairingError::Kind::WrongHostMac}.text());
    }
    if (auto sent = control.send(protocol::PairingConfirm{transport::pairing_device_mac(key)}); !sent) {
      return std::unexpected(HandshakeError(sent.error()));
    }
  }

  auto verdict = control.recv(timeout);
  if (!verdict) return std::unexpected(HandshakeError(verdict.error()));
  if (!verdict->has_value()) return std::unexpected(HandshakeError::timed_out());
  const auto* status = std::get_if<AuthStatus>(&**verdict);
  if (status == nullptr) return std::unexpected(HandshakeError::unexpected());
  session.status = *status;
  if (status->status == protocol::AuthStatusCode::Accepted) paired_host_ = session.host_key;
  return session;
}

}  // namespace lumaro::test_device
