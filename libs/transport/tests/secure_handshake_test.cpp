#include "lumaro/transport/secure_handshake.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth_test_support.h"
#include "lumaro/transport/noise.h"
#include "lumaro/transport/pairing_crypto.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using protocol::AuthStatus;
using protocol::AuthStatusCode;
using protocol::ControlMessage;
using protocol::PairingMethod;
using protocol::RejectReason;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using test::FakeControlEnd;
using test::names_of;

constexpr std::uint64_t HOST_ID = 0x0102030405060708ULL;
constexpr std::uint64_t DEVICE_ID = 0xfeedfacecafebeefULL;

// Lets the device's SecureControl use the fake end it does not own.
class BorrowedLink final : public ControlTransport {
 public:
  explicit BorrowedLink(ControlTransport& link) : link_(link) {}
  std::expected<void, TransportError> send(const ControlMessage& m) override { return link_.send(m); }
  ControlRecvResult recv(std::chrono::nanoseconds timeout) override { return link_.recv(timeout); }

 private:
  ControlTransport& link_;
};

base::Bytes raw_secure_hello(std::uint16_t version, std::size_t key_len = 32) {
  base::Bytes b = {9, 'L', 'M', 'O', 'N', static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  b.resize(b.size() + key_len, 0x42);
  return b;
}

// A device that follows a script, driven by the host's sends (it answers on the host's thread).
struct ScriptedDevice {
  KeyPair identity = KeyPair::generate();
  std::uint64_t device_id = DEVICE_ID;
  std::string name = "Tab";
  PairingMethod method = PairingMethod::None;
  bool paired = false;
  std::optional<PairingCode> code;  // method 1

  // Replaces the device's third message (it gets the real one to change or ignore).
  std::function<void(FakeControlEnd& plain, base::Bytes message3)> message3;
  // Replaces the introduction on the sealed channel.
  std::function<void(SecureControl& sealed, FakeControlEnd& plain, const protocol::Introduce&)> introduce;
  // Runs when the host's PairingAnswer arrived, before the device confirms.
  std::function<void()> before_confirm;

  // What the device received, in order.
  std::vector<ControlMessage> received;
  std::optional<ChannelKeys> video;  // the device's video keys
  std::unique_ptr<SecureControl> sealed;

  bool active = true;  // answers only while the host runs the handshake
  std::optional<noise::HandshakeState> hs;
  std::optional<DevicePairing> pairing;
  crypto::Digest hash{};

  // Sends SecureHello and hooks the device onto the host's sends.
  void start(FakeControlEnd& host_end, FakeControlEnd& device_end) {
    auto created = noise::HandshakeState::create(noise::PROTOCOL_NAME, noise::Role::Initiator,
                                                 identity.private_key.clone(), noise::PROLOGUE);
    ASSERT_TRUE(created.has_value());
    hs.emplace(std::move(*created));
    protocol::SecureHello hello;
    base::Bytes m1;
    ASSERT_TRUE(hs->write_message({}, m1));
    ASSERT_EQ(m1.size(), 32u);
    std::copy(m1.begin(), m1.end(), hello.message.begin());
    ASSERT_TRUE(device_end.send(hello));
    host_end.set_on_send([this, &device_end](const ControlMessage&) { react(device_end); });
  }

  void react(FakeControlEnd& plain) {
    if (!active) return;
    if (!sealed) {
      auto got = plain.recv(0ns);
      ASSERT_TRUE(got && got->has_value());
      received.push_back(**got);
      if (const auto* m2 = std::get_if<protocol::Handshake>(&**got)) answer_handshake(plain, *m2);
      return;
    }
    auto got = sealed->recv(0ns);
    ASSERT_TRUE(got && got->has_value()) << (got ? "nothing" : got.error().text());
    received.push_back(**got);
    if (const auto* answer = std::get_if<protocol::PairingAnswer>(&**got)) {
      auto mac = pairing_device_finish(std::move(*pairing), answer->spake2, answer->mac, hash);
      if (before_confirm) before_confirm();
      ASSERT_TRUE(sealed->send(protocol::PairingConfirm{mac ? *mac : PairingMac{}}));
    }
  }

  void answer_handshake(FakeControlEnd& plain, const protocol::Handshake& m2) {
    base::Bytes payload;
    ASSERT_TRUE(hs->read_message(m2.message, payload));
    base::Bytes m3;
    ASSERT_TRUE(hs->write_message({}, m3));
    if (message3) {
      message3(plain, std::move(m3));
      return;
    }
    ASSERT_TRUE(plain.send(protocol::Handshake{m3}));
    hash = hs->handshake_hash();
    auto split = hs->split();
    ASSERT_TRUE(split.has_value());
    SessionKeys keys = SessionKeys::derive(std::move(*split), hash, Side::Device);
    video = keys.take_video();
    sealed = std::make_unique<SecureControl>(std::make_unique<BorrowedLink>(plain), keys.take_control());

    protocol::Introduce intro;
    intro.device_id = device_id;
    intro.method = method;
    intro.paired = paired;
    intro.device_name = name;
    if (method == PairingMethod::Code) {
      auto p = DevicePairing::start(code ? *code : PairingCode::generate());
      ASSERT_TRUE(p.has_value());
      intro.spake2 = p->spake.message();
      pairing.emplace(std::move(*p));
    }
    if (introduce) {
      introduce(*sealed, plain, intro);
      return;
    }
    ASSERT_TRUE(sealed->send(intro));
  }
};

class SecureHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override { make_window(PairingSettings{}); }

  void make_window(PairingSettings settings) {
    store_ = std::make_shared<secret_store::FakeSecretStoreState>();
    window_ = PairingWindow::create("Studio PC", HOST_ID, test::memory_keyring(store_), settings);
    events_.clear();
    window_->set_observer(events_.observer());
  }

  std::expected<AuthenticatedClient, AuthError> accept(ScriptedDevice& device, bool code_free = false,
                                                       std::chrono::nanoseconds timeout = 2s) {
    test::FakeControlPair pair = make_pair();
    device.start(*pair.host, *device_end_);
    auto result = accept_secure_client(std::move(pair.host), *window_, code_free, timeout);
    device.active = false;
    return result;
  }

  // A fresh pair whose device end the test keeps.
  test::FakeControlPair make_pair() {
    test::FakeControlPair pair = test::make_fake_control_pair();
    device_end_ = std::move(pair.device);
    return pair;
  }

  // Pairs `device` for real through the code path.
  void pair_device(ScriptedDevice& device) {
    device.method = PairingMethod::Code;
    device.code = window_->open();
    auto client = accept(device);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ScriptedDevice fresh;
    fresh.identity = std::move(device.identity);
    fresh.device_id = device.device_id;
    fresh.name = device.name;
    device = std::move(fresh);
    events_.clear();
  }

  std::shared_ptr<secret_store::FakeSecretStoreState> store_;
  std::shared_ptr<PairingWindow> window_;
  test::EventLog events_;
  std::unique_ptr<FakeControlEnd> device_end_;
};

