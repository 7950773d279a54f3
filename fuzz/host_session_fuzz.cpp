// Plays a device against the host's accept_secure_client past the Noise handshake. The device
// runs Noise with fixed keys against the host (whose ephemeral and SPAKE2 scalar are fixed in
// fuzz builds), then seals the input's pieces under the session's control key, so the sealed
// channel, the introduction, the pairing exchange and the host's SPAKE2 read fuzzed plaintexts.
//   piece 0: flags (session_device.h); pieces 1..: what the device sends after the handshake,
//   in order; the host's sealed answers are opened and checked.
// After an accepted session the remaining pieces go to the session's sealed channel.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_input.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/transport/crypto.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/noise.h"
#include "lumaro/transport/pairing_window.h"
#include "lumaro/transport/secure_handshake.h"
#include "lumaro/transport/session_keys.h"
#include "session_device.h"

namespace {

using namespace lumaro;
using namespace lumaro::fuzz::session;
using fuzz::require;
using transport::ControlRecvResult;
using transport::TransportError;
namespace noise = transport::noise;

struct Device {
  std::optional<noise::HandshakeState> hs;
  base::Bytes first_message;
  base::Bytes last_message;
  transport::ChannelKeys keys;
  transport::crypto::Digest hash{};
  bool keyed = false;
  std::uint64_t send_counter = 0;
  std::uint64_t recv_counter = 0;
  std::optional<protocol::PairingAnswer> answer;
  bool accepted = false;
  std::deque<base::ByteView> pieces;
  bool end_closes = false;
};

protocol::Sealed seal(Device& d, base::ByteView plain) {
  protocol::Sealed s;
  s.box.assign(plain.begin(), plain.end());
  const std::size_t n = s.box.size();
  s.box.resize(n + transport::crypto::AEAD_TAG_LEN);
  require(transport::crypto::aead_seal_in_place(
      d.keys.send.view(), transport::crypto::nonce_be(d.send_counter++), {}, std::span(s.box.data(), n),
      std::span<std::uint8_t, transport::crypto::AEAD_TAG_LEN>(s.box.data() + n, transport::crypto::AEAD_TAG_LEN)));
  return s;
}

// What the device sends for an empty piece: the confirmation of the host's answer.
base::Bytes confirmation(Device& d) {
  base::Bytes out;
  if (!d.answer) return out;
  auto mac = transport::pairing_device_finish(device_pairing(CODE), d.answer->spake2, d.answer->mac, d.hash);
  if (!mac) return out;
  protocol::PairingConfirm confirm;
  confirm.mac = *mac;
  require(protocol::encode_message(confirm, out).has_value());
  return out;
}

class DeviceLink final : public transport::ControlTransport {
 public:
  explicit DeviceLink(Device& d) : d_(d) {}

  std::expected<void, TransportError> send(const protocol::ControlMessage& message) override {
    require(protocol::encode_framed(message).has_value());
    if (const auto* h = std::get_if<protocol::Handshake>(&message)) {
      require(!d_.keyed && d_.hs.has_value());
      base::Bytes payload;
      require(d_.hs->read_message(h->message, payload).has_value() && payload.empty());
      require(d_.hs->write_message({}, d_.last_message).has_value() && d_.hs->is_finished());
      auto split = d_.hs->split();
      require(split.has_value());
      d_.hash = d_.hs->handshake_hash();
      d_.keys = transport::SessionKeys::derive(std::move(*split), d_.hash, transport::Side::Device).take_control();
      d_.keyed = true;
      return {};
    }
    const auto* sealed = std::get_if<protocol::Sealed>(&message);
    if (sealed == nullptr) {
      require(!d_.keyed);  // only a Reject goes out in the clear, before the handshake
      return {};
    }
    require(d_.keyed);
    base::Bytes box = sealed->box;
    require(box.size() >= transport::crypto::AEAD_TAG_LEN);
    const std::size_t n = box.size() - transport::crypto::AEAD_TAG_LEN;
    require(transport::crypto::aead_open_in_place(
        d_.keys.recv.view(), transport::crypto::nonce_be(d_.recv_counter++), {}, std::span(box.data(), n),
        std::span<const std::uint8_t, transport::crypto::AEAD_TAG_LEN>(box.data() + n,
                                                                       transport::crypto::AEAD_TAG_LEN)));
    auto inner = protocol::decode_message(base::ByteView(box.data(), n));
    require(inner.has_value());
    if (const auto* a = std::get_if<protocol::PairingAnswer>(&*inner)) d_.answer = *a;
    if (const auto* s = std::get_if<protocol::AuthStatus>(&*inner)) {
      d_.accepted = s->status == protocol::AuthStatusCode::Accepted;
    }
    return {};
  }

