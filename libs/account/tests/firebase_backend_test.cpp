/*
 * Checks both directions of FirebaseBackend's traffic: the exact requests it sends, and the
 * session, token or error it makes of the answers. The usual test queues replies on a
 * BackendOnStandIn, calls the backend, then reads the recorded requests back. Replies queued for
 * one endpoint are used up in order, so a table of cases is queued in one loop and called through
 * in a second loop over the same order. Account and token calls report AuthError, link and
 * function calls report LinkError, and the two follow different mapping rules.
 */
#include "lumaro/account/firebase_backend.h"

#include <thread>

#include <gtest/gtest.h>

#include "account_printers.h"
#include "lumaro/account/loopback_listener.h"
#include "lumaro/platform/web_request.h"
#include "lumaro/test_support/identity_stand_in.h"

namespace lumaro::account {
namespace {

using base::JsonValue;
using test_support::HttpReply;
using test_support::IdentityStandIn;

const std::string kRequestId = "AAECAwQFBgcICQoLDA0ODw";
// SignOutOtherDevices also uses this text as the expected encoding of the 32 key bytes 0 to 31, so
// it can't be swapped for another secret without changing that test.
const std::string kSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
const LinkId kLink{kRequestId, kSecret};

// Without emulator ports the backend builds the public https addresses; with them it builds http
// addresses on 127.0.0.1. The default continue address has no query, which decides how the port
// and state are joined to it in EmailLinkCalls.
FirebaseConfig config_for(std::optional<EmulatorPorts> emulator, std::string continue_url = "https://kivo.example.com/signin") {
  return FirebaseConfig{"test-key", "kivo-test", "europe-west1", std::move(continue_url), emulator};
}

// The identity backend over the real HTTP client, pointed at a stand-in.
struct BackendOnStandIn {
  explicit BackendOnStandIn(std::string continue_url = "https://kivo.example.com/signin")
      : backend(config_for(stand_in.emulator_ports(), std::move(continue_url)),
                std::make_unique<platform::web_request::DesktopHttpClient>(true)) {}

  // Project and region must equal those in config_for, since the backend builds its function
  // addresses from them and replies are queued by this path.
  std::string function_path(std::string_view name) const {
    return IdentityStandIn::function_path("kivo-test", "europe-west1", name);
  }
  void answer_function(std::string_view name, HttpReply reply) { stand_in.answer(function_path(name), std::move(reply)); }
  // Puts the text into the {"result":...} envelope of a callable function unquoted, so it must be
  // JSON already: "null" becomes {"result":null}.
  void answer_result(std::string_view name, std::string result_json) {
    answer_function(name, IdentityStandIn::json(200, R"({"result":)" + result_json + "}"));
  }
  // Requires exactly one request so far, so a test must read it before making further calls.
  // ASSERT macros can't be used in a function that returns a value; the empty Call keeps front()
  // off an empty list and lets the caller's own checks fail instead.
  IdentityStandIn::Call only_call() const {
    auto calls = stand_in.calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? IdentityStandIn::Call{} : calls.front();
  }

