/*
 * Tests the host's side of code pairing, run_pairing, and its answer to devices that are not
 * paired, refuse_unpaired. A scripted device sits at the other end of a connected pair and replies
 * from inside the host's send hook, so an exchange runs on one thread. Each test then compares
 * three views of the outcome: the returned token or error, the messages the device received, and
 * the window's failure count and observer events.
 */
#include "lumaro/transport/pairing_exchange.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth_test_support.h"
#include "lumaro/transport/pairing_crypto.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using protocol::AuthStatus;
using protocol::AuthStatusCode;
using protocol::ControlMessage;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using test::EventLog;
using test::names_of;

// The windows here are created with this id, and the AuthStatus messages compared in full must
// carry it back.
constexpr std::uint64_t HOST_ID = 0xa1b2c3d4e5f60718ULL;

crypto::Digest hash_of(std::uint8_t fill) {
  crypto::Digest h{};
  h.fill(fill);
  return h;
}

// How the scripted device answers the host's PairingAnswer.
enum class Reply : std::uint8_t { Confirm, Silent, Goodbye, GarbageMac };

// The default script is a device that follows the protocol with a random code, which the tests use
// as a wrong code.
struct DeviceScript {
  std::optional<PairingCode> code;                      // nothing: the device's code is random
  std::function<void(protocol::Spake2Message&)> tamper;  // changes the device's SPAKE2 message
  Reply reply = Reply::Confirm;
};

// The window and the link are separate members, so a test can replace the link between tries while
// the window keeps its failure count.
class PairingExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also called directly by the table test to get a new window with no failures. The event log
    // is not reset here.
    window_ = PairingWindow::create("Studio PC", HOST_ID, test::memory_keyring(), PairingSettings{});
    window_->set_observer(events_.observer());
  }

  // Runs the exchange against a device that follows `script`; the device's received messages
  // end up in `received_`.
  std::expected<std::uint64_t, AuthError> run(const DeviceScript& script, std::chrono::nanoseconds timeout = 2s) {
    // Both sides must use the same hash, because the confirmation key depends on it. The device's
    // half uses it in the hook, the host's half gets it through run_pairing.
    const crypto::Digest hash = hash_of(0x5a);
    const PairingCode device_code = script.code ? *script.code : PairingCode::generate();
    auto device = DevicePairing::start(device_code);
    EXPECT_TRUE(device.has_value());
    protocol::Introduce introduce;
    introduce.device_id = 77;
    introduce.method = protocol::PairingMethod::Code;
    introduce.device_name = "Tab";
    introduce.spake2 = device->spake.message();
    // Changes only the copy that is sent. The device's own SPAKE2 state stays intact.
    if (script.tamper) script.tamper(introduce.spake2);

    // Runs during each send by the host. The message can already be received then, so a zero
    // timeout is enough, and the reply is waiting before the host starts to look for it.
    pair_.host_end->set_on_send([&](const ControlMessage&) {
      auto got = pair_.device->recv(0ns);
      ASSERT_TRUE(got && got->has_value());
      received_.push_back(**got);
      const auto* answer = std::get_if<protocol::PairingAnswer>(&**got);
      // Other messages, such as the closing AuthStatus, are recorded but get no reply.
      if (answer == nullptr) return;
      switch (script.reply) {
        case Reply::Confirm: {
          // The device's own MAC, whether or not the host's MAC matched (a wrong code differs).
          auto secret = device->spake.finish(answer->spake2);
          ASSERT_TRUE(secret.has_value());
          // With different codes the two sides reach different secrets, so this key, and the MAC
          // made from it, do not match the host's.
          const base::SecretBytes k = pairing_confirmation_key(*secret, hash);
          ASSERT_TRUE(pair_.device->send(protocol::PairingConfirm{pairing_device_mac(k)}));
          break;
        }
        case Reply::Silent: break;
        case Reply::Goodbye:
          ASSERT_TRUE(pair_.device->send(protocol::Goodbye{protocol::GoodbyeReason::Ended}));
          break;
        case Reply::GarbageMac: ASSERT_TRUE(pair_.device->send(protocol::PairingConfirm{})); break;
      }
    });
    auto result = run_pairing(*pair_.host, *window_, introduce, hash, timeout);
    // The hook refers to locals of this function and must not outlive them, since the link stays
    // in use after the return.
    pair_.host_end->set_on_send(nullptr);
    return result;
  }

  test::SecurePair pair_ = test::make_secure_pair();
  std::shared_ptr<PairingWindow> window_;
  EventLog events_;
  std::vector<ControlMessage> received_;
};

