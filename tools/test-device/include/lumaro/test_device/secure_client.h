// SecureClient: the device's side of the secure handshake and of pairing, as the device app
// runs it, with knobs for the bad behaviour that tests need.
//
//   SecureHello (e) -> [host: Handshake (e, ee, s, es)] -> Handshake (s, se) -> derive the
//   device-side session keys -> sealed Introduce -> [host: PairingAnswer -> PairingConfirm]
//   -> [host: AuthStatus]
//
// The client keeps its identity (static key, device id, name) across connections and remembers
// the host that accepted it, so a later connection introduces itself as paired with that host.
//
// Ownership: `connect` takes the link; on success it belongs to the session's SecureControl.
// Threads: one connection at a time per client; the session's halves follow the transport rules.
// Errors: HandshakeError. Refused carries the host's Reject; Failed the device's own checks
// ("the host's answer did not verify", "the host's key is of small order", "the host's key
// changed", "the host did not prove the same pairing code", ...). A host verdict, whatever its
// status, is a session: its `status` tells the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumaro/base/bytes.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/crypto.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/datagram_transport.h"
#include "lumaro/transport/keys.h"
#include "lumaro/transport/secure_control.h"
#include "lumaro/transport/session_keys.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::test_device {

struct DeviceIdentity {
  transport::KeyPair keys;
  std::uint64_t device_id = 0;
  std::string name;

  // A fresh static key and a random device id.
  static DeviceIdentity generate(std::string name);
};

// Writes one encoded control message (type byte and body) straight onto the link's byte stream,
// past the codec: the only way to send what the codec cannot express (a SecureHello of another
// version). The file descriptor is not owned and must outlive the sender.
using RawSender = std::function<std::expected<void, transport::TransportError>(base::ByteView encoded)>;
// With the u32 length prefix of the TCP control channel.
RawSender raw_tcp_sender(int fd);
// As an LMUX channel-0 record (the link's preamble must have been written already).
RawSender raw_mux_sender(int fd);

// Where a silent device stops talking (it then only listens until the host gives up).
enum class Silence : std::uint8_t { Never, BeforeHello, BeforeLastMessage, BeforeIntroduce, BeforeConfirm };

struct ConnectOptions {
  protocol::PairingMethod method = protocol::PairingMethod::None;
  std::optional<transport::PairingCode> code;  // method 1
  // The paired flag of Introduce; nothing: set when the host's key is the one remembered.
  std::optional<bool> paired_flag;
  // Each wait for the host; a silent device listens this long.
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);

  // Bad behaviour.
  std::uint16_t hello_version = protocol::PROTOCOL_VERSION;  // another one needs a RawSender
  std::optional<std::size_t> last_message_length;            // cut or pad the third message
  Silence silence = Silence::Never;
  bool small_order_point = false;  // the SPAKE2 message carries the neutral point
  bool confirm_anyway = false;     // confirm even when the host's MAC did not verify
};

// A connection that reached the host's verdict.
struct SecureSession {
  protocol::AuthStatus status;
  transport::PublicKey host_key;
  transport::crypto::Digest handshake_hash{};
  std::unique_ptr<transport::SecureControl> control;  // owns the link
  transport::ChannelKeys video_keys;
  bool host_proved_code = false;  // pairing ran and the host's MAC verified

  // The device's sealed datagram channel over `link` (takes the video keys).
  std::unique_ptr<transport::DatagramSealer> seal_datagrams(std::unique_ptr<transport::DatagramTransport> link);
};

class SecureClient {
 public:
  explicit SecureClient(DeviceIdentity identity) : identity_(std::move(identity)) {}

  std::expected<SecureSession, transport::HandshakeError> connect(std::unique_ptr<transport::ControlTransport> link,
                                                                  const ConnectOptions& options,
                                                                  const RawSender& raw = {});

  const DeviceIdentity& identity() const { return identity_; }
  void rename(std::string name) { identity_.name = std::move(name); }
  // The host that accepted this device last, if any.
  const std::optional<transport::PublicKey>& paired_host() const { return paired_host_; }
  void forget_host() { paired_host_.reset(); }
  // Takes `host` as the one that accepted this device (an identity read back from storage).
  void remember_host(const transport::PublicKey& host) { paired_host_ = host; }

 private:
  DeviceIdentity identity_;
  std::optional<transport::PublicKey> paired_host_;
};

}  // namespace lumaro::test_device