  IdentityStandIn stand_in;
  FirebaseBackend backend;
};

// An empty address leaves the email member out altogether, which is not the same answer as
// "email":"". The ID token is there for the custom token sign-in, which passes it on to the
// lookup.
std::string sign_in_answer(std::string_view email = "ann@example.com") {
  JsonValue::Object members{{"localId", "uid-1"}, {"refreshToken", "refresh-1"}, {"idToken", "id-1"}};
  if (!email.empty()) members.push_back({"email", email});
  return JsonValue(std::move(members)).compact();
}

TEST(FirebaseBackendTest, Addresses) {
  // A null client is enough here because only the address builders are called and no request is
  // made.
  FirebaseBackend production(config_for(std::nullopt), nullptr);
  EXPECT_EQ(production.identity_url("signInWithPassword"),
            "https://identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=test-key");
  EXPECT_EQ(production.token_url(), "https://securetoken.googleapis.com/v1/token?key=test-key");
  EXPECT_EQ(production.function_url("startLink"), "https://europe-west1-kivo-test.cloudfunctions.net/startLink");

  // The first port serves both the accounts and the token addresses, the second the functions.
  // With an emulator the public host name moves into the path of the first two, and the function
  // path gains project and region, which are part of the host name in production.
  FirebaseBackend emulated(config_for(EmulatorPorts{9390, 5390}), nullptr);
  EXPECT_EQ(emulated.identity_url("lookup"),
            "http://127.0.0.1:9390/identitytoolkit.googleapis.com/v1/accounts:lookup?key=test-key");
  EXPECT_EQ(emulated.token_url(), "http://127.0.0.1:9390/securetoken.googleapis.com/v1/token?key=test-key");
  EXPECT_EQ(emulated.function_url("pollLink"), "http://127.0.0.1:5390/kivo-test/europe-west1/pollLink");
}

// The code is the message up to a colon, with a space before the colon dropped: both
// "INVALID_PASSWORD : The password is invalid." and "INVALID_PASSWORD:more" count as
// INVALID_PASSWORD. For a message that matches no code the HTTP status decides: 499 gives unknown,
// 500 gives network. A redirect is reported as unknown, while a connection that brings no reply is
// network.
TEST(FirebaseBackendTest, EveryRestRefusalMapsToItsKind) {
  struct Case {
    HttpReply reply;
    AuthError kind;
  } cases[] = {
      {IdentityStandIn::refusal(400, "INVALID_EMAIL"), AuthError::invalidEmail},
      {IdentityStandIn::refusal(400, "MISSING_EMAIL"), AuthError::invalidEmail},
      {IdentityStandIn::refusal(400, "EMAIL_MISMATCH"), AuthError::wrongLink},
      {IdentityStandIn::refusal(400, "INVALID_OOB_CODE"), AuthError::wrongLink},
      {IdentityStandIn::refusal(400, "CREDENTIAL_MISMATCH"), AuthError::wrongLink},
      {IdentityStandIn::refusal(400, "INVALID_CUSTOM_TOKEN"), AuthError::wrongLink},
      {IdentityStandIn::refusal(400, "EXPIRED_OOB_CODE"), AuthError::expiredLink},
      {IdentityStandIn::refusal(400, "EMAIL_NOT_FOUND"), AuthError::wrongPassword},
      {IdentityStandIn::refusal(400, "INVALID_PASSWORD"), AuthError::wrongPassword},
      {IdentityStandIn::refusal(400, "INVALID_PASSWORD : The password is invalid."), AuthError::wrongPassword},
      {IdentityStandIn::refusal(400, "INVALID_PASSWORD:more"), AuthError::wrongPassword},
      {IdentityStandIn::refusal(400, "MISSING_PASSWORD"), AuthError::wrongPassword},
      {IdentityStandIn::refusal(400, "INVALID_LOGIN_CREDENTIALS"), AuthError::wrongPassword},
      {IdentityStandIn::refusal(400, "TOO_MANY_ATTEMPTS_TRY_LATER : Try again later."), AuthError::tooManyAttempts},
      {IdentityStandIn::refusal(400, "TOKEN_EXPIRED"), AuthError::sessionEnded},
      {IdentityStandIn::refusal(400, "USER_DISABLED"), AuthError::sessionEnded},
      {IdentityStandIn::refusal(400, "USER_NOT_FOUND"), AuthError::sessionEnded},
      {IdentityStandIn::refusal(400, "INVALID_GRANT_TYPE"), AuthError::sessionEnded},
      {IdentityStandIn::refusal(400, "INVALID_REFRESH_TOKEN"), AuthError::sessionEnded},
      {IdentityStandIn::refusal(400, "MISSING_REFRESH_TOKEN"), AuthError::sessionEnded},
      {IdentityStandIn::refusal(400, "API_KEY_INVALID"), AuthError::notConfigured},
      {IdentityStandIn::refusal(400, "PROJECT_NOT_FOUND"), AuthError::notConfigured},
      {IdentityStandIn::refusal(400, "OPERATION_NOT_ALLOWED"), AuthError::notConfigured},
      {IdentityStandIn::refusal(400, "CONFIGURATION_NOT_FOUND"), AuthError::notConfigured},
      // The code is matched exactly; the status word plays no part.
      {IdentityStandIn::refusal(400, "invalid_password"), AuthError::unknown},
      {IdentityStandIn::refusal(503, "invalid_password"), AuthError::network},
      {IdentityStandIn::refusal(499, "SOMETHING_NEW", "NOT_FOUND"), AuthError::unknown},
      {IdentityStandIn::refusal(500, "SOMETHING_NEW"), AuthError::network},
      {IdentityStandIn::json(400, ""), AuthError::unknown},
      {IdentityStandIn::json(503, ""), AuthError::network},
      {IdentityStandIn::json(400, R"({"error":{"message":7}})"), AuthError::unknown},
      {HttpReply::redirect("https://elsewhere.example/"), AuthError::unknown},
      {HttpReply::no_reply(), AuthError::network},
  };
  BackendOnStandIn t;
  // The whole table is queued before the first call. Each sign-in must therefore send exactly one
  // request; a repeated request would use up the next row's reply and shift the rows after it.
  for (auto& c : cases) t.stand_in.answer_accounts("signInWithPassword", c.reply);
  for (const auto& c : cases) {
    auto got = t.backend.sign_in_with_password("ann@example.com", "secret");
    // Stops the test when a refusal is taken for a session, because reading error() from an
    // expected that holds a value is undefined.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.kind) << c.reply.body;
  }
}

TEST(FirebaseBackendTest, NoServerIsNetwork) {
  std::uint16_t port;
  { port = IdentityStandIn().port(); }  // a port nobody listens on any more
  // One dead port stands for both emulators, so the accounts, token and function calls all fail to
  // connect.
  FirebaseBackend backend(config_for(EmulatorPorts{port, port}), std::make_unique<platform::web_request::DesktopHttpClient>(true));
  EXPECT_EQ(backend.sign_in_with_password("ann@example.com", "x").error(), AuthError::network);
  // The braces make a StoredSession of user id, e-mail and refresh token, in that order.
  EXPECT_EQ(backend.refresh({"u", "ann@example.com", "r"}).error(), AuthError::network);
  EXPECT_EQ(backend.poll_link(kLink).error(), LinkError::network);
}

TEST(FirebaseBackendTest, PasswordSignIn) {
  BackendOnStandIn t;
  // The answer spells the address differently from the typed one, so the check below shows that
  // the session keeps the service's spelling.
  t.stand_in.answer_accounts("signInWithPassword", IdentityStandIn::json(200, sign_in_answer("Ann@Example.com")));
  // The quote in the password must arrive escaped as \" in the JSON body. The body is compared as
  // one text, so the order of its members is fixed too.
  auto session = t.backend.sign_in_with_password("ann@example.com", "p\"w");
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, (StoredSession{"uid-1", "Ann@Example.com", "refresh-1"}));
  auto call = t.only_call();
  EXPECT_EQ(call.path, IdentityStandIn::accounts_path("signInWithPassword"));
  EXPECT_EQ(call.key, "test-key");
  EXPECT_EQ(call.content_type, "application/json");
  EXPECT_EQ(call.body, R"({"email":"ann@example.com","password":"p\"w","returnSecureToken":true})");
  EXPECT_EQ(call.authorization, std::nullopt);
}