TEST_F(PairingExchangeTest, TheRightCodeGivesTheTokenAfterOneAnswer) {
  const PairingCode code = window_->open();
  // Drops the event from opening the window, so that the check at the end sees only what the
  // exchange causes.
  events_.clear();
  auto token = run(DeviceScript{code, nullptr, Reply::Confirm});
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(*token, window_->state().token);
  EXPECT_THAT(names_of(received_), ElementsAre("PairingAnswer"));
  EXPECT_EQ(window_->state().failures, 0u);
  // No event at all: a successful exchange hands back the token but does not use up the code or
  // close the window.
  EXPECT_TRUE(events_.texts().empty());
}

// Each of these failures must look the same from outside: one failure counted, the same error text
// and a WrongCode status. The only difference the device sees is whether the host's answer came
// first.
TEST_F(PairingExchangeTest, FailedExchangesAreWrongCodes) {
  struct Case {
    const char* name;
    DeviceScript script;
    std::vector<std::string> device_sees;
  };
  // An identity point, a point of order 2 and a non-canonical encoding (y = p).
  const auto set_point = [](std::vector<std::uint8_t> point) {
    // Byte 0 of the message is the side letter, so the point starts at byte 1.
    return [point](protocol::Spake2Message& m) { std::copy(point.begin(), point.end(), m.begin() + 1); };
  };
  // Points are encoded as y in little-endian order, and the identity has y = 1.
  std::vector<std::uint8_t> identity(32, 0);
  identity[0] = 1;
  // The prime p is 2^255 - 19, whose lowest byte is 0xed and highest 0x7f. With 0xec at the
  // bottom, y is p - 1, that is -1, the point of order two.
  std::vector<std::uint8_t> order_two(32, 0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  // Here y is p itself, which equals 0 and so has a shorter proper form. Decoding must refuse it
  // instead of reducing it.
  std::vector<std::uint8_t> non_canonical(32, 0xff);
  non_canonical[0] = 0xed;
  non_canonical[31] = 0x7f;
  const std::vector<std::string> answered = {"PairingAnswer", "AuthStatus WrongCode"};
  // A bad point or side letter is found before the host has made its answer, so the device gets
  // only the status.
  const std::vector<std::string> unanswered = {"AuthStatus WrongCode"};
  const Case cases[] = {
      {"wrong code", {std::nullopt, nullptr, Reply::Confirm}, answered},
      {"garbage mac", {std::nullopt, nullptr, Reply::GarbageMac}, answered},
      {"another message", {std::nullopt, nullptr, Reply::Goodbye}, answered},
      {"small-order identity point", {std::nullopt, set_point(identity), Reply::Confirm}, unanswered},
      {"small-order point of order two", {std::nullopt, set_point(order_two), Reply::Confirm}, unanswered},
      {"non-canonical point", {std::nullopt, set_point(non_canonical), Reply::Confirm}, unanswered},
      {"host's side letter", {std::nullopt, [](protocol::Spake2Message& m) { m[0] = 'B'; }, Reply::Confirm}, unanswered},
  };
  for (const Case& c : cases) {
    // Each case needs a new window and link. With a kept window the failures would add up, and the
    // later cases would see fewer than two tries left.
    SetUp();
    pair_ = test::make_secure_pair();
    received_.clear();
    const PairingCode code = window_->open();
    DeviceScript script = c.script;
    // The other cases use the right code, so only their tampering or reply can cause the failure.
    if (std::string(c.name) != "wrong code") script.code = code;  // only the code is wrong
    events_.clear();
    auto result = run(script);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), "Tab used a wrong pairing code") << c.name;
    EXPECT_THAT(names_of(received_), ElementsAreArray(c.device_sees)) << c.name;
    EXPECT_EQ(window_->state().failures, 1u) << c.name;
    // The event ends with the tries left: three at the start, two after this failure.
    EXPECT_THAT(events_.texts(), ElementsAre("wrong Tab 2")) << c.name;
  }
}

TEST_F(PairingExchangeTest, ASilentDeviceGetsWrongCodeAfterOneTimeOut) {
  const PairingCode code = window_->open();
  // The short timeout bounds the host's wait for the confirmation. Running out of time costs a try
  // just as a wrong code does.
  auto result = run(DeviceScript{code, nullptr, Reply::Silent}, 30ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AuthError::Kind::WrongCode);
  EXPECT_THAT(names_of(received_), ElementsAre("PairingAnswer", "AuthStatus WrongCode"));
}

