#include "lumaro/transport/spake2.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "lumaro/test_support/bytes.h"
#include "lumaro/transport/crypto.h"
#include "lumaro/transport/pairing_crypto.h"
#include "lumaro/transport/wire_labels.h"

namespace lumaro::transport {
namespace {

using spake2::Side;
using spake2::Spake2;
using spake2::Spake2Error;
using test_support::hex;
using test_support::unhex;

// A decimal number as 32 little-endian bytes.
base::SecretBytes scalar_from_decimal(std::string_view decimal) {
  base::SecretBytes out(32);
  for (char c : decimal) {
    unsigned carry = static_cast<unsigned>(c - '0');
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned v = out[i] * 10u + carry;
      out[i] = static_cast<std::uint8_t>(v & 0xff);
      carry = v >> 8;
    }
  }
  return out;
}

constexpr std::string_view X_SCALAR =
    "2611694063369306139794446498317402240796898290761098242657700742213257926693";
constexpr std::string_view Y_SCALAR =
    "7002393159576182977806091886122272758628412261510164356026361256515836884383";

TEST(Spake2, MatchesThePublicVectorOnBothSides) {
  const auto pw = base::as_bytes("password");
  const auto id_a = base::as_bytes("idA");
  const auto id_b = base::as_bytes("idB");
  auto a = Spake2::start_with_scalar(Side::A, pw, id_a, id_b, scalar_from_decimal(X_SCALAR));
  auto b = Spake2::start_with_scalar(Side::B, pw, id_a, id_b, scalar_from_decimal(Y_SCALAR));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hex(a->message()), "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
  EXPECT_EQ(hex(b->message()), "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");
  const spake2::Message a_msg = a->message();
  auto secret_a = a->finish(b->message());
  auto secret_b = b->finish(a_msg);
  ASSERT_TRUE(secret_a && secret_b);
  EXPECT_EQ(hex(secret_a->view()), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
  EXPECT_EQ(hex(secret_b->view()), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
  EXPECT_EQ(a->finish(b->message()).error().kind, Spake2Error::Kind::Failed);  // one exchange per object
}

TEST(Spake2, DifferentPasswordsGiveDifferentSecrets) {
  auto a = Spake2::start(Side::A, base::as_bytes("123456"), base::as_bytes("a"), base::as_bytes("b"));
  auto b = Spake2::start(Side::B, base::as_bytes("123457"), base::as_bytes("a"), base::as_bytes("b"));
  ASSERT_TRUE(a && b);
  const spake2::Message a_msg = a->message();
  auto sa = a->finish(b->message());
  auto sb = b->finish(a_msg);
  ASSERT_TRUE(sa && sb);
  EXPECT_FALSE(sa->equals(sb->view()));
}

TEST(Spake2, RefusesBadScalars) {
  const auto pw = base::as_bytes("pw");
  EXPECT_EQ(Spake2::start_with_scalar(Side::A, pw, {}, {}, base::SecretBytes(32)).error().kind,
            Spake2Error::Kind::BadScalar);
  EXPECT_EQ(Spake2::start_with_scalar(Side::A, pw, {}, {}, base::SecretBytes(31)).error().kind,
            Spake2Error::Kind::BadScalar);
  base::SecretBytes big(32);
  std::fill(big.data(), big.data() + 32, 0xff);
  big[31] = 0x1f;  // above L
  EXPECT_EQ(Spake2::start_with_scalar(Side::A, pw, {}, {}, std::move(big)).error().kind, Spake2Error::Kind::BadScalar);
}

// A point of full order outside the prime-order subgroup: a valid point plus the point of order 2.
base::Bytes point_with_torsion() {
  auto a = Spake2::start(Side::A, base::as_bytes("x"), {}, {});
  const base::Bytes order2 = unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  base::Bytes out(32);
  EXPECT_EQ(crypto_core_ed25519_add(out.data(), a->message().data() + 1, order2.data()), 0);
  return out;
}

// w·M for a password: a valid point whose unblinding gives the neutral element.
base::Bytes blinding_term_of_a(base::ByteView password) {
  const base::SecretBytes okm = crypto::hkdf_sha256({}, password, base::as_bytes("SPAKE2 pw"), 48);
  std::array<std::uint8_t, 64> wide{};
  std::reverse_copy(okm.view().begin(), okm.view().end(), wide.begin());
  std::array<std::uint8_t, 32> w{};
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  const base::Bytes m = unhex("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
  base::Bytes out(32);
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(out.data(), w.data(), m.data()), 0);
  return out;
}

TEST(Spake2, PeerMessagesAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    base::Bytes message;
    Spake2Error::Kind kind;
  };
  auto b = Spake2::start(Side::B, base::as_bytes("pw"), {}, {});
  ASSERT_TRUE(b);
  const auto with_letter = [](char letter, const base::Bytes& point) {
    base::Bytes m{static_cast<std::uint8_t>(letter)};
    m.insert(m.end(), point.begin(), point.end());
    return m;
  };
  auto genuine_a = Spake2::start(Side::A, base::as_bytes("pw"), {}, {});
  const base::Bytes good_point(genuine_a->message().begin() + 1, genuine_a->message().end());
  const Case cases[] = {
      {"short", base::Bytes(genuine_a->message().begin(), genuine_a->message().end() - 1), Spake2Error::Kind::WrongLength},
      {"own side letter", with_letter('B', good_point), Spake2Error::Kind::WrongSide},
      {"lower-case letter", with_letter('a', good_point), Spake2Error::Kind::WrongSide},
      {"identity", with_letter('A', unhex("0100000000000000000000000000000000000000000000000000000000000000")),
       Spake2Error::Kind::BadPoint},
      {"order 2", with_letter('A', unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
       Spake2Error::Kind::BadPoint},
      {"order 4", with_letter('A', unhex("0000000000000000000000000000000000000000000000000000000000000080")),
       Spake2Error::Kind::BadPoint},
      {"non-canonical", with_letter('A', unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
       Spake2Error::Kind::BadPoint},
      {"torsion component", with_letter('A', point_with_torsion()), Spake2Error::Kind::BadPoint},
      {"not on the curve", with_letter('A', unhex("0200000000000000000000000000000000000000000000000000000000000000")),
       Spake2Error::Kind::BadPoint},
      {"blinding term alone", with_letter('A', blinding_term_of_a(base::as_bytes("pw"))), Spake2Error::Kind::Failed},
  };
  for (const auto& c : cases) {
    auto fresh = Spake2::start(Side::B, base::as_bytes("pw"), {}, {});
    auto r = fresh->finish(c.message);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
  EXPECT_TRUE(b->finish(genuine_a->message()).has_value());
}

TEST(Spake2, BlindingPointsAreValidPrimeOrderPoints) {
  EXPECT_TRUE(spake2::is_valid_point(unhex("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312")));
  EXPECT_TRUE(spake2::is_valid_point(unhex("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3")));
}

crypto::Digest some_hash(std::uint8_t seed) {
  crypto::Digest h{};
  h.fill(seed);
  return h;
}

struct PairingRun {
  bool host_step_ok = false;
  bool device_accepted_host = false;
  bool host_accepted_device = false;
};

PairingRun run(std::string_view device_code, std::string_view host_code, const crypto::Digest& device_hash,
               const crypto::Digest& host_hash) {
  PairingRun out;
  auto device = DevicePairing::start(*PairingCode::parse(device_code));
  EXPECT_TRUE(device);
  const spake2::Message device_msg = device->spake.message();
  auto host = pairing_host_step(*PairingCode::parse(host_code), device_msg, host_hash);
  if (!host) return out;
  out.host_step_ok = true;
  EXPECT_EQ(host->host_message[0], 'B');
  EXPECT_EQ(host->confirmation_key.size(), 32u);
  auto device_mac = pairing_device_finish(std::move(*device), host->host_message, host->host_mac, device_hash);
  if (!device_mac) {
    EXPECT_EQ(device_mac.error().kind, DevicePairingError::Kind::WrongHostMac);
    return out;
  }
  out.device_accepted_host = true;
  out.host_accepted_device = check_device_confirmation(host->confirmation_key, *device_mac);
  return out;
}

TEST(PairingCrypto, OutcomesByCodeAndHandshake) {
  struct Case {
    const char* name;
    const char* device_code;
    const char* host_code;
    std::uint8_t device_hash;
    std::uint8_t host_hash;
    bool accepted;
  } cases[] = {
      {"same code, same connection", "123456", "123 456", 1, 1, true},
      {"wrong code", "123456", "123457", 1, 1, false},
      {"moved to another connection", "123456", "123456", 1, 2, false},
  };
  for (const auto& c : cases) {
    const PairingRun r = run(c.device_code, c.host_code, some_hash(c.device_hash), some_hash(c.host_hash));
    EXPECT_TRUE(r.host_step_ok) << c.name;
    EXPECT_EQ(r.device_accepted_host, c.accepted) << c.name;
    EXPECT_EQ(r.host_accepted_device, c.accepted) << c.name;
  }
}

TEST(PairingCrypto, HostStepRefusesInvalidDeviceMessages) {
  const PairingCode code = *PairingCode::parse("000000");
  base::Bytes small_order = unhex("410100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(pairing_host_step(code, small_order, some_hash(1)).error().kind, Spake2Error::Kind::BadPoint);
  EXPECT_EQ(pairing_host_step(code, base::Bytes(32, 0x41), some_hash(1)).error().kind, Spake2Error::Kind::WrongLength);
  // The host's own side letter from a device is refused too.
  auto other_host = Spake2::start(Side::B, code.bytes(), {}, {});
  EXPECT_EQ(pairing_host_step(code, other_host->message(), some_hash(1)).error().kind, Spake2Error::Kind::WrongSide);
}

TEST(PairingCrypto, DeviceConfirmationComparesTheWholeMac) {
  const base::SecretBytes key = base::SecretBytes::from(base::Bytes(32, 9));
  PairingMac mac = pairing_device_mac(key);
  EXPECT_TRUE(check_device_confirmation(key, mac));
  EXPECT_FALSE(check_device_confirmation(key, base::ByteView(mac).first(31)));
  mac[31] ^= 1;
  EXPECT_FALSE(check_device_confirmation(key, mac));
  EXPECT_NE(pairing_host_mac(key), pairing_device_mac(key));
}

}  // namespace
}  // namespace lumaro::transport