// A session needs a non-empty string for both localId and refreshToken; a missing, empty or
// wrongly typed one makes the whole answer unknown despite the 200 status. The e-mail is
// different: if it is missing or empty, the typed address takes its place.
TEST(FirebaseBackendTest, SignInAnswersThatAreNotUsable) {
  struct Case {
    std::string body;
    std::optional<StoredSession> session;  // none: unknown
  } cases[] = {
      {sign_in_answer(""), StoredSession{"uid-1", "typed@example.com", "refresh-1"}},  // keeps the typed e-mail
      {R"({"localId":"u","refreshToken":"r","email":""})", StoredSession{"u", "typed@example.com", "r"}},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"refreshToken":"r","email":"a@b.c"})", std::nullopt},
      {R"({"localId":"","refreshToken":"r"})", std::nullopt},
      {R"({"localId":"u","refreshToken":""})", std::nullopt},
      {R"({"localId":"u","refreshToken":5})", std::nullopt},
      {R"(["u","r"])", std::nullopt},
  };
  BackendOnStandIn t;
  for (const auto& c : cases) {
    // Each body is queued once for each of the two endpoints. The inner loop below takes one reply
    // from each per row, so both queues stay in step with the table.
    t.stand_in.answer_accounts("signInWithPassword", IdentityStandIn::json(200, c.body));
    t.stand_in.answer_accounts("signInWithEmailLink", IdentityStandIn::json(200, c.body));
  }
  for (const auto& c : cases) {
    for (bool link : {false, true}) {
      auto got = link ? t.backend.sign_in_with_email_link("typed@example.com", "oob")
                      : t.backend.sign_in_with_password("typed@example.com", "pw");
      if (c.session) {
        EXPECT_EQ(got, *c.session) << c.body;
      } else {
        EXPECT_EQ(got, std::unexpected(AuthError::unknown)) << c.body;
      }
    }
  }
}