  ControlRecvResult recv(std::chrono::nanoseconds) override {
    if (step_ == 0) {
      ++step_;
      return std::optional<protocol::ControlMessage>(
          protocol::SecureHello{to_array<protocol::SecureHello>(d_.first_message)});
    }
    if (step_ == 1) {
      ++step_;
      if (!d_.keyed) return std::unexpected(TransportError::closed());
      return std::optional<protocol::ControlMessage>(protocol::Handshake{d_.last_message});
    }
    if (d_.pieces.empty()) {
      if (d_.end_closes) return std::unexpected(TransportError::closed());
      return std::optional<protocol::ControlMessage>{};
    }
    const base::ByteView piece = d_.pieces.front();
    d_.pieces.pop_front();
    if (!piece.empty() && piece[0] == RAW_BOX) {
      return std::optional<protocol::ControlMessage>(protocol::Sealed{base::Bytes(piece.begin() + 1, piece.end())});
    }
    const base::Bytes plain = piece.empty() ? confirmation(d_) : base::Bytes(piece.begin(), piece.end());
    return std::optional<protocol::ControlMessage>(seal(d_, plain));
  }

 private:
  template <class M>
  static decltype(M::message) to_array(const base::Bytes& b) {
    decltype(M::message) out{};
    require(b.size() == out.size());
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }

  Device& d_;
  int step_ = 0;
};

const base::Bytes& keyring_blob() {
  static const base::Bytes blob = [] {
    const auto paired = transport::KeyPair::from_private(filled(PAIRED_DEVICE_KEY)).public_key;
    const std::vector<transport::PeerRecord> peers{
        transport::PeerRecord{paired, PAIRED_DEVICE_ID, 1700000000u, std::string(PAIRED_DEVICE_NAME)}};
    const base::SecretBytes b = transport::write_keyring(filled(HOST_IDENTITY), peers);
    return base::Bytes(b.view().begin(), b.view().end());
  }();
  return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split_pieces(base::ByteView(data, size));
  const std::uint8_t flags = pieces.empty() || pieces[0].empty() ? 0 : pieces[0][0];

  auto store = std::make_shared<secret_store::FakeSecretStoreState>();
  store->blob = keyring_blob();
  auto keyring = transport::Keyring::open(std::make_unique<secret_store::FakeSecretStore>(store));
  require(keyring.has_value());
  transport::PairingSettings settings;
  settings.code_free = (flags & NO_CODE_FREE) == 0;
  settings.auto_open = (flags & NO_AUTO_OPEN) == 0;
  transport::PairingWindow::Options options;
  options.clock = [] { return transport::PairingWindow::Instant{} + std::chrono::hours(1); };
  options.random = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), std::uint8_t{0x2a}); };
  auto window = transport::PairingWindow::create("Fuzz host", 1, *keyring, settings, options);
  if (flags & CODE_OPEN) window->set_fixed_code(*transport::PairingCode::parse(CODE));

  Device d;
  auto hs = noise::HandshakeState::create(noise::PROTOCOL_NAME, noise::Role::Initiator,
                                          filled(flags & KNOWN_KEY ? PAIRED_DEVICE_KEY : UNKNOWN_DEVICE_KEY),
                                          noise::PROLOGUE, filled(DEVICE_EPHEMERAL));
  require(hs.has_value());
  d.hs = std::move(*hs);
  require(d.hs->write_message({}, d.first_message).has_value());
  for (std::size_t i = 1; i < pieces.size(); ++i) d.pieces.push_back(pieces[i]);
  d.end_closes = (flags & END_CLOSES) != 0;

  auto client = transport::accept_secure_client(std::make_unique<DeviceLink>(d), *window,
                                                (flags & CODE_FREE_LINK) != 0, std::chrono::nanoseconds::zero());
  require(d.keyed);  // the handshake itself always succeeds
  // The host says Accepted exactly when it gives a client.
  require(client.has_value() == d.accepted);
  if (!client) {
    require(!client.error().text().empty());
    return 0;
  }
  require(client->paired_now || (flags & KNOWN_KEY) != 0);
  require(client->control != nullptr);
  for (;;) {  // the rest goes over the session's sealed channel
    auto got = client->control->recv(std::chrono::nanoseconds::zero());
    if (!got || !got->has_value()) break;
  }
  return 0;
}