// --- The first message -------------------------------------------------------------------------

TEST_F(SecureHandshakeTest, FirstMessageFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeControlEnd&)> device;
    std::string text;
    std::optional<RejectReason> reject;
  };
  const Case cases[] = {
      {"silence", [](FakeControlEnd&) {}, "the peer did not finish the secure handshake in time", std::nullopt},
      {"closed", [](FakeControlEnd& d) { d.close(); }, "connection closed by the peer", std::nullopt},
      {"socket error", [](FakeControlEnd& d) { d.push_error_to_peer(TransportError::io(5, "I/O error")); },
       "socket error: I/O error", std::nullopt},
      {"version 5", [](FakeControlEnd& d) { d.push_raw_to_peer(raw_secure_hello(5)); },
       "the client uses another protocol version", RejectReason::UnsupportedVersion},
      {"version 7", [](FakeControlEnd& d) { d.push_raw_to_peer(raw_secure_hello(7)); },
       "the client uses another protocol version", RejectReason::UnsupportedVersion},
      {"bad magic",
       [](FakeControlEnd& d) {
         base::Bytes b = raw_secure_hello(6);
         b[1] = 'X';
         d.push_raw_to_peer(b);
       },
       "unexpected message during the secure handshake", RejectReason::InvalidHello},
      {"short key", [](FakeControlEnd& d) { d.push_raw_to_peer(raw_secure_hello(6, 31)); },
       "unexpected message during the secure handshake", RejectReason::InvalidHello},
      {"unknown type", [](FakeControlEnd& d) { d.push_raw_to_peer(base::Bytes{0x40}); },
       "unexpected message during the secure handshake", RejectReason::InvalidHello},
      {"another message", [](FakeControlEnd& d) { ASSERT_TRUE(d.send(protocol::Goodbye{protocol::GoodbyeReason::Ended})); },
       "unexpected message during the secure handshake", RejectReason::InvalidHello},
  };
  for (const Case& c : cases) {
    test::FakeControlPair pair = make_pair();
    c.device(*device_end_);
    auto result = accept_secure_client(std::move(pair.host), *window_, false, 20ms);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
    std::vector<ControlMessage> got = test::drain(*device_end_);
    if (c.reject) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(std::get<protocol::Reject>(got[0]), (protocol::Reject{6, *c.reject})) << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
}