// The port and state are joined with "?" while the address has no question mark and with "&" once
// it has one: "signin" becomes "signin?port=4711&state=abc123", "signin?lang=de" becomes
// "signin?lang=de&port=4711&state=abc123". They go at the very end of the text, even behind a "#"
// part, as the third row pins down.
TEST(FirebaseBackendTest, EmailLinkCalls) {
  for (auto [continue_url, expected] : {
           std::pair{"https://kivo.example.com/signin", "https://kivo.example.com/signin?port=4711&state=abc123"},
           std::pair{"https://kivo.example.com/signin?lang=de", "https://kivo.example.com/signin?lang=de&port=4711&state=abc123"},
           std::pair{"https://kivo.example.com/?#x", "https://kivo.example.com/?#x&port=4711&state=abc123"},
       }) {
    // Each address needs its own fixture, since the continue address is fixed when the backend is
    // built and only_call() accepts a single request.
    BackendOnStandIn t(continue_url);
    // The body is deliberately not JSON: for this call the 200 status alone means the mail was
    // sent.
    t.stand_in.answer_accounts("sendOobCode", IdentityStandIn::json(200, "not json"));
    EXPECT_TRUE(t.backend.send_sign_in_link("ann@example.com", "abc123", 4711));
    EXPECT_EQ(t.only_call().body, std::string(R"({"requestType":"EMAIL_SIGNIN","email":"ann@example.com","continueUrl":")") +
                                      expected + R"(","canHandleCodeInApp":true})");
  }
  BackendOnStandIn t;
  t.stand_in.answer_accounts("sendOobCode", IdentityStandIn::refusal(400, "INVALID_EMAIL"));
  EXPECT_EQ(t.backend.send_sign_in_link("x@y.z", "s", 1).error(), AuthError::invalidEmail);
  t.stand_in.answer_accounts("signInWithEmailLink", IdentityStandIn::json(200, sign_in_answer()));
  EXPECT_TRUE(t.backend.sign_in_with_email_link("ann@example.com", "oob-1"));
  // The refused sendOobCode call is recorded as well, so the sign-in is the last entry. Its body
  // has no returnSecureToken member, unlike the password sign-in's.
  EXPECT_EQ(t.stand_in.calls().back().body, R"({"email":"ann@example.com","oobCode":"oob-1"})");
}

// Only a malformed address, a configuration error and a network failure come back as errors. Every
// other refusal in the table counts as sent, so a caller gets the same result for EMAIL_NOT_FOUND
// as for a mail that went out. SOMETHING_NEW shows the status at work: with 400 it is swallowed,
// with 502 it is network.
TEST(FirebaseBackendTest, PasswordResetTellsOnlyThreeFailures) {
  struct Case {
    HttpReply reply;
    std::optional<AuthError> error;  // none: reported as sent
  } cases[] = {
      {IdentityStandIn::json(200, "not json"), std::nullopt},
      {IdentityStandIn::refusal(400, "EMAIL_NOT_FOUND"), std::nullopt},
      {IdentityStandIn::refusal(400, "USER_DISABLED"), std::nullopt},
      {IdentityStandIn::refusal(400, "TOO_MANY_ATTEMPTS_TRY_LATER"), std::nullopt},
      {IdentityStandIn::refusal(400, "EXPIRED_OOB_CODE"), std::nullopt},
      {IdentityStandIn::refusal(400, "INVALID_OOB_CODE"), std::nullopt},
      {IdentityStandIn::refusal(400, "SOMETHING_NEW"), std::nullopt},
      {IdentityStandIn::refusal(400, "INVALID_EMAIL"), AuthError::invalidEmail},
      {IdentityStandIn::refusal(400, "API_KEY_INVALID"), AuthError::notConfigured},
      {IdentityStandIn::refusal(502, "SOMETHING_NEW"), AuthError::network},
      {HttpReply::no_reply(), AuthError::network},
  };
  BackendOnStandIn t;
  for (auto& c : cases) t.stand_in.answer_accounts("sendOobCode", c.reply);
  for (const auto& c : cases) {
    auto got = t.backend.send_password_reset("ann@example.com");
    EXPECT_EQ(got.has_value(), !c.error) << c.reply.body;
    // error() is read only when both the result and the row hold one; a mismatch between them has
    // already been reported by the check above.
    if (!got && c.error) {
      EXPECT_EQ(got.error(), *c.error) << c.reply.body;
    }
  }
  // All rows send the same request, so looking at the first is enough.
  EXPECT_EQ(t.stand_in.calls().front().body, R"({"requestType":"PASSWORD_RESET","email":"ann@example.com"})");
}

TEST(FirebaseBackendTest, CustomTokenSignInTakesTheUserFromTheLookup) {
  BackendOnStandIn t;
  t.stand_in.answer_accounts("signInWithCustomToken", IdentityStandIn::json(200, sign_in_answer("first@example.com")));
  t.stand_in.answer_accounts("lookup", IdentityStandIn::json(
                                           200, R"({"users":[{"localId":"uid-2","email":"bob@example.com"},{"localId":"x"}]})"));
  auto session = t.backend.sign_in_with_custom_token("custom-1");
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, (StoredSession{"uid-2", "bob@example.com", "refresh-1"}));
  auto calls = t.stand_in.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"token":"custom-1","returnSecureToken":true})");
  EXPECT_EQ(calls[1].path, IdentityStandIn::accounts_path("lookup"));
  EXPECT_EQ(calls[1].body, R"({"idToken":"id-1"})");
}

