// The test device's secure client against the host over the in-memory control link, and the
// link's own closing rules.
#include "lumaro/test_device/secure_client.h"

#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_device/memory_control.h"
#include "lumaro/transport/pairing_window.h"
#include "lumaro/transport/secure_handshake.h"

namespace lumaro::test_device {
namespace {

using namespace std::chrono_literals;
using protocol::AuthStatusCode;

// Runs the secure client against the host's accept function in one process, over a pair of
// in-memory control ends. For pairing, a helper puts the host on its own thread while the client
// connects on the test's thread, then returns both results. The client object is kept between
// connections, so what it learned while pairing decides how it introduces itself next. The
// remaining tests drive the pair from a single thread.
std::shared_ptr<transport::PairingWindow> make_window() {
  auto keyring = transport::Keyring::open(
      std::make_unique<secret_store::FakeSecretStore>(std::make_shared<secret_store::FakeSecretStoreState>()));
  EXPECT_TRUE(keyring.has_value());
  return transport::PairingWindow::create("Studio PC", 9, *keyring, transport::PairingSettings{});
}

struct Outcome {
  std::expected<transport::AuthenticatedClient, transport::AuthError> host;
  std::expected<SecureSession, transport::HandshakeError> device;
};

Outcome connect(transport::PairingWindow& window, SecureClient& client, const ConnectOptions& options) {
  MemoryControlPair pair = make_memory_control_pair();
  // Each side waits for the other's messages, so the host needs a thread of its own. The lambda
  // owns its end of the link and is mutable so that it can move it on. It holds window by
  // reference, which works because host.get() below waits for it before this function returns.
  auto host = std::async(std::launch::async, [&, link = std::move(pair.host)]() mutable {
    return transport::accept_secure_client(std::move(link), window, false, 2s);
  });
  auto device = client.connect(std::move(pair.device), options);
  return {host.get(), std::move(device)};
}

TEST(SecureClientTest, PairsThenIntroducesItselfAsPairedToThatHostOnly) {
  auto window = make_window();
  SecureClient client(DeviceIdentity::generate("Tab"));
  EXPECT_FALSE(client.paired_host().has_value());

  ConnectOptions pairing;
  pairing.method = protocol::PairingMethod::Code;
  pairing.code = window->open();
  Outcome paired = connect(*window, client, pairing);
  ASSERT_TRUE(paired.device.has_value()) << paired.device.error().text();
  EXPECT_EQ(paired.device->status.status, AuthStatusCode::Accepted);
  EXPECT_EQ(client.paired_host(), window->keyring().public_key());

  // Default options carry no code, so acceptance here rests on the pairing made above.
  Outcome again = connect(*window, client, ConnectOptions{});
  ASSERT_TRUE(again.host.has_value()) << again.host.error().text();
  EXPECT_EQ(again.host->device_key, client.identity().keys.public_key);

  // Another host with another key: the client does not claim to be paired there.
  auto other = make_window();
  Outcome elsewhere = connect(*other, client, ConnectOptions{});
  ASSERT_FALSE(elsewhere.host.has_value());
  EXPECT_EQ(elsewhere.host.error().text(), "Tab is not paired (PairingRequired)");
}

TEST(SecureClientTest, AnotherHelloVersionNeedsARawSender) {
  MemoryControlPair pair = make_memory_control_pair();
  SecureClient client(DeviceIdentity::generate("Tab"));
  ConnectOptions options;
  options.hello_version = 5;
  // Nobody serves the host end here, so the refusal has to come from the client itself.
  auto result = client.connect(std::move(pair.device), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "the secure handshake failed: a hello of another version needs a raw sender");
}

TEST(MemoryControlPairTest, DroppingAnEndClosesBothDirectionsAfterTheQueue) {
  MemoryControlPair pair = make_memory_control_pair();
  const protocol::ControlMessage bye = protocol::Goodbye{protocol::GoodbyeReason::Ended};
  ASSERT_TRUE(pair.device->send(bye));
  ASSERT_TRUE(pair.host->send(bye));
  // The message already queued for the host must outlive this reset, while the host's own sends
  // fail at once, even before it has drained its queue.
  pair.device.reset();
  EXPECT_EQ(pair.host->send(bye).error(), transport::TransportError::closed());
  auto queued = pair.host->recv(0ns);
  ASSERT_TRUE(queued && queued->has_value());
  EXPECT_EQ(**queued, bye);
  // Once the queue is empty, the closed link shows as an error. An open but idle link gives an
  // empty optional instead, as the next test expects.
  EXPECT_EQ(pair.host->recv(1s).error(), transport::TransportError::closed());
}

TEST(MemoryControlPairTest, AMessageThatDoesNotEncodeIsRefusedAtTheSender) {
  MemoryControlPair pair = make_memory_control_pair();
  auto sent = pair.host->send(protocol::Handshake{});  // an empty handshake message
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, transport::TransportError::Kind::Protocol);
  auto got = pair.device->recv(0ns);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace lumaro::test_device
