/*
 * Checks the minisign parser and verifier against keys and signatures made by the real minisign
 * program. The fixture signs one file with both algorithms for every test; the tests then verify
 * those signatures, spoil them in one place, or break the layout of the text. Failures are
 * compared by their exact message, so a case passes only if the intended check refused it. Without
 * minisign on PATH the tests are skipped.
 */
#include "lumaro/desktop/minisign.h"

#include <gtest/gtest.h>

#include "minisign_fixture.h"

namespace lumaro::desktop {
namespace {

using minisign_fixture::edit_base64_line;
using minisign_fixture::joined;
using minisign_fixture::lines_of;

// The length of 17 is given because the zero byte would otherwise end the literal after "MZ". With
// the 5000 letters, the file has 5017 bytes of binary and text content.
const std::string FILE_BYTES = std::string("MZ\0\x90\xff installer\r\n", 17) + std::string(5000, 'k');
const std::string COMMENT = "timestamp:1767000000\tfile:KIVO-0.2.0-x64.exe";

constexpr std::size_t SIGNATURE_AT = 10;  // the 64-byte signature after the algorithm and key id

// A key pair "a" with signatures of FILE_BYTES in both algorithms, and a second key "b".
class MinisignTest : public ::testing::Test {
 protected:
  // A failed assertion or a skip here keeps the test body from running, so tests can rely on the
  // key and both signatures being present.
  void SetUp() override {
    LM_SKIP_WITHOUT_MINISIGN();
    key_text_ = tool_.make_key("a");
    auto key = parse_minisign_public_key(key_text_);
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
    tool_.make_key("b");
    hashed_ = tool_.sign("a", FILE_BYTES, COMMENT);
    plain_ = tool_.sign("a", FILE_BYTES, COMMENT, true);
  }

  // Success becomes a text that matches no expected error, so a spoiled signature that is accepted
  // fails the comparison and shows the comment it verified with.
  std::string error_of(const std::string& file, const std::string& signature) const {
    auto verified = verify_minisign(key_, file, signature);
    return verified ? "verified: " + *verified : verified.error().text();
  }

  minisign_fixture::MinisignTool tool_;
  std::string key_text_;
  MinisignPublicKey key_;
  std::string hashed_;
  std::string plain_;
};

TEST_F(MinisignTest, GoodSignaturesVerifyInBothAlgorithmsAndLineEndings) {
  const struct {
    const std::string* signature;
    MinisignAlgorithm algorithm;
  } cases[] = {{&hashed_, MinisignAlgorithm::Hashed}, {&plain_, MinisignAlgorithm::Plain}};
  for (const auto& c : cases) {
    const auto parsed = parse_minisign_signature(*c.signature);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->algorithm, c.algorithm);
    EXPECT_EQ(parsed->key_id, key_.id);
    EXPECT_EQ(parsed->untrusted_comment, "signature from minisign secret key");
    EXPECT_EQ(parsed->trusted_comment, COMMENT);

    // minisign ends its file with a line feed; this form lacks it, as a signature copied from
    // elsewhere might.
    std::string unended = *c.signature;
    unended.pop_back();
    // Three forms of one signature must give the same result: as written, with CRLF endings and
    // without the last line feed.
    for (const std::string& text : {*c.signature, joined(lines_of(*c.signature), "\r\n"), unended}) {
      // verify_minisign returns the trusted comment on success, so this checks the verification
      // and the comment in one step.
      EXPECT_EQ(verify_minisign(key_, FILE_BYTES, text), COMMENT) << text;
    }
  }
  // An empty file, in both algorithms.
  EXPECT_EQ(verify_minisign(key_, "", tool_.sign("a", "", "empty")), "empty");
  EXPECT_EQ(verify_minisign(key_, "", tool_.sign("a", "", "empty", true)), "empty");