TEST(FirebaseBackendTest, CustomTokenSignInFailures) {
  struct Case {
    HttpReply first;
    std::optional<HttpReply> lookup;  // none: no lookup is made
    AuthError error;
  } cases[] = {
      {IdentityStandIn::refusal(400, "INVALID_CUSTOM_TOKEN"), std::nullopt, AuthError::wrongLink},
      {IdentityStandIn::json(200, R"({"refreshToken":"r"})"), std::nullopt, AuthError::unknown},
      {IdentityStandIn::json(200, R"({"refreshToken":"r","idToken":""})"), std::nullopt, AuthError::unknown},
      {IdentityStandIn::json(200, sign_in_answer()), IdentityStandIn::json(200, R"({"users":[{"localId":"u"}]})"),
       AuthError::unknown},  // the lookup's user has no e-mail: the first answer's does not count
      {IdentityStandIn::json(200, sign_in_answer()), IdentityStandIn::json(200, R"({"users":[]})"), AuthError::unknown},
      {IdentityStandIn::json(200, sign_in_answer()), IdentityStandIn::json(200, "{}"), AuthError::unknown},
      {IdentityStandIn::json(200, sign_in_answer()), IdentityStandIn::refusal(400, "USER_NOT_FOUND"),
       AuthError::sessionEnded},
      {IdentityStandIn::json(200, sign_in_answer()), HttpReply::no_reply(), AuthError::network},
  };
  // A fresh fixture per row keeps the request count below to that row alone.
  for (auto& c : cases) {
    BackendOnStandIn t;
    t.stand_in.answer_accounts("signInWithCustomToken", c.first);
    // A lookup reply is queued only where one is expected. The count then proves where the sign-in
    // stopped: one request when the first answer is refused or has no usable ID token, two when
    // the lookup itself is at fault.
    if (c.lookup) t.stand_in.answer_accounts("lookup", *c.lookup);
    EXPECT_EQ(t.backend.sign_in_with_custom_token("custom"), std::unexpected(c.error)) << c.first.body;
    EXPECT_EQ(t.stand_in.calls().size(), c.lookup ? 2u : 1u) << c.first.body;
  }
}

