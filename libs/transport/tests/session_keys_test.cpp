#include "lumaro/transport/session_keys.h"

#include <gtest/gtest.h>

#include "lumaro/test_support/bytes.h"


namespace lumaro::transport {
namespace {

using test_support::hex;

base::SecretBytes split_bytes() {
  base::SecretBytes s(64);
  for (std::size_t i = 0; i < 64; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

crypto::Digest hash_bytes() {
  crypto::Digest h{};
  for (std::size_t i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(100 + i);
  return h;
}

// Computed independently (HMAC-SHA256 extract with the hash as salt, one expand block per label).
TEST(SessionKeys, HostKeysMatchTheDerivation) {
  const SessionKeys host = SessionKeys::derive(split_bytes(), hash_bytes(), Side::Host);
  EXPECT_EQ(hex(host.control_recv.view()), "de12e9a17e714bdc6b58e7bc8c34b55f69caa38b75e9192674ac63d907054fac");
  EXPECT_EQ(hex(host.control_send.view()), "927c6d7f2f82d7a3a6372abe0a8937935f34a8447344abe42fb7d17788d871c2");
  EXPECT_EQ(hex(host.video_recv.view()), "5426eeaf74312a99e23632a2b3e7f7ae39ddd43d7f80c1b97767018844805581");
  EXPECT_EQ(hex(host.video_send.view()), "100c46c46b2c5d71992e0086a3d346cf81d377f552e2d1ae7117529c5ad94b34");
}

TEST(SessionKeys, HostAndDeviceAgreePerDirection) {
  const SessionKeys host = SessionKeys::derive(split_bytes(), hash_bytes(), Side::Host);
  const SessionKeys device = SessionKeys::derive(split_bytes(), hash_bytes(), Side::Device);
  EXPECT_TRUE(host.control_send.equals(device.control_recv.view()));
  EXPECT_TRUE(host.control_recv.equals(device.control_send.view()));
  EXPECT_TRUE(host.video_send.equals(device.video_recv.view()));
  EXPECT_TRUE(host.video_recv.equals(device.video_send.view()));
  // Four independent keys.
  EXPECT_FALSE(host.control_send.equals(host.control_recv.view()));
  EXPECT_FALSE(host.control_send.equals(host.video_send.view()));
  EXPECT_FALSE(host.video_send.equals(host.video_recv.view()));
}

TEST(SessionKeys, OneByteOfTheHashChangesEveryKey) {
  const SessionKeys a = SessionKeys::derive(split_bytes(), hash_bytes(), Side::Host);
  crypto::Digest h = hash_bytes();
  h[31] ^= 0x01;
  const SessionKeys b = SessionKeys::derive(split_bytes(), h, Side::Host);
  EXPECT_FALSE(a.control_send.equals(b.control_send.view()));
  EXPECT_FALSE(a.control_recv.equals(b.control_recv.view()));
  EXPECT_FALSE(a.video_send.equals(b.video_send.view()));
  EXPECT_FALSE(a.video_recv.equals(b.video_recv.view()));
}

TEST(SessionKeys, TakingAChannelLeavesItsFieldsEmpty) {
  SessionKeys keys = SessionKeys::derive(split_bytes(), hash_bytes(), Side::Device);
  const ChannelKeys video = keys.take_video();
  EXPECT_EQ(video.send.size(), 32u);
  EXPECT_TRUE(keys.video_send.empty());
  EXPECT_TRUE(keys.video_recv.empty());
  EXPECT_EQ(keys.control_send.size(), 32u);
}

}  // namespace
}  // namespace lumaro::transport