TEST_F(SecureHandshakeTest, ASmallOrderEphemeralKeyFailsTheAnswer) {
  // The all-zero point and the point of order 8 (u = 1) give an all-zero Diffie-Hellman value.
  for (std::uint8_t first_byte : {std::uint8_t{0}, std::uint8_t{1}}) {
    test::FakeControlPair pair = make_pair();
    base::Bytes hello = raw_secure_hello(6);
    std::fill(hello.begin() + 7, hello.end(), 0);
    hello[7] = first_byte;
    device_end_->push_raw_to_peer(hello);
    auto result = accept_secure_client(std::move(pair.host), *window_, false, 20ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "the secure handshake failed: cannot write the answer");
    EXPECT_TRUE(test::drain(*device_end_).empty());
  }
}

// --- The third message -------------------------------------------------------------------------

TEST_F(SecureHandshakeTest, LastMessageFailures) {
  using Send = std::function<void(FakeControlEnd&, base::Bytes)>;
  struct Case {
    const char* name;
    Send send;
    std::string text;
  };
  const std::string unexpected = "unexpected message during the secure handshake";
  const Case cases[] = {
      {"63 bytes", [](FakeControlEnd& d, base::Bytes m) { m.pop_back(); ASSERT_TRUE(d.send(protocol::Handshake{m})); }, unexpected},
      {"65 bytes", [](FakeControlEnd& d, base::Bytes m) { m.push_back(0); ASSERT_TRUE(d.send(protocol::Handshake{m})); }, unexpected},
      {"a flipped bit",
       [](FakeControlEnd& d, base::Bytes m) {
         m[10] ^= 0x01;
         ASSERT_TRUE(d.send(protocol::Handshake{m}));
       },
       "the secure handshake failed: the client's last message did not verify"},
      {"silence", [](FakeControlEnd&, base::Bytes) {}, "the peer did not finish the secure handshake in time"},
      {"unknown type", [](FakeControlEnd& d, base::Bytes) { d.push_raw_to_peer(base::Bytes{0x13}); }, unexpected},
      {"another message",
       [](FakeControlEnd& d, base::Bytes m) {
         m.resize(40);
         ASSERT_TRUE(d.send(protocol::Sealed{m}));
       },
       unexpected},
      {"too long",
       [](FakeControlEnd& d, base::Bytes) {
         base::Bytes raw = {10};
         raw.resize(130, 0);
         d.push_raw_to_peer(raw);
       },
       "protocol error: length 129 exceeds the maximum of 128"},
      {"closed", [](FakeControlEnd& d, base::Bytes) { d.close(); }, "connection closed by the peer"},
  };
  for (const Case& c : cases) {
    ScriptedDevice device;
    device.message3 = c.send;
    auto result = accept(device, false, 20ms);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, AuthError::Kind::Handshake) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
    EXPECT_THAT(names_of(device.received), ElementsAre("Handshake")) << c.name;
  }
}