// Refreshing returns the new ID token and leaves the stored session alone: the answer carries
// refresh_token "new", yet the session still holds its old token afterwards.
TEST(FirebaseBackendTest, RefreshPostsTheFormAndReadsTheIdToken) {
  BackendOnStandIn t;
  t.stand_in.answer_token(IdentityStandIn::json(200, R"({"id_token":"id-9","refresh_token":"new"})"));
  // The token is made of characters that matter in a form body. A bare "+" would be read back as a
  // space and "=" is the separator between name and value, so they must go out as %2B and %3D; the
  // space is sent as %20, not as "+".
  StoredSession session{"u", "ann@example.com", "a+b/c=d e"};
  EXPECT_EQ(t.backend.refresh(session), "id-9");
  // Has to be read before the table below sends more requests.
  auto call = t.only_call();
  EXPECT_EQ(call.path, IdentityStandIn::token_path());
  EXPECT_EQ(call.key, "test-key");
  EXPECT_EQ(call.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(call.body, "grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3Dd%20e");
  EXPECT_EQ(session.refresh_token, "a+b/c=d e");

  // The token endpoint names its member id_token. An answer with idToken, the spelling of the
  // accounts endpoints, is unknown here, as is an empty token.
  struct Case {
    HttpReply reply;
    AuthError error;
  } cases[] = {
      {IdentityStandIn::refusal(400, "TOKEN_EXPIRED"), AuthError::sessionEnded},
      {IdentityStandIn::refusal(400, "USER_DISABLED"), AuthError::sessionEnded},
      {IdentityStandIn::refusal(400, "USER_NOT_FOUND"), AuthError::sessionEnded},
      {IdentityStandIn::refusal(400, "INVALID_REFRESH_TOKEN"), AuthError::sessionEnded},
      {IdentityStandIn::json(200, "not json"), AuthError::unknown},
      {IdentityStandIn::json(200, R"({"id_token":""})"), AuthError::unknown},
      {IdentityStandIn::json(200, R"({"idToken":"camel"})"), AuthError::unknown},
  };
  for (auto& c : cases) t.stand_in.answer_token(c.reply);
  for (const auto& c : cases) EXPECT_EQ(t.backend.refresh(session), std::unexpected(c.error)) << c.reply.body;
}

// The status word in the error body decides first, matched with its case, because the HTTP status
// can be too coarse: 400 is codeUsed with FAILED_PRECONDITION but refused with INVALID_ARGUMENT.
// Where no known word is found, 404 means notConfigured and 401 unauthenticated, and the other
// replies give error. Unlike the accounts calls, a 500 or 503 is not network; only a missing reply
// is.
TEST(FirebaseBackendTest, EveryFunctionRefusalMapsToItsKind) {
  struct Case {
    HttpReply reply;
    LinkError kind;
  } cases[] = {
      {IdentityStandIn::refusal(429, "slow down", "RESOURCE_EXHAUSTED"), LinkError::rateLimited},
      {IdentityStandIn::refusal(404, "no such link", "NOT_FOUND"), LinkError::wrongCode},
      {IdentityStandIn::refusal(504, "late", "DEADLINE_EXCEEDED"), LinkError::codeExpired},
      {IdentityStandIn::refusal(400, "used", "FAILED_PRECONDITION"), LinkError::codeUsed},
      {IdentityStandIn::refusal(401, "who", "UNAUTHENTICATED"), LinkError::unauthenticated},
      {IdentityStandIn::refusal(400, "bad", "INVALID_ARGUMENT"), LinkError::refused},
      {IdentityStandIn::refusal(403, "no", "PERMISSION_DENIED"), LinkError::refused},
      {IdentityStandIn::refusal(404, "NOT_FOUND"), LinkError::notConfigured},  // the message plays no part
      {IdentityStandIn::json(404, "Cannot POST"), LinkError::notConfigured},
      {IdentityStandIn::json(401, ""), LinkError::unauthenticated},
      {IdentityStandIn::refusal(503, "x", "UNAVAILABLE"), LinkError::error},
      {IdentityStandIn::refusal(500, "x", "not_found"), LinkError::error},
      {IdentityStandIn::json(500, ""), LinkError::error},
      {HttpReply::redirect("https://elsewhere.example/"), LinkError::error},
      {HttpReply::no_reply(), LinkError::network},
  };
  BackendOnStandIn t;
  for (auto& c : cases) t.answer_function("cancelLink", c.reply);
  for (const auto& c : cases) EXPECT_EQ(t.backend.cancel_link(kLink), std::unexpected(c.kind)) << c.reply.body;
  auto calls = t.stand_in.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].path, t.function_path("cancelLink"));
  // Functions are called without the API key, and their arguments travel inside a "data" object.
  EXPECT_EQ(calls[0].key, std::nullopt);
  EXPECT_EQ(calls[0].body, R"({"data":{"requestId":")" + kRequestId + R"(","secret":")" + kSecret + R"("}})");
  EXPECT_EQ(calls[0].authorization, std::nullopt);

  // The body is not JSON, yet the call succeeds: cancelling looks only at whether the function
  // accepted it.
  t.answer_function("cancelLink", IdentityStandIn::json(200, "whatever"));
  EXPECT_TRUE(t.backend.cancel_link(kLink));
}

TEST(FirebaseBackendTest, StartLink) {
  BackendOnStandIn t;
  // The code starts with a zero, so it has to stay text; as a number it would lose a digit.
  t.answer_result("startLink", R"({"requestId":")" + kRequestId + R"(","secret":")" + kSecret +
                                   R"(","code":"012345","expiresAtMs":1767225600000})");
  auto start = t.backend.start_link(LinkKind::computer);
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, (LinkStart{kLink, "012345", 1767225600000}));
  auto call = t.only_call();
  EXPECT_EQ(call.body, R"({"data":{"kind":"computer"}})");
  EXPECT_EQ(call.authorization, std::nullopt);

  // A valid pair of members, so that each row below breaks just one thing and can't be refused for
  // another reason.
  const std::string id = R"("requestId":")" + kRequestId + R"(","secret":")" + kSecret + R"(")";
  // These 20 characters are well-formed base64url but hold only 15 bytes (20 x 6 / 8), where a
  // request id needs 16.
  const std::string short_id = R"("requestId":"AAECAwQFBgcICQoLDA0O","secret":")" + kSecret + R"(")";
  // The code must be a string of exactly six digits, and the expiry a JSON number that is whole
  // and not negative. 1e12 is refused although its value is whole, so the way the number is
  // written counts as well.
  for (const std::string& result : {
           "{" + id + R"(,"code":"01234","expiresAtMs":1})",
           "{" + id + R"(,"code":"0123456","expiresAtMs":1})",
           "{" + id + R"(,"code":"01234a","expiresAtMs":1})",
           "{" + id + R"(,"code":123456,"expiresAtMs":1})",
           "{" + short_id + R"(,"code":"012345","expiresAtMs":1})",
           "{" + id + R"(,"code":"012345","expiresAtMs":1.5})",
           "{" + id + R"(,"code":"012345","expiresAtMs":-1})",
           "{" + id + R"(,"code":"012345","expiresAtMs":1e12})",
           "{" + id + R"(,"code":"012345","expiresAtMs":"1"})",
           "{" + id + R"(,"code":"012345"})",
           std::string("null"),
       }) {
    t.answer_result("startLink", result);
    EXPECT_EQ(t.backend.start_link(LinkKind::computer), std::unexpected(LinkError::error)) << result;
  }
  t.answer_function("startLink", IdentityStandIn::refusal(403, "no", "PERMISSION_DENIED"));
  EXPECT_EQ(t.backend.start_link(LinkKind::device), std::unexpected(LinkError::refused));
  EXPECT_EQ(t.stand_in.calls().back().body, R"({"data":{"kind":"device"}})");
}