  // The key as its base64 line alone, and as a key file with CRLF.
  const auto key_lines = lines_of(key_text_);
  ASSERT_EQ(key_lines.size(), 2u);
  for (const std::string& text : {key_lines[1], key_lines[1] + "\n", joined(key_lines, "\r\n")}) {
    EXPECT_EQ(parse_minisign_public_key(text), key_) << text;
  }
}

TEST_F(MinisignTest, SpoiledSignaturesAreRefused) {
  // A single changed bit leaves the decoded length as it was, so the line still parses and the
  // failure comes from the cryptographic check. relabel instead replaces the second algorithm
  // byte, which is "D" for hashed and "d" for plain.
  const auto flip = [](std::size_t at) { return [at](std::vector<unsigned char>& bytes) { bytes.at(at) ^= 0x01; }; };
  const auto relabel = [](char algorithm) {
    return [algorithm](std::vector<unsigned char>& bytes) { bytes.at(1) = static_cast<unsigned char>(algorithm); };
  };
  std::string flipped_file = FILE_BYTES;
  // Position 3000 lies in the run of letters after the 17-byte start, and the changed bit turns
  // that "k" into "K".
  flipped_file[3000] ^= 0x20;
  const std::string other_key = tool_.sign("b", FILE_BYTES, COMMENT);
  // The other key's signature under key a's id.
  const std::string forged_id = edit_base64_line(other_key, 1, [this](std::vector<unsigned char>& bytes) {
    // The key id takes bytes 2 to 9, after the two algorithm bytes. With key a's id in place the
    // id comparison passes, so the signature itself has to be what refuses the file.
    std::copy(key_.id.begin(), key_.id.end(), bytes.begin() + 2);
  });
  auto hashed_lines = lines_of(hashed_);
  const auto another = lines_of(tool_.sign("a", "another file", COMMENT));
  // The global signature covers the signature together with the trusted comment. Both comments are
  // the same here, so what fails is a genuine global signature next to a signature it was not made
  // for.
  const std::string borrowed_global = joined({hashed_lines[0], hashed_lines[1], another[2], another[3]});
  // One added space is enough to show that the comment is verified exactly, without trimming.
  hashed_lines[2] = "trusted comment: " + COMMENT + " ";
  const std::string edited_comment = joined(hashed_lines);

  // The messages tell which check refused. A changed file, signature or algorithm label fails on
  // the file, while a changed comment or global signature fails on the comment, though the file's
  // own signature is still good.
  const struct {
    const char* what;
    std::string file;
    std::string signature;
    std::string error;
  } cases[] = {
      {"flipped file byte, hashed", flipped_file, hashed_, "the signature does not match the file"},
      {"flipped file byte, plain", flipped_file, plain_, "the signature does not match the file"},
      {"one byte more", FILE_BYTES + "x", hashed_, "the signature does not match the file"},
      {"second key", FILE_BYTES, other_key, "the signature was made with another key"},
      {"second key under this key's id", FILE_BYTES, forged_id, "the signature does not match the file"},
      {"flipped signature byte, hashed", FILE_BYTES, edit_base64_line(hashed_, 1, flip(SIGNATURE_AT + 5)),
       "the signature does not match the file"},
      {"flipped signature byte, plain", FILE_BYTES, edit_base64_line(plain_, 1, flip(SIGNATURE_AT + 63)),
       "the signature does not match the file"},
      {"hashed labelled plain", FILE_BYTES, edit_base64_line(hashed_, 1, relabel('d')),
       "the signature does not match the file"},
      {"plain labelled hashed", FILE_BYTES, edit_base64_line(plain_, 1, relabel('D')),
       "the signature does not match the file"},
      {"unknown algorithm", FILE_BYTES, edit_base64_line(hashed_, 1, relabel('x')),
       "the signature's algorithm is unknown"},
      {"edited trusted comment", FILE_BYTES, edited_comment, "the trusted comment was changed"},
      {"flipped global signature byte", FILE_BYTES, edit_base64_line(hashed_, 3, flip(0)),
       "the trusted comment was changed"},
      {"global signature of another signature", FILE_BYTES, borrowed_global, "the trusted comment was changed"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.file, c.signature), c.error) << c.what;
}

TEST_F(MinisignTest, MalformedTextsAreRefused) {
  const auto l = lines_of(hashed_);
  ASSERT_EQ(l.size(), 4u);
  // Works on a copy of the good lines, so each case differs from a valid signature in one line and
  // the cases do not affect each other.
  const auto with = [&l](std::size_t index, std::string line) {
    auto lines = l;
    lines[index] = std::move(line);
    return joined(lines);
  };
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. They take 100 base64 characters
  // with one "=" at the end, so cutting 4 characters loses a whole group and cutting 1 loses the
  // padding.
  const std::string signature_base64 = "the signature line is not base64 of 74 bytes";
  // The layout is strict: an extra blank line makes five lines, and bare carriage returns leave a
  // single one. The 64-byte global line has 88 characters, so its first 84 are still valid base64,
  // but of 63 bytes.
  const struct {
    const char* what;
    std::string text;
    std::string error;
  } signatures[] = {
      {"empty", "", "the signature is not four lines"},
      {"three lines", joined({l[0], l[1], l[2]}), "the signature is not four lines"},
      {"a blank line after", hashed_ + "\n", "the signature is not four lines"},
      {"a blank line before", "\n" + hashed_, "the signature is not four lines"},
      {"bare carriage returns", joined(l, "\r"), "the signature is not four lines"},
      {"no untrusted comment", with(0, "Untrusted comment: x"),
       "the signature's first line is not an untrusted comment"},
      {"truncated", with(1, l[1].substr(0, l[1].size() - 4)), signature_base64},
      {"no padding", with(1, l[1].substr(0, l[1].size() - 1)), signature_base64},
      {"garbled", with(1, l[1].substr(0, 20) + "*" + l[1].substr(21)), signature_base64},
      {"trailing space", with(1, l[1] + " "), signature_base64},
      {"one group more", with(1, l[1] + "AAAA"), signature_base64},
      {"the key's line", with(1, lines_of(key_text_)[1]), signature_base64},
      {"no trusted comment", with(2, "trusted comment:" + COMMENT),
       "the signature's third line is not a trusted comment"},
      {"truncated global", with(3, l[3].substr(0, 84)), "the global signature line is not base64 of 64 bytes"},
      {"garbled global", with(3, "-" + l[3].substr(1)), "the global signature line is not base64 of 64 bytes"},
  };
  // The file is the one that was signed, so the fault can lie in the signature text alone.
  for (const auto& c : signatures) EXPECT_EQ(error_of(FILE_BYTES, c.text), c.error) << c.what;

  const auto k = lines_of(key_text_);
  ASSERT_EQ(k.size(), 2u);
  // 42 bytes are 56 base64 characters without padding. The first 52 decode to 39 bytes, so the
  // length is refused, while the garbled case keeps 56 characters and fails on the "!". A lone
  // signature line is taken for a bare key and fails by its length.
  const struct {
    const char* what;
    std::string text;
    std::string error;
  } keys[] = {
      {"empty", "", "the public key is not a key file or its base64 line"},
      {"three lines", joined({k[0], k[1], k[1]}), "the public key is not a key file or its base64 line"},
      {"a signature", hashed_, "the public key is not a key file or its base64 line"},
      {"no untrusted comment", joined({"comment: x", k[1]}), "the public key's first line is not an untrusted comment"},
      {"truncated", joined({k[0], k[1].substr(0, 52)}), "the public key is not base64 of 42 bytes"},
      {"garbled", k[1].substr(0, 55) + "!", "the public key is not base64 of 42 bytes"},
      {"a signature line", l[3], "the public key is not base64 of 42 bytes"},
      {"another algorithm", edit_base64_line(key_text_, 1, [](std::vector<unsigned char>& bytes) { bytes[1] = 'D'; }),
       "the public key is not an Ed25519 key"},
  };
  for (const auto& c : keys) {
    const auto parsed = parse_minisign_public_key(c.text);
    // A key that parses against expectation yields "parsed", which equals none of the listed
    // errors.
    EXPECT_EQ(parsed ? std::string("parsed") : parsed.error().text(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace lumaro::desktop