TEST_F(SecureHandshakeTest, TheHostsAnswerIs96Bytes) {
  ScriptedDevice device;
  device.message3 = [](FakeControlEnd&, base::Bytes) {};
  (void)accept(device, false, 1ms);
  ASSERT_EQ(device.received.size(), 1u);
  EXPECT_EQ(std::get<protocol::Handshake>(device.received[0]).message.size(), 96u);
}

// --- The introduction --------------------------------------------------------------------------

TEST_F(SecureHandshakeTest, IntroductionFailures) {
  using Introduce = std::function<void(SecureControl&, FakeControlEnd&, const protocol::Introduce&)>;
  struct Case {
    const char* name;
    Introduce introduce;
    std::string text;
  };
  const Case cases[] = {
      {"silence", [](SecureControl&, FakeControlEnd&, const protocol::Introduce&) {},
       "the peer did not finish the secure handshake in time"},
      {"another message",
       [](SecureControl& s, FakeControlEnd&, const protocol::Introduce&) {
         ASSERT_TRUE(s.send(protocol::Goodbye{protocol::GoodbyeReason::Ended}));
       },
       "protocol error: invalid value in field `introduce`"},
      {"sent in the clear",
       [](SecureControl&, FakeControlEnd& plain, const protocol::Introduce& i) { ASSERT_TRUE(plain.send(i)); },
       "a message failed authentication"},
      {"a flipped bit",
       [](SecureControl&, FakeControlEnd& plain, const protocol::Introduce&) {
         ASSERT_TRUE(plain.send(protocol::Sealed{base::Bytes(40, 0x11)}));
       },
       "a message failed authentication"},
      {"closed", [](SecureControl&, FakeControlEnd& plain, const protocol::Introduce&) { plain.close(); },
       "connection closed by the peer"},
  };
  for (const Case& c : cases) {
    ScriptedDevice device;
    device.introduce = c.introduce;
    auto result = accept(device, false, 20ms);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
    EXPECT_TRUE(window_->shared_keyring()->peers().empty()) << c.name;
  }
}

// --- The trust decision ------------------------------------------------------------------------

TEST_F(SecureHandshakeTest, ACodePairsTheDeviceAndBothSidesShareTheKeys) {
  ScriptedDevice device;
  device.method = PairingMethod::Code;
  device.code = window_->open();
  events_.clear();
  auto client = accept(device);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  EXPECT_TRUE(client->paired_now);
  EXPECT_EQ(client->device_name, "Tab");
  EXPECT_EQ(client->device_key, device.identity.public_key);
  EXPECT_THAT(names_of(device.received), ElementsAre("Handshake", "PairingAnswer", "AuthStatus Accepted"));
  EXPECT_EQ(std::get<AuthStatus>(device.received.back()), (AuthStatus{AuthStatusCode::Accepted, false, HOST_ID, "Studio PC"}));
  EXPECT_THAT(events_.texts(), ElementsAre("paired Tab", "closed"));

  auto stored = window_->keyring().find_peer(device.identity.public_key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->device_id, DEVICE_ID);
  EXPECT_EQ(stored->name, "Tab");

  // The sealed channel works both ways, and the video keys cross over.
  ASSERT_TRUE(device.sealed->send(protocol::OrientationReport{protocol::Orientation::portrait}));
  auto got = client->control->recv(1s);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE(std::holds_alternative<protocol::OrientationReport>(**got));
  ASSERT_TRUE(client->control->send(protocol::Goodbye{protocol::GoodbyeReason::Ended}));
  auto back = device.sealed->recv(1s);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_TRUE(std::holds_alternative<protocol::Goodbye>(**back));
  EXPECT_TRUE(client->video_keys.send.equals(device.video->recv.view()));
  EXPECT_TRUE(client->video_keys.recv.equals(device.video->send.view()));
  EXPECT_FALSE(client->video_keys.send.equals(client->video_keys.recv.view()));
}