// The state must be one of three exact words, otherwise the poll is an error. The e-mail of an
// approved link is optional: missing or not a string gives nullopt and keeps the approval, while
// an empty string is passed on as it is.
TEST(FirebaseBackendTest, PollTakeLink) {
  BackendOnStandIn t;
  struct Case {
    std::string result;
    std::expected<LinkPoll, LinkError> poll;
  } cases[] = {
      {R"({"state":"pending"})", LinkPending{}},
      {R"({"state":"expired"})", LinkExpired{}},
      {R"({"state":"approved","email":"bob@example.com"})", LinkApproved{"bob@example.com"}},
      {R"({"state":"approved","email":""})", LinkApproved{""}},
      {R"({"state":"approved","email":7})", LinkApproved{std::nullopt}},
      {R"({"state":"approved"})", LinkApproved{std::nullopt}},
      {R"({"state":"APPROVED"})", std::unexpected(LinkError::error)},
      {R"({"state":1})", std::unexpected(LinkError::error)},
      {R"({})", std::unexpected(LinkError::error)},
  };
  for (const auto& c : cases) t.answer_result("pollLink", c.result);
  for (const auto& c : cases) EXPECT_EQ(t.backend.poll_link(kLink), c.poll) << c.result;
  t.answer_function("pollLink", IdentityStandIn::json(200, "not json"));
  EXPECT_EQ(t.backend.poll_link(kLink), std::unexpected(LinkError::error));

  // Three replies for three calls, used in this order. An empty customToken is an error even with
  // status 200, so a caller that gets a value has a non-empty token.
  t.answer_result("takeLink", R"({"customToken":"ct-1"})");
  t.answer_result("takeLink", R"({"customToken":""})");
  t.answer_function("takeLink", IdentityStandIn::refusal(400, "x", "FAILED_PRECONDITION"));
  EXPECT_EQ(t.backend.take_link(kLink), "ct-1");
  EXPECT_EQ(t.backend.take_link(kLink), std::unexpected(LinkError::error));
  EXPECT_EQ(t.backend.take_link(kLink), std::unexpected(LinkError::codeUsed));
  EXPECT_EQ(t.stand_in.calls().back().authorization, std::nullopt);
}

// The ID token goes into the Authorization header as a bearer token, while the body holds either
// the six-digit code or the request id with its secret, depending on what the ApprovalInput
// contains. The mapping differs from cancel_link in one point: PERMISSION_DENIED and
// INVALID_ARGUMENT mean emailUnverified here, not refused.
TEST(FirebaseBackendTest, ApproveLink) {
  BackendOnStandIn t;
  t.answer_result("approveLink", R"({"kind":"device"})");
  EXPECT_EQ(t.backend.approve_link("id-token-1", ApprovalInput{std::string("123456")}), LinkKind::device);
  auto call = t.only_call();
  EXPECT_EQ(call.body, R"({"data":{"code":"123456"}})");
  EXPECT_EQ(call.authorization, "Bearer id-token-1");

  struct Case {
    HttpReply reply;
    std::expected<LinkKind, LinkError> result;
  } cases[] = {
      {IdentityStandIn::json(200, R"({"result":{"kind":"computer"}})"), LinkKind::computer},
      {IdentityStandIn::json(200, R"({"result":{"kind":"Computer"}})"), std::unexpected(LinkError::error)},
      {IdentityStandIn::json(200, R"({"result":{}})"), std::unexpected(LinkError::error)},
      {IdentityStandIn::refusal(403, "x", "PERMISSION_DENIED"), std::unexpected(LinkError::emailUnverified)},
      {IdentityStandIn::refusal(400, "x", "INVALID_ARGUMENT"), std::unexpected(LinkError::emailUnverified)},
      {IdentityStandIn::refusal(404, "x", "NOT_FOUND"), std::unexpected(LinkError::wrongCode)},
      {IdentityStandIn::refusal(401, "x"), std::unexpected(LinkError::unauthenticated)},
  };
  for (auto& c : cases) t.answer_function("approveLink", c.reply);
  for (const auto& c : cases) EXPECT_EQ(t.backend.approve_link("t", ApprovalInput{kLink}), c.result) << c.reply.body;
  EXPECT_EQ(t.stand_in.calls().back().body,
            R"({"data":{"requestId":")" + kRequestId + R"(","secret":")" + kSecret + R"("}})");
}

