// The handshake's look-up of a device in the keyring: a reload that fails answers from the list
// as it was and leaves a line that says why.

#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/keys.h"

namespace lumaro::host_core {
namespace {

TEST(KeyringLookupTest, AFailedReloadAnswersFromTheUnchangedListAndSaysWhy) {
  auto state = std::make_shared<secret_store::FakeSecretStoreState>();
  auto keyring = transport::Keyring::open(std::make_unique<secret_store::FakeSecretStore>(state));
  ASSERT_TRUE(keyring.has_value());
  const transport::PeerRecord tab = transport::PeerRecord::make(transport::KeyPair::generate().public_key, 1, "Tab");
  ASSERT_TRUE((*keyring)->add_peer(tab).has_value());
  EXPECT_TRUE((*keyring)->find_peer(tab.key).has_value());

  {
    std::lock_guard lock(state->mutex);
    state->load_error = "the store is locked";
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ((*keyring)->find_peer(tab.key), tab);
  EXPECT_FALSE((*keyring)->find_peer(transport::KeyPair::generate().public_key).has_value());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr(
                  "keyring: cannot reload the paired devices: the secret store failed: the store is locked"));
}

}  // namespace
}  // namespace lumaro::host_core