TEST_F(SecureHandshakeTest, DecisionsForUnpairedAndPairedDevices) {
  struct Case {
    const char* name;
    bool pair_first;        // pair this device (same key) before the case
    bool pair_other_key;    // pair another key with the same device id before the case
    PairingMethod method;
    bool paired_flag;
    bool code_free_link;
    PairingSettings settings;
    std::string outcome;                 // "accepted" or the failure text
    std::vector<std::string> received;   // after the host's Handshake
    bool code_free_flag_sent;
  };
  PairingSettings no_auto;
  no_auto.auto_open = false;
  PairingSettings no_code_free = no_auto;
  no_code_free.code_free = false;
  const std::vector<std::string> required = {"AuthStatus PairingRequired"};
  const std::vector<std::string> closed = {"AuthStatus PairingClosed"};
  const std::vector<std::string> accepted = {"AuthStatus Accepted"};
  const Case cases[] = {
      {"paired and says so", true, false, PairingMethod::None, true, false, {}, "accepted", accepted, false},
      {"paired but flag clear", true, false, PairingMethod::None, false, false, no_auto,
       "Tab is not paired (PairingClosed)", closed, false},
      {"unknown, window opens", false, false, PairingMethod::None, false, false, {},
       "Tab is not paired (PairingRequired)", required, false},
      {"unknown claims paired", false, false, PairingMethod::None, true, false, no_auto,
       "Tab is not paired (PairingClosed)", closed, false},
      {"unknown on a code-free link", false, false, PairingMethod::None, false, true, no_auto,
       "Tab is not paired (PairingRequired)", required, true},
      {"code-free link, host forbids", false, false, PairingMethod::None, false, true, no_code_free,
       "Tab is not paired (PairingClosed)", closed, false},
      {"key changed", false, true, PairingMethod::None, true, false, no_auto,
       "Tab is not paired (PairingClosed), and its key changed", closed, false},
      {"code-free pairing", false, false, PairingMethod::CodeFree, false, true, no_auto, "accepted", accepted, false},
      {"code-free pairing, host forbids", false, false, PairingMethod::CodeFree, false, true, no_code_free,
       "Tab is not paired (PairingClosed)", closed, false},
      {"code-free pairing on a network link", false, false, PairingMethod::CodeFree, false, false, no_auto,
       "Tab is not paired (PairingClosed)", closed, false},
      {"code without an open window", false, false, PairingMethod::Code, false, false, no_auto,
       "Tab is not paired (PairingClosed)", closed, false},
  };
  for (const Case& c : cases) {
    make_window(c.settings);
    ScriptedDevice device;
    if (c.pair_first) pair_device(device);
    PublicKey old_key;
    if (c.pair_other_key) {
      ScriptedDevice other;
      pair_device(other);
      old_key = other.identity.public_key;
    }
    device.method = c.method;
    device.paired = c.paired_flag;
    auto result = accept(device, c.code_free_link);
    const std::string outcome = result ? "accepted" : result.error().text();
    EXPECT_EQ(outcome, c.outcome) << c.name;
    std::vector<std::string> after(names_of(device.received));
    ASSERT_FALSE(after.empty()) << c.name;
    after.erase(after.begin());
    EXPECT_THAT(after, ElementsAreArray(c.received)) << c.name;
    ASSERT_TRUE(std::holds_alternative<AuthStatus>(device.received.back())) << c.name;
    EXPECT_EQ(std::get<AuthStatus>(device.received.back()).code_free, c.code_free_flag_sent) << c.name;
    if (c.method == PairingMethod::CodeFree && result) {
      EXPECT_TRUE(result->paired_now) << c.name;
      EXPECT_TRUE(window_->keyring().find_peer(device.identity.public_key).has_value()) << c.name;
      EXPECT_THAT(events_.texts(), ElementsAre("paired Tab")) << c.name;
    }
    if (c.pair_first && result) {
      EXPECT_FALSE(result->paired_now) << c.name;
    }
    if (c.pair_other_key) {
      ASSERT_FALSE(events_.events().empty()) << c.name;
      const auto changed = std::get<pairing_event::KeyChanged>(events_.events().at(0));
      EXPECT_EQ(changed.stored_key, old_key) << c.name;
      EXPECT_EQ(changed.new_key, device.identity.public_key) << c.name;
    }
    if (!result) {
      EXPECT_EQ(result.error().kind, AuthError::Kind::NotPaired) << c.name;
    }
  }
}