TEST(FirebaseBackendTest, SignOutOtherDevices) {
  BackendOnStandIn t;
  std::array<std::uint8_t, 32> key{};
  // Bytes 0 to 31 give a key whose base64url text is kSecret: 32 bytes make 43 characters without
  // padding.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  t.answer_result("signOutOtherDevices", R"({"customToken":"ct-2"})");
  // The second answer has the token under another name, which must be an error and not an empty
  // token.
  t.answer_result("signOutOtherDevices", R"({"token":"ct-2"})");
  EXPECT_EQ(t.backend.sign_out_other_devices("id-token-2", key), "ct-2");
  EXPECT_EQ(t.backend.sign_out_other_devices("id-token-2", key), std::unexpected(LinkError::error));
  auto call = t.stand_in.calls().front();
  EXPECT_EQ(call.body, R"({"data":{"subjectKey":")" + kSecret + R"("}})");
  EXPECT_EQ(call.authorization, "Bearer id-token-2");
}

// The e-mail link's round trip over sockets: the continue address that reaches the service
// leads a browser to the waiting listener, whose code then signs in.
TEST(FirebaseBackendTest, EmailLinkRoundTripThroughTheListener) {
  // The address already has a query, so the port is joined with "&". The search for "&port=" below
  // depends on that.
  BackendOnStandIn t("https://kivo.example.com/signin?lang=en");
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener);
  t.stand_in.answer_accounts("sendOobCode", IdentityStandIn::json(200, "{}"));
  t.stand_in.answer_accounts("signInWithEmailLink", IdentityStandIn::json(200, sign_in_answer()));
  // The listener is bound first because its port and state are part of the address that is sent.
  ASSERT_TRUE(t.backend.send_sign_in_link("ann@example.com", listener->state(), listener->port()));

  auto sent = base::parse_json(t.only_call().body);
  ASSERT_TRUE(sent);
  std::string continue_url = *sent->find("continueUrl")->as_string();
  // Skips the six characters of "&port=", so the rest begins with the port: "4711&state=abc123"
  // yields "4711" up to the next "&". The state comes last and runs to the end of the text.
  std::string query = continue_url.substr(continue_url.find("&port=") + 6);
  std::string port = query.substr(0, query.find('&'));
  std::string state = query.substr(query.find("state=") + 6);
  // The browser's request needs its own thread, since wait() below holds this one until the
  // callback has been handled.
  std::thread browser([&] {
    auto page = loopback_get("http://127.0.0.1:" + port + "/?oobCode=oob-77&state=" + state);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status_line, "HTTP/1.1 200 OK");
  });
  auto code = listener->wait(std::chrono::steady_clock::now() + std::chrono::seconds(30), [] { return false; },
                             CallbackPage{"KIVO", "Signed in.", "Refused."});
  // Joined before the result is checked: a failing ASSERT_TRUE returns from the test, and
  // destroying a thread that is still joinable ends the program.
  browser.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(t.backend.sign_in_with_email_link("ann@example.com", *code),
            (StoredSession{"uid-1", "ann@example.com", "refresh-1"}));
  EXPECT_EQ(t.stand_in.calls().back().body, R"({"email":"ann@example.com","oobCode":"oob-77"})");
}

TEST(FirebaseBackendTest, CallsRunAtOnceFromSeveralThreads) {
  BackendOnStandIn t;
  HttpReply slow = IdentityStandIn::json(200, R"({"result":{"state":"pending"}})");
  // Holds back the poll's reply for 300 ms, which leaves time for a second call while the first is
  // in progress.
  slow.delay_before_headers = std::chrono::milliseconds(300);
  t.answer_function("pollLink", slow);
  t.answer_result("cancelLink", "null");
  std::thread poller([&] { EXPECT_EQ(t.backend.poll_link(kLink), LinkPoll{LinkPending{}}); });
  // Waits until the poll has reached the server; without this the cancel could be sent first and
  // the two calls would not overlap.
  ASSERT_TRUE(t.stand_in.server().wait_for_requests(1));
  EXPECT_TRUE(t.backend.cancel_link(kLink));  // answered while the poll still waits for its reply
  // The thread uses the fixture by reference, so it must end before the fixture is destroyed.
  poller.join();
}

}  // namespace
}  // namespace lumaro::account