TEST_F(PairingExchangeTest, TheLastTryClosesTheWindow) {
  const PairingCode code = window_->open();
  for (int i = 0; i < 3; ++i) {
    // Each try comes over a new link, which shows that the count belongs to the window and not to
    // the connection.
    pair_ = test::make_secure_pair();
    (void)run(DeviceScript{});
  }
  EXPECT_THAT(events_.texts(), ElementsAre("shown " + std::string(code.as_str()) + " 300s", "wrong Tab 2",
                                           "wrong Tab 1", "wrong Tab 0", "closed"));
  EXPECT_FALSE(window_->current().has_value());
}

// The window was never opened, so the host refuses before sending an answer, and no try is spent.
TEST_F(PairingExchangeTest, AClosedWindowAnswersPairingClosedWithoutCounting) {
  auto result = run(DeviceScript{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Tab is not paired (PairingClosed)");
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(std::get<AuthStatus>(received_[0]), (AuthStatus{AuthStatusCode::PairingClosed, false, HOST_ID, "Studio PC"}));
  EXPECT_EQ(window_->state().failures, 0u);
}

TEST_F(PairingExchangeTest, ALinkThatFailsOnTheAnswerIsATransportFailureAndCounts) {
  const PairingCode code = window_->open();
  // Closed before the exchange starts, so the host's first send fails. The error names the link,
  // yet the failure is counted although the code was right: a dropped link does not give the try
  // back.
  pair_.device_end->close();
  auto result = run(DeviceScript{code, nullptr, Reply::Confirm});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "connection closed by the peer");
  EXPECT_EQ(window_->state().failures, 1u);
}

// --- Refusing unpaired devices -----------------------------------------------------------------

TEST(RefuseUnpairedTest, StatusFollowsTheWindowAndThePermission) {
  struct Case {
    const char* name;
    bool auto_open;
    bool open_first;
    bool code_free;
    bool key_changed;
    // The second field is true only in the row where code-free pairing is permitted. There the
    // device is told PairingRequired even though the window is closed.
    AuthStatus sent;
    const char* text;
    std::vector<std::string> events;  // without the first CodeShown of open_first
  };
  const Case cases[] = {
      {"opens a code", true, false, false, false, {AuthStatusCode::PairingRequired, false, HOST_ID, "Studio PC"},
       "Tab is not paired (PairingRequired)", {"shown * 300s Tab"}},
      {"already open", false, true, false, false, {AuthStatusCode::PairingRequired, false, HOST_ID, "Studio PC"},
       "Tab is not paired (PairingRequired)", {}},
      {"closed, no permission", false, false, false, false,
       {AuthStatusCode::PairingClosed, false, HOST_ID, "Studio PC"}, "Tab is not paired (PairingClosed)", {}},
      {"closed, code-free permitted", false, false, true, false,
       {AuthStatusCode::PairingRequired, true, HOST_ID, "Studio PC"}, "Tab is not paired (PairingRequired)", {}},
      {"key changed", false, false, false, true, {AuthStatusCode::PairingClosed, false, HOST_ID, "Studio PC"},
       "Tab is not paired (PairingClosed), and its key changed", {"key changed Tab"}},
  };
  for (const Case& c : cases) {
    PairingSettings settings;
    settings.auto_open = c.auto_open;
    auto window = PairingWindow::create("Studio PC", HOST_ID, test::memory_keyring(), settings);
    // Opened before the observer is set, so this first code leaves no event in the log.
    if (c.open_first) window->open();
    EventLog events;
    window->set_observer(events.observer());
    test::SecurePair pair = test::make_secure_pair();
    const PublicKey new_key = public_key_of(random_private_key());
    std::optional<PeerRecord> changed;
    // A stored record for the same device under a different key than the one it now presents.
    if (c.key_changed) changed = PeerRecord::make(public_key_of(random_private_key()), 77, "Tab");

    const AuthError e = refuse_unpaired(*pair.host, *window, "Tab", new_key, changed, c.code_free);
    EXPECT_EQ(e.text(), c.text) << c.name;
    auto got = test::drain(*pair.device);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(std::get<AuthStatus>(got[0]), c.sent) << c.name;

    std::vector<std::string> texts = events.texts();
    for (std::string& t : texts) {
      // The code is random, so its six characters after the word "shown" are masked: "shown 123456
      // 300s Tab" becomes "shown * 300s Tab".
      if (t.rfind("shown ", 0) == 0) t.replace(6, 6, "*");
    }
    EXPECT_THAT(texts, ElementsAreArray(c.events)) << c.name;
    if (c.key_changed) {
      // The event must carry both keys the right way round, the stored one and the new one.
      const auto k = std::get<pairing_event::KeyChanged>(events.events().at(0));
      EXPECT_EQ(k.stored_key, changed->key) << c.name;
      EXPECT_EQ(k.new_key, new_key) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumaro::transport