TEST_F(SecureHandshakeTest, APairedDeviceThatIntroducesANewNameIsRenamed) {
  ScriptedDevice device;
  pair_device(device);
  device.paired = true;
  device.name = "Tab (kitchen)";
  auto client = accept(device);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  EXPECT_EQ(client->device_name, "Tab (kitchen)");
  EXPECT_EQ(window_->keyring().find_peer(device.identity.public_key)->name, "Tab (kitchen)");
}

TEST_F(SecureHandshakeTest, AFailedRenameKeepsTheStoredName) {
  ScriptedDevice device;
  pair_device(device);
  device.paired = true;
  device.name = "Tab (kitchen)";
  store_->save_error = "disk full";
  auto client = accept(device);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  EXPECT_EQ(client->device_name, "Tab");
}

TEST_F(SecureHandshakeTest, AWrongCodeIsRefusedAndNotStored) {
  ScriptedDevice device;
  device.method = PairingMethod::Code;
  window_->open();
  auto result = accept(device);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Tab used a wrong pairing code");
  EXPECT_THAT(names_of(device.received), ElementsAre("Handshake", "PairingAnswer", "AuthStatus WrongCode"));
  EXPECT_TRUE(window_->keyring().peers().empty());
}

TEST_F(SecureHandshakeTest, AWindowThatClosesDuringTheExchangeRefusesTheDevice) {
  ScriptedDevice device;
  device.method = PairingMethod::Code;
  device.code = window_->open();
  device.before_confirm = [this] { window_->close(); };
  auto result = accept(device);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Tab is not paired (PairingClosed)");
  EXPECT_THAT(names_of(device.received), ElementsAre("Handshake", "PairingAnswer", "AuthStatus PairingClosed"));
  EXPECT_TRUE(window_->keyring().peers().empty());
}

TEST_F(SecureHandshakeTest, AKeyringThatCannotSaveFailsThePairing) {
  ScriptedDevice device;
  device.method = PairingMethod::Code;
  device.code = window_->open();
  store_->save_error = "disk full";
  auto result = accept(device);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AuthError::Kind::Keyring);
  EXPECT_EQ(result.error().text(), "the secret store failed: disk full");
  EXPECT_THAT(names_of(device.received), ElementsAre("Handshake", "PairingAnswer"));
}

TEST(AuthErrorTest, Texts) {
  struct Case {
    AuthError error;
    const char* text;
  };
  const Case cases[] = {
      {AuthError::from_handshake(HandshakeError::timed_out()), "the peer did not finish the secure handshake in time"},
      {AuthError::from_handshake(HandshakeError::failed("cannot write the answer")),
       "the secure handshake failed: cannot write the answer"},
      {AuthError::version_mismatch(), "the client uses another protocol version"},
      {AuthError::from_transport(TransportError::authentication_failed()), "a message failed authentication"},
      {AuthError::not_paired("Tab", AuthStatusCode::PairingRequired, false), "Tab is not paired (PairingRequired)"},
      {AuthError::not_paired("Tab", AuthStatusCode::PairingClosed, true),
       "Tab is not paired (PairingClosed), and its key changed"},
      {AuthError::wrong_code("Tab"), "Tab used a wrong pairing code"},
      {AuthError::from_keyring(KeyringError::corrupt("peer name")), "the stored keys cannot be read: peer name"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace lumaro::transport
