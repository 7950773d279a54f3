// Feeds arbitrary bytes to the host's side of the secure handshake. The first piece of the input
// is what a device writes on a fresh control connection (framed control messages, SecureHello
// first), read by accept_secure_client through the real codec; the host must refuse or time
// out without trusting anyone. The next two pieces are the device's first and third Noise
// messages, read by a responder with fixed keys, so that mutated seeds can reach the end of the
// handshake and the split.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/keys.h"
#include "lumaro/transport/noise.h"
#include "lumaro/transport/pairing_window.h"
#include "lumaro/transport/secure_handshake.h"
#include "lumaro/transport/session_keys.h"

namespace {

using namespace lumaro;
using fuzz::require;
using transport::ControlRecvResult;
using transport::TransportError;

// The device's bytes as a control connection would deliver them; what the host sends is kept.
class WireLink final : public transport::ControlTransport {
 public:
  explicit WireLink(base::ByteView bytes) : buffer_(bytes.begin(), bytes.end()) {}

  std::expected<void, TransportError> send(const protocol::ControlMessage& message) override {
    require(protocol::encode_framed(message).has_value());
    return {};
  }
  ControlRecvResult recv(std::chrono::nanoseconds) override {
    const std::size_t before = buffer_.size();
    auto framed = protocol::decode_framed(buffer_);
    if (!framed) {
      if (buffer_.size() == before) buffer_.clear();  // a bad prefix ends the stream
      return std::unexpected(TransportError::from_protocol(framed.error()));
    }
    if (*framed) return std::move(*framed);
    return std::unexpected(TransportError::closed());  // the rest never completes a frame
  }

 private:
  base::Bytes buffer_;
};

std::shared_ptr<transport::PairingWindow> host_window() {
  static const std::shared_ptr<transport::PairingWindow> window = [] {
    auto store = std::make_shared<secret_store::FakeSecretStoreState>();
    auto keyring = transport::Keyring::open(std::make_unique<secret_store::FakeSecretStore>(store));
    require(keyring.has_value());
    return transport::PairingWindow::create("Fuzz host", 1, *keyring, transport::PairingSettings{});
  }();
  return window;
}

base::SecretBytes fixed_key(std::uint8_t fill) {
  base::SecretBytes k(32);
  for (auto& b : k.span()) b = fill;
  return k;
}

void accept_from_wire(base::ByteView wire, bool code_free) {
  auto client = transport::accept_secure_client(std::make_unique<WireLink>(wire), *host_window(), code_free,
                                                std::chrono::nanoseconds::zero());
  // Nobody can finish the handshake against the host's fresh identity key.
  require(!client.has_value());
  require(!client.error().text().empty());
}

void respond_with_fixed_keys(base::ByteView first, base::ByteView last) {
  namespace noise = transport::noise;
  auto hs = noise::HandshakeState::create(noise::PROTOCOL_NAME, noise::Role::Responder, fixed_key(0x11),
                                          noise::PROLOGUE, fixed_key(0x22));
  require(hs.has_value());
  base::Bytes payload;
  if (!hs->read_message(first, payload)) return;
  base::Bytes answer;
  // Only a device ephemeral key of small order (a shared secret of zeros) stops the answer.
  if (auto written = hs->write_message({}, answer); !written) {
    require(written.error().kind == noise::NoiseError::Kind::BadPublicKey);
    return;
  }
  if (!hs->read_message(last, payload)) {
    require(!hs->read_message(last, payload));  // a failed step leaves the state broken
    return;
  }
  require(hs->is_finished() && hs->remote_static().has_value());
  (void)transport::is_valid_public_key(*hs->remote_static());
  auto split = hs->split();
  require(split.has_value() && split->size() == noise::SPLIT_LEN);
  (void)transport::SessionKeys::derive(std::move(*split), hs->handshake_hash(), transport::Side::Host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split_pieces(base::ByteView(data, size));
  if (pieces.empty()) return 0;
  accept_from_wire(pieces[0], (size & 1) != 0);
  if (pieces.size() >= 3) respond_with_fixed_keys(pieces[1], pieces[2]);
  return 0;
}
