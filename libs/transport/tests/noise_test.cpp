/*
 * Tests the Noise XX handshake and the transport ciphers that follow it. One parameterised test
 * replays a recorded vector file as either role: string_fields and load_vector turn the file into
 * keys, payloads and ciphertexts, and fixed ephemerals make the written bytes repeatable. The
 * other tests run two live handshake states with random keys against each other, passing each
 * written message to the other end's read. They check message sizes, turn order, the shared hash
 * and split keys, and which error an altered, cut or mismatched message gives.
 */
#include "lumaro/transport/noise.h"

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/test_support/bytes.h"


namespace lumaro::transport::noise {
namespace {

using test_support::unhex;

// Every "name": "text" pair of a JSON document, in document order. The vector file holds only
// objects, arrays and strings without escapes, which is all this reads.
std::vector<std::pair<std::string, std::string>> string_fields(const std::string& json) {
  // A string followed by a colon is kept as the pending key, and the next string without a colon
  // becomes its value. In "payload": "00", the first string meets a colon and the second does not,
  // so the pair (payload, 00) is added.
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> strings;
  std::size_t i = 0;
  std::string pending_key;
  bool have_key = false;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      const std::size_t end = json.find('"', i + 1);
      std::string s = json.substr(i + 1, end - i - 1);
      i = end + 1;
      while (i < json.size() && (json[i] == ' ' || json[i] == '\n' || json[i] == '\r' || json[i] == '\t')) ++i;
      if (i < json.size() && json[i] == ':') {
        pending_key = std::move(s);
        have_key = true;
        ++i;
      } else if (have_key) {
        out.emplace_back(std::move(pending_key), std::move(s));
        have_key = false;
      }
      continue;
    }
    // An opening bracket drops the pending key, so a string inside an array is not taken as the
    // value of the key that names the array.
    if (c == '{' || c == '[') have_key = false;
    ++i;
  }
  return out;
}

// Both sides' private keys, so that one vector can drive either role. Messages keep file order:
// indexes 0 to 2 are the handshake, 3 to 5 are transport data.
struct Vector {
  std::string protocol_name;
  base::Bytes init_prologue, init_static, init_ephemeral;
  base::Bytes resp_prologue, resp_static, resp_ephemeral;
  base::Bytes handshake_hash;
  std::vector<std::pair<base::Bytes, base::Bytes>> messages;  // payload, ciphertext
};

// EXPECT is used because gtest's ASSERT macros only work in functions returning void. If the file
// cannot be read the vector comes back empty, and the caller's own ASSERT checks stop the test.
Vector load_vector() {
  std::ifstream in(LUMARO_TRANSPORT_TEST_DATA "/noise-xx-25519-chachapoly-blake2s.json");
  EXPECT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  Vector v;
  // Holds a payload until the ciphertext of the same message arrives, so the file must list
  // payload before ciphertext in each message.
  base::Bytes payload;
  for (auto& [key, value] : string_fields(ss.str())) {
    if (key == "protocol_name") v.protocol_name = value;
    else if (key == "init_prologue") v.init_prologue = unhex(value);
    else if (key == "init_static") v.init_static = unhex(value);
    else if (key == "init_ephemeral") v.init_ephemeral = unhex(value);
    else if (key == "resp_prologue") v.resp_prologue = unhex(value);
    else if (key == "resp_static") v.resp_static = unhex(value);
    else if (key == "resp_ephemeral") v.resp_ephemeral = unhex(value);
    else if (key == "handshake_hash") v.handshake_hash = unhex(value);
    else if (key == "payload") payload = unhex(value);
    else if (key == "ciphertext") v.messages.emplace_back(std::move(payload), unhex(value));
  }
  return v;
}

class NoiseVector : public ::testing::TestWithParam<Role> {};

