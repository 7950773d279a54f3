/*
 * Checks the stored account document in both directions: the exact JSON that encode_stored writes
 * and the texts that decode_stored accepts. Decoding gives a session or nullopt, so a malformed
 * document and an explicit null account look the same here.
 */
#include "lumaro/account/account_store.h"

#include <gtest/gtest.h>

namespace lumaro::account {
namespace {

std::optional<StoredSession> decode(std::string_view text) { return decode_stored(base::as_bytes(text)); }

TEST(StoredDocument, WritesCompactJsonWithEscapes) {
  EXPECT_EQ(encode_stored(std::nullopt), R"({"account":null})");
  // A newline has a short escape in JSON, while the control byte 0x01 has none and needs the
  // four-digit form.
  EXPECT_EQ(encode_stored(StoredSession{"u\"1\\", "ann@example.com", "t\n\x01"}),
            R"({"account":{"uid":"u\"1\\","email":"ann@example.com","refreshToken":"t\n\u0001"}})");
}

TEST(StoredDocument, QuotesAndBackslashesSurviveSaveAndLoad) {
  // Combines the two printable characters that JSON must escape with a letter outside ASCII, which
  // has to come back unchanged too.
  const StoredSession session{"a\"b\\c", "x\"y@example.com", "token\\\"é"};
  const std::string text = encode_stored(session);
  EXPECT_EQ(decode(text), session);
}

TEST(StoredDocument, ReadsStrictly) {
  const StoredSession ann{"u1", "ann@example.com", "r1"};
  struct Case {
    const char* text;
    std::optional<StoredSession> expected;
  };
  // Key order, white space between tokens and unknown keys do not matter. An empty or missing
  // field, a wrong type, a repeated key or text after the document yields no account; a repeated
  // uid is refused rather than settled by taking the first or last value.
  const Case cases[] = {
      {R"({"account":{"uid":"u1","email":"ann@example.com","refreshToken":"r1"}})", ann},
      {" {\n \"account\" : {\"refreshToken\":\"r1\", \"uid\":\"u1\", \"email\":\"ann@example.com\"} }\n", ann},
      {R"({"v":2,"account":{"uid":"u1","email":"ann@example.com","refreshToken":"r1","idToken":"x"}})", ann},
      // Stored capitals and spaces pass the check and are kept as they are.
      {R"({"account":{"uid":"u1","email":" Ann@Example.COM ","refreshToken":"r1"}})",
       StoredSession{"u1", " Ann@Example.COM ", "r1"}},
      {R"({"account":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"account":{"uid":"","email":"ann@example.com","refreshToken":"r1"}})", std::nullopt},
      {R"({"account":{"uid":"u1","email":"ann@example.com","refreshToken":""}})", std::nullopt},
      {R"({"account":{"uid":"u1","email":"ann@examplecom","refreshToken":"r1"}})", std::nullopt},
      {R"({"account":{"uid":"u1","email":"ann@example.com"}})", std::nullopt},
      {R"({"account":{"uid":1,"email":"ann@example.com","refreshToken":"r1"}})", std::nullopt},
      {R"({"account":{"uid":"u1","uid":"u2","email":"ann@example.com","refreshToken":"r1"}})", std::nullopt},
      {R"({"account":null,"account":{"uid":"u1","email":"ann@example.com","refreshToken":"r1"}})", std::nullopt},
      {R"({"account":{"uid":"u1","email":"ann@example.com","refreshToken":"r1"}} x)", std::nullopt},
      {R"({"account":{"uid":"u1","email":"ann@example.com","refreshToken":"r1"}}{})", std::nullopt},
      {R"({"account":"u1"})", std::nullopt},
      {R"([])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace lumaro::account