// Plays one role against the recorded messages of the other: our writes must give the
// recorded bytes, and the recorded peer messages must give their payloads.
TEST_P(NoiseVector, MatchesEveryMessageAndTheHandshakeHash) {
  const Vector v = load_vector();
  ASSERT_EQ(v.protocol_name, PROTOCOL_NAME);
  // Three handshake and three transport messages. The loops below split at index 3, and this check
  // keeps their indexing in range.
  ASSERT_EQ(v.messages.size(), 6u);
  const Role role = GetParam();
  const bool initiator = role == Role::Initiator;

  // The last argument fixes the ephemeral key. Without it, as in the tests further down, the
  // written bytes would differ on each run and could not be compared with the recording.
  auto hs = HandshakeState::create(v.protocol_name, role,
                                   base::SecretBytes::from(initiator ? v.init_static : v.resp_static),
                                   initiator ? v.init_prologue : v.resp_prologue,
                                   base::SecretBytes::from(initiator ? v.init_ephemeral : v.resp_ephemeral));
  ASSERT_TRUE(hs.has_value()) << hs.error().text();

  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [payload, ciphertext] = v.messages[i];
    // The initiator writes the even messages. For the responder at i = 1 both sides of the
    // comparison are false, so the message is ours.
    const bool ours = (i % 2 == 0) == initiator;
    ASSERT_EQ(hs->is_my_turn(), ours) << i;
    if (ours) {
      base::Bytes out;
      ASSERT_TRUE(hs->write_message(payload, out).has_value()) << i;
      EXPECT_EQ(out, ciphertext) << "message " << i;
    } else {
      base::Bytes got;
      auto r = hs->read_message(ciphertext, got);
      ASSERT_TRUE(r.has_value()) << "message " << i << ": " << r.error().text();
      EXPECT_EQ(got, payload) << "message " << i;
    }
  }
  ASSERT_TRUE(hs->is_finished());
  EXPECT_EQ(base::Bytes(hs->handshake_hash().begin(), hs->handshake_hash().end()), v.handshake_hash);
  ASSERT_TRUE(hs->remote_static().has_value());
  // The vector holds private keys, so the expected remote key is derived from the peer's private
  // one.
  const base::Bytes& peer_static = initiator ? v.resp_static : v.init_static;
  EXPECT_EQ(*hs->remote_static(), public_key_of(base::SecretBytes::from(peer_static)));

  auto split = hs->split();
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->size(), SPLIT_LEN);
  const base::ByteView keys = split->view();
  // Transport messages alternate as the handshake did: the initiator sends with the first key.
  CipherState initiator_send(base::SecretBytes::from(keys.first(32)));
  CipherState responder_send(base::SecretBytes::from(keys.subspan(32)));
  // Index 3 is odd, so the responder sends the first transport message. Both ciphers live outside
  // the loop because each counts its own nonces: message 5 is the second one under the responder's
  // key and would not match with a fresh cipher.
  for (std::size_t i = 3; i < v.messages.size(); ++i) {
    const auto& [payload, ciphertext] = v.messages[i];
    const bool from_initiator = i % 2 == 0;
    CipherState& cipher = from_initiator ? initiator_send : responder_send;
    base::Bytes out;
    if (from_initiator == initiator) {
      ASSERT_TRUE(cipher.encrypt_with_ad({}, payload, out).has_value());
      EXPECT_EQ(out, ciphertext) << "message " << i;
    } else {
      ASSERT_TRUE(cipher.decrypt_with_ad({}, ciphertext, out).has_value()) << i;
      EXPECT_EQ(out, payload) << "message " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothRoles, NoiseVector, ::testing::Values(Role::Initiator, Role::Responder),
                         [](const auto& info) { return info.param == Role::Initiator ? "Initiator" : "Responder"; });

// Both ends mix the prologue into the handshake hash, so changing a byte here cuts off peers that
// use the old value. The build stops until this line is changed as well.
static_assert(PROLOGUE == std::array<std::uint8_t, 6>{'L', 'M', 'O', 'N', 0x00, 0x06});

struct Pair {
  HandshakeState initiator;
  HandshakeState responder;
};

// Both ends get fresh random keys and no message has passed yet, so the initiator has the first
// turn. Only the prologues can be made to differ.
Pair handshake_pair(base::ByteView initiator_prologue = PROLOGUE, base::ByteView responder_prologue = PROLOGUE) {
  auto i = HandshakeState::create(PROTOCOL_NAME, Role::Initiator, random_private_key(), initiator_prologue);
  auto r = HandshakeState::create(PROTOCOL_NAME, Role::Responder, random_private_key(), responder_prologue);
  return Pair{std::move(*i), std::move(*r)};
}

TEST(Noise, EmptyPayloadsGiveTheMessageSizesOnTheWire) {
  Pair p = handshake_pair();
  base::Bytes m1, m2, m3, payload;
  ASSERT_TRUE(p.initiator.write_message({}, m1));
  ASSERT_TRUE(p.responder.read_message(m1, payload));
  ASSERT_TRUE(p.responder.write_message({}, m2));
  ASSERT_TRUE(p.initiator.read_message(m2, payload));
  ASSERT_TRUE(p.initiator.write_message({}, m3));
  ASSERT_TRUE(p.responder.read_message(m3, payload));
  // Message 1 is a bare 32-byte ephemeral key, with no tag because no key is agreed yet. Message 2
  // is 32 for the ephemeral, 32 + 16 for the encrypted static key and its tag, and 16 for the
  // empty payload's tag: 96. Message 3 has no ephemeral, so 48 + 16 = 64.
  EXPECT_EQ(m1.size(), 32u);
  EXPECT_EQ(m2.size(), 96u);
  EXPECT_EQ(m3.size(), 64u);
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
  EXPECT_EQ(p.responder.remote_static(), p.initiator.local_static());
  EXPECT_EQ(p.initiator.remote_static(), p.responder.local_static());
  auto a = p.initiator.split();
  auto b = p.responder.split();
  ASSERT_TRUE(a && b);
  // Both sides return the two keys in the same order, not each its own sending key first, so the
  // results must be equal.
  EXPECT_TRUE(a->equals(b->view()));
  EXPECT_EQ(p.responder.split().error().kind, NoiseError::Kind::Broken);  // split only once
}

TEST(Noise, RefusesBadSetup) {
  EXPECT_EQ(HandshakeState::create("Noise_XX_25519_AESGCM_SHA256", Role::Responder, random_private_key(), PROLOGUE)
                .error()
                .kind,
            NoiseError::Kind::UnsupportedProtocol);
  // One byte short of the 32 that an X25519 private key takes.
  EXPECT_EQ(HandshakeState::create(PROTOCOL_NAME, Role::Responder, base::SecretBytes(31), PROLOGUE).error().kind,
            NoiseError::Kind::BadKey);
}

TEST(Noise, TurnsAndEarlySplit) {
  Pair p = handshake_pair();
  base::Bytes out, payload;
  // Calls out of order are refused without harm to the handshake, unlike a failed read, after
  // which the state reports Broken.
  EXPECT_EQ(p.responder.write_message({}, out).error().kind, NoiseError::Kind::WrongTurn);
  EXPECT_EQ(p.initiator.read_message(base::Bytes(32), payload).error().kind, NoiseError::Kind::WrongTurn);
  EXPECT_EQ(p.initiator.split().error().kind, NoiseError::Kind::NotFinished);
  // None of these broke the state.
  EXPECT_TRUE(p.initiator.write_message({}, out));
}

// Drives a handshake to the point where `victim` reads message `index`, alters that message and
// reports the read's failure (or nothing when it succeeded).
std::optional<NoiseError::Kind> read_altered(std::size_t index, const std::function<void(base::Bytes&)>& alter,
                                             base::ByteView responder_prologue = PROLOGUE) {
  Pair p = handshake_pair(PROLOGUE, responder_prologue);
  base::Bytes msg, payload;
  HandshakeState* writer = &p.initiator;
  HandshakeState* reader = &p.responder;
  for (std::size_t i = 0; i <= index; ++i) {
    // The two-byte payload makes each message two bytes longer than with an empty one: 34, 98 and
    // 66.
    EXPECT_TRUE(writer->write_message(base::as_bytes("hi"), msg));
    if (i == index) alter(msg);
    auto r = reader->read_message(msg, payload);
    if (i == index) {
      if (r) return std::nullopt;
      // A failed read ends the handshake for this reader, so a second attempt reports Broken
      // whatever the first error was.
      EXPECT_EQ(reader->read_message(msg, payload).error().kind, NoiseError::Kind::Broken);
      return r.error().kind;
    }
    EXPECT_TRUE(r);
    // The end that has just read writes the next message.
    std::swap(writer, reader);
  }
  return std::nullopt;
}

// The offsets follow the message layout. In message 2, bytes 0 to 31 are the ephemeral, 32 to 79
// the encrypted static key with its tag, and the payload starts at 80, so flip(40) hits the static
// key and cut(79) leaves it one byte short. Message 3 starts with the 48-byte static part, so
// cut(48) removes the whole payload and its tag.
TEST(Noise, RefusesAlteredMessages) {
  using K = NoiseError::Kind;
  const auto flip = [](std::size_t at) { return [at](base::Bytes& m) { m[at] ^= 0x01; }; };
  const auto cut = [](std::size_t n) { return [n](base::Bytes& m) { m.resize(n); }; };
  struct Case {
    const char* name;
    std::size_t index;
    std::function<void(base::Bytes&)> alter;
    // Empty when the altered message must still be read successfully.
    std::optional<K> failure;
  } cases[] = {
      {"message 1 unaltered", 0, [](base::Bytes&) {}, std::nullopt},
      {"message 1 short", 0, cut(31), K::Truncated},
      {"message 2 ephemeral", 1, flip(0), K::DecryptFailed},
      {"message 2 static", 1, flip(40), K::DecryptFailed},
      {"message 2 payload tag", 1, [](base::Bytes& m) { m.back() ^= 0x80; }, K::DecryptFailed},
      {"message 2 short", 1, cut(79), K::Truncated},
      {"message 3 static", 2, flip(3), K::DecryptFailed},
      {"message 3 without payload tag", 2, cut(48), K::Truncated},
      {"message 3 too long", 2, [](base::Bytes& m) { m.resize(MAX_MESSAGE_LEN + 1); }, K::TooLong},
  };
  for (const auto& c : cases) EXPECT_EQ(read_altered(c.index, c.alter), c.failure) << c.name;
}

// Message 1 carries nothing encrypted, so the mismatch cannot show there. Message 2 is the first
// with a tag, and that tag covers the hash that includes the prologue.
TEST(Noise, DifferentProloguesFailAtMessageTwo) {
  const base::Bytes other = {'L', 'M', 'O', 'N', 0x00, 0x05};
  EXPECT_EQ(read_altered(1, [](base::Bytes&) {}, other), NoiseError::Kind::DecryptFailed);
}

TEST(Noise, SmallOrderEphemeralIsRefused) {
  auto r = HandshakeState::create(PROTOCOL_NAME, Role::Responder, random_private_key(), PROLOGUE);
  base::Bytes payload, out;
  // Reading message 1 only stores the peer's ephemeral. The first Diffie-Hellman step with it
  // comes when the responder writes message 2, so the error appears there.
  ASSERT_TRUE(r->read_message(base::Bytes(32, 0), payload));  // the all-zero point
  EXPECT_EQ(r->write_message({}, out).error().kind, NoiseError::Kind::BadPublicKey);
}

}  // namespace
}  // namespace lumaro::transport::noise
