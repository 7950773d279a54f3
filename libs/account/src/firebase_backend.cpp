/*
 * Signs users in through the Firebase identity REST service and drives device linking through the
 * project's own HTTP functions, turning JSON answers into sessions, link states or typed errors. A
 * public call builds a body, post_identity or call_function posts it through post_json, and a
 * failed post comes back as a PostFailure that rest_error_kind or function_error_kind maps to the
 * caller's error type. refresh calls post_json directly because its body is a form. No session is
 * kept between calls, so the caller carries tokens and link ids from one call to the next.
 */
#include "lumaro/account/firebase_backend.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/account/account_text.h"

namespace lumaro::account {
namespace {

using base::JsonValue;

constexpr std::string_view kJson = "application/json";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Null stands both for a missing member and for one that is not a text, so callers need a single
// check. The pointer is borrowed from the value, which must outlive its use.
const std::string* member_text(const JsonValue& value, std::string_view key) {
  const JsonValue* member = value.find(key);
  return member ? member->as_string() : nullptr;
}

// A member that must be a non-empty text.
std::optional<std::string> non_empty_text(const JsonValue& value, std::string_view key) {
  const std::string* text = member_text(value, key);
  if (text == nullptr || text->empty()) return std::nullopt;
  // The text is copied out, so the result may outlive the JSON answer it came from.
  return *text;
}

// An answer without an error object still gives a refusal, with empty code and status. The mapping
// functions then have the HTTP status left to go by.
IdentityRefusal read_refusal(const JsonValue& answer, std::uint16_t http_status) {
  IdentityRefusal refusal{{}, {}, http_status};
  if (const JsonValue* error = answer.find("error")) {
    if (const std::string* message = member_text(*error, "message")) {
      // The search stops at the first colon or space, whichever comes first, because a message can
      // carry an explanation after its code: "INVALID_EMAIL : bad text" is cut to "INVALID_EMAIL".
      // With neither character present the whole message is the code.
      refusal.code = message->substr(0, message->find_first_of(": "));
    }
    if (const std::string* status = member_text(*error, "status")) refusal.status = *status;
  }
  return refusal;
}

// uid, refresh token and e-mail of a sign-in answer; the fallback e-mail is used as it is when
// the answer has none.
std::expected<StoredSession, AuthError> read_sign_in_answer(const JsonValue& answer,
                                                            std::optional<std::string_view> fallback_email) {
  auto uid = non_empty_text(answer, "localId");
  auto refresh_token = non_empty_text(answer, "refreshToken");
  std::optional<std::string> email = non_empty_text(answer, "email");
  if (!email && fallback_email) email = std::string(*fallback_email);
  // A session is made only when all three texts are there. An answer with a 2xx status but no
  // refresh token therefore ends as unknown instead of as a half-filled session.
  if (!uid || !refresh_token || !email) return std::unexpected(AuthError::unknown);
  return StoredSession{std::move(*uid), std::move(*email), std::move(*refresh_token)};
}

// Polling, taking, cancelling and approving by id all send this same pair, so a change to the
// member names here reaches four functions at once.
JsonValue link_id_body(const LinkId& id) {
  return JsonValue::object({{"requestId", id.request_id}, {"secret", id.secret}});
}

bool is_six_digits(std::string_view text) {
  return text.size() == 6 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// An empty failure means the request got no response, hence network. Otherwise the code must match
// a row exactly; without a match the HTTP status decides, so a 503 counts as network and a 400 as
// unknown.
AuthError rest_error_kind(const PostFailure& failure) {
  if (!failure) return AuthError::network;
  struct Row {
    std::string_view code;
    AuthError kind;
  };
  // Several codes share a kind on purpose of the mapping: an address without an account and a
  // wrong password both become wrongPassword, so a caller cannot tell them apart from the result.
  static constexpr Row kRows[] = {
      {"INVALID_EMAIL", AuthError::invalidEmail},
      {"MISSING_EMAIL", AuthError::invalidEmail},
      {"EMAIL_MISMATCH", AuthError::wrongLink},
      {"INVALID_OOB_CODE", AuthError::wrongLink},
      {"CREDENTIAL_MISMATCH", AuthError::wrongLink},
      {"INVALID_CUSTOM_TOKEN", AuthError::wrongLink},
      {"EXPIRED_OOB_CODE", AuthError::expiredLink},
      {"EMAIL_NOT_FOUND", AuthError::wrongPassword},
      {"INVALID_PASSWORD", AuthError::wrongPassword},
      {"MISSING_PASSWORD", AuthError::wrongPassword},
      {"INVALID_LOGIN_CREDENTIALS", AuthError::wrongPassword},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", AuthError::tooManyAttempts},
      {"TOKEN_EXPIRED", AuthError::sessionEnded},
      {"USER_DISABLED", AuthError::sessionEnded},
      {"USER_NOT_FOUND", AuthError::sessionEnded},
      {"INVALID_GRANT_TYPE", AuthError::sessionEnded},
      {"INVALID_REFRESH_TOKEN", AuthError::sessionEnded},
      {"MISSING_REFRESH_TOKEN", AuthError::sessionEnded},
      {"API_KEY_INVALID", AuthError::notConfigured},
      {"PROJECT_NOT_FOUND", AuthError::notConfigured},
      {"OPERATION_NOT_ALLOWED", AuthError::notConfigured},
      {"CONFIGURATION_NOT_FOUND", AuthError::notConfigured},
  };
  for (const Row& row : kRows) {
    if (row.code == failure->code) return row.kind;
  }
  return failure->http_status >= 500 ? AuthError::network : AuthError::unknown;
}

// Function errors are told apart by the status word in the body first and by the HTTP status
// second. The order matters for 404: with the word NOT_FOUND it means a wrong code, while a 404
// without a word from the table means there is no such function, hence notConfigured.
LinkError function_error_kind(const PostFailure& failure) {
  if (!failure) return LinkError::network;
  struct Row {
    std::string_view status;
    LinkError kind;
  };
  static constexpr Row kRows[] = {
      {"RESOURCE_EXHAUSTED", LinkError::rateLimited},
      {"NOT_FOUND", LinkError::wrongCode},
      {"DEADLINE_EXCEEDED", LinkError::codeExpired},
      {"FAILED_PRECONDITION", LinkError::codeUsed},
      {"UNAUTHENTICATED", LinkError::unauthenticated},
      {"INVALID_ARGUMENT", LinkError::refused},
      {"PERMISSION_DENIED", LinkError::refused},
  };
  for (const Row& row : kRows) {
    if (row.status == failure->status) return row.kind;
  }
  if (failure->http_status == 404) return LinkError::notConfigured;
  if (failure->http_status == 401) return LinkError::unauthenticated;
  return LinkError::error;
}

// The backend takes ownership of the client. post_json uses it without a check, so it must not be
// null.
FirebaseBackend::FirebaseBackend(FirebaseConfig config, std::unique_ptr<web_request::HttpClient> client)
    : config_(std::move(config)), client_(std::move(client)) {}

// With an emulator the real host name moves into the path, as the first segment after the local
// port. The rest of the address is the same in both cases, including the API key in the query.
std::string FirebaseBackend::identity_url(std::string_view method) const {
  std::string base = config_.emulator ? fmt::format("http://127.0.0.1:{}/{}", config_.emulator->auth_port, kAccountsHost)
                                      : fmt::format("https://{}", kAccountsHost);
  return fmt::format("{}/v1/accounts:{}?key={}", base, method, config_.api_key);
}

// The token service shares the emulator's auth port with the identity service; the host name in
// the path is what separates the two.
std::string FirebaseBackend::token_url() const {
  std::string base = config_.emulator
                         ? fmt::format("http://127.0.0.1:{}/{}", config_.emulator->auth_port, kSecureTokenHost)
                         : fmt::format("https://{}", kSecureTokenHost);
  return fmt::format("{}/v1/token?key={}", base, config_.api_key);
}

// The parts change order between the two forms. For project p, region r and name f the emulator
// path is /p/r/f, while the deployed host starts with r-p and its path is just /f.
std::string FirebaseBackend::function_url(std::string_view name) const {
  if (config_.emulator) {
    return fmt::format("http://127.0.0.1:{}/{}/{}/{}", config_.emulator->functions_port, config_.project_id,
                       config_.region, name);
  }
  return fmt::format("https://{}-{}.{}/{}", config_.region, config_.project_id, kFunctionsDomain, name);
}

// Gives the parsed body for a 2xx status. A PostFailure comes in two forms that the mapping
// functions rely on: empty when there was no response, and holding a refusal when the server
// answered with another status.
std::expected<JsonValue, PostFailure> FirebaseBackend::post_json(const web_request::HttpRequest& request) const {
  auto response = client_->post(request);
  if (!response) return std::unexpected(PostFailure{});
  std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  // A body that does not parse becomes a default value instead of an error. A refusal then still
  // keeps its HTTP status, and a 2xx answer with a broken body still counts as a success, so
  // callers must check the members they need.
  JsonValue answer = base::parse_json(body).value_or(JsonValue{});
  if (response->status >= 200 && response->status <= 299) return answer;
  return std::unexpected(PostFailure{read_refusal(answer, response->status)});
}

std::expected<JsonValue, AuthError> FirebaseBackend::post_identity(std::string_view method,
                                                                   const JsonValue& body) const {
  web_request::HttpRequest request{identity_url(method), std::string(kJson), {}, bytes_of(body.compact())};
  auto answer = post_json(request);
  if (!answer) return std::unexpected(rest_error_kind(answer.error()));
  // The two expected types differ in their error, so the value is moved out instead of returning
  // answer itself.
  return std::move(*answer);
}

// Wraps the payload in "data" and unwraps the answer from "result", which is the envelope of
// Firebase callable functions. Payloads and results elsewhere in this class are therefore written
// without it.
std::expected<JsonValue, LinkError> FirebaseBackend::call_function(std::string_view name, JsonValue payload,
                                                                   std::optional<std::string_view> id_token) const {
  JsonValue body = JsonValue::object({{"data", std::move(payload)}});
  web_request::HttpRequest request{function_url(name), std::string(kJson), {}, bytes_of(body.compact())};
  // Starting, polling, taking and cancelling a link pass no id token, so they send no
  // Authorization header. Approving a link and signing out other devices pass one.
  if (id_token) request.headers.push_back({"Authorization", fmt::format("Bearer {}", *id_token)});
  auto answer = post_json(request);
  if (!answer) return std::unexpected(function_error_kind(answer.error()));
  const JsonValue* result = answer->find("result");
  // A missing result is passed on as a default value, not as an error. Callers that need members
  // from it find them absent and report the error themselves.
  return result ? *result : JsonValue{};
}

// ---- AuthBackend ------------------------------------------------------------------------------

std::expected<void, AuthError> FirebaseBackend::send_sign_in_link(std::string_view email, std::string_view state,
                                                                  std::uint16_t port) const {
  // The configured address may already have a query. "page" becomes "page?port=5000&state=ab",
  // while "page?x=1" becomes "page?x=1&port=5000&state=ab". The state goes in unescaped, so it
  // must consist of characters that a query can hold as they are, such as hex digits.
  const char joiner = config_.continue_url.find('?') == std::string::npos ? '?' : '&';
  std::string continue_url = fmt::format("{}{}port={}&state={}", config_.continue_url, joiner, port, state);
  auto answer = post_identity("sendOobCode", JsonValue::object({{"requestType", "EMAIL_SIGNIN"},
                                                                 {"email", email},
                                                                 {"continueUrl", std::move(continue_url)},
                                                                 {"canHandleCodeInApp", true}}));
  // Nothing in the answer is read, so success says only that the service accepted the request.
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<StoredSession, AuthError> FirebaseBackend::sign_in_with_email_link(std::string_view email,
                                                                                 std::string_view code) const {
  auto answer = post_identity("signInWithEmailLink", JsonValue::object({{"email", email}, {"oobCode", code}}));
  if (!answer) return std::unexpected(answer.error());
  // The address given by the caller stands in when the answer names none, since a stored session
  // must have one.
  return read_sign_in_answer(*answer, email);
}

std::expected<StoredSession, AuthError> FirebaseBackend::sign_in_with_password(std::string_view email,
                                                                               std::string_view password) const {
  // returnSecureToken asks for the tokens; without a refresh token in the answer
  // read_sign_in_answer would fail.
  auto answer = post_identity("signInWithPassword", JsonValue::object({{"email", email},
                                                                       {"password", password},
                                                                       {"returnSecureToken", true}}));
  if (!answer) return std::unexpected(answer.error());
  return read_sign_in_answer(*answer, email);
}

std::expected<void, AuthError> FirebaseBackend::send_password_reset(std::string_view email) const {
  auto answer = post_identity("sendOobCode", JsonValue::object({{"requestType", "PASSWORD_RESET"}, {"email", email}}));
  if (answer) return {};
  // Only these are told: every other refusal looks like a sent reset, so that nobody learns
  // whether an address has an account.
  switch (answer.error()) {
    case AuthError::network:
    case AuthError::invalidEmail:
    case AuthError::notConfigured:
      return std::unexpected(answer.error());
    // EMAIL_NOT_FOUND arrives here as wrongPassword. Too many attempts and unknown errors are
    // hidden the same way, and so is a kind added to AuthError later unless it gets its own case
    // above.
    default:
      return {};
  }
}

// Needs two requests: the first trades the custom token for an id token and a refresh token, the
// second uses that id token to look up who the user is. If the lookup fails the whole sign-in
// fails, and the tokens already received are dropped.
std::expected<StoredSession, AuthError> FirebaseBackend::sign_in_with_custom_token(std::string_view token) const {
  auto answer = post_identity("signInWithCustomToken", JsonValue::object({{"token", token}, {"returnSecureToken", true}}));
  if (!answer) return std::unexpected(answer.error());
  auto id_token = non_empty_text(*answer, "idToken");
  if (!id_token) return std::unexpected(AuthError::unknown);
  auto lookup = post_identity("lookup", JsonValue::object({{"idToken", std::move(*id_token)}}));
  if (!lookup) return std::unexpected(lookup.error());

  const JsonValue* user = nullptr;
  // A missing, empty or non-array "users" leaves user null. Both members are then overwritten with
  // empty values below, and the sign-in ends as unknown.
  if (const JsonValue* users = lookup->find("users"); users && users->as_array() && !users->as_array()->empty()) {
    user = &users->as_array()->front();
  }
  // uid and e-mail come from the lookup's first user, the refresh token from the first answer.
  for (std::string_view key : {"localId", "email"}) {
    const JsonValue* from = user ? user->find(key) : nullptr;
    // An absent member replaces the old one with an empty value on purpose of the check that
    // follows: a uid or e-mail from the first answer never survives a lookup that lacks it.
    JsonValue value = from ? *from : JsonValue{};
    if (JsonValue* to = answer->find(key)) {
      *to = std::move(value);
    } else if (auto* members = answer->as_object()) {
      // Reached when the key is not there yet, so appending does not create a duplicate.
      members->push_back({std::string(key), std::move(value)});
    }
  }
  // There is no fallback address, as the caller knows only the token. An account without an e-mail
  // is therefore refused as unknown.
  return read_sign_in_answer(*answer, std::nullopt);
}

// Trades the stored refresh token for a new id token and returns just that. The session is not
// changed, and a refresh token in the answer is not read.
std::expected<std::string, AuthError> FirebaseBackend::refresh(const StoredSession& session) const {
  // The body is a form, where characters such as '&', '+' and '=' have a meaning of their own, so
  // the token must be percent-encoded.
  std::string body = "grant_type=refresh_token&refresh_token=" + percent_encode(session.refresh_token);
  web_request::HttpRequest request{token_url(), "application/x-www-form-urlencoded", {}, bytes_of(body)};
  auto answer = post_json(request);
  if (!answer) return std::unexpected(rest_error_kind(answer.error()));
  // This service spells the member "id_token", unlike the "idToken" of the identity answers.
  auto id_token = non_empty_text(*answer, "id_token");
  if (!id_token) return std::unexpected(AuthError::unknown);
  return std::move(*id_token);
}

// ---- LinkBackend ------------------------------------------------------------------------------

std::expected<LinkStart, LinkError> FirebaseBackend::start_link(LinkKind kind) const {
  auto result = call_function("startLink", JsonValue::object({{"kind", word(kind)}}), std::nullopt);
  if (!result) return std::unexpected(result.error());
  const std::string* request_id = member_text(*result, "requestId");
  const std::string* secret = member_text(*result, "secret");
  const std::string* code = member_text(*result, "code");
  const JsonValue* expires = result->find("expiresAtMs");
  std::optional<std::uint64_t> expires_at = expires ? expires->as_uint64() : std::nullopt;
  // The whole answer is refused if one part is missing or malformed, so a LinkStart always holds a
  // usable id, code and expiry. Unpadded, the 16-byte request id is 22 characters long and the
  // 32-byte secret 43, the same form parse_link_id demands.
  if (request_id == nullptr || secret == nullptr || !is_canonical_base64url(*request_id, 16) ||
      !is_canonical_base64url(*secret, 32) || code == nullptr || !is_six_digits(*code) || !expires_at) {
    return std::unexpected(LinkError::error);
  }
  return LinkStart{LinkId{*request_id, *secret}, *code, *expires_at};
}

// Pending and expired are ordinary results, not errors. An error means that the call failed or
// that the state was missing or not one of the three known words.
std::expected<LinkPoll, LinkError> FirebaseBackend::poll_link(const LinkId& id) const {
  auto result = call_function("pollLink", link_id_body(id), std::nullopt);
  if (!result) return std::unexpected(result.error());
  const std::string* state = member_text(*result, "state");
  if (state == nullptr) return std::unexpected(LinkError::error);
  if (*state == "pending") return LinkPending{};
  if (*state == "expired") return LinkExpired{};
  if (*state == "approved") {
    const std::string* email = member_text(*result, "email");
    // An approval without an e-mail is still an approval; the address is just left empty.
    return LinkApproved{email ? std::optional<std::string>(*email) : std::nullopt};
  }
  return std::unexpected(LinkError::error);
}

std::expected<std::string, LinkError> FirebaseBackend::take_link(const LinkId& id) const {
  auto result = call_function("takeLink", link_id_body(id), std::nullopt);
  if (!result) return std::unexpected(result.error());
  // An empty token is treated like a missing one, so the caller never gets a success it cannot
  // sign in with.
  auto token = non_empty_text(*result, "customToken");
  if (!token) return std::unexpected(LinkError::error);
  return std::move(*token);
}

std::expected<void, LinkError> FirebaseBackend::cancel_link(const LinkId& id) const {
  auto result = call_function("cancelLink", link_id_body(id), std::nullopt);
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<LinkKind, LinkError> FirebaseBackend::approve_link(std::string_view id_token,
                                                                 const ApprovalInput& input) const {
  // The input holds either a link id or a six-digit code, and the member names sent tell the
  // function which of the two it got.
  JsonValue payload = std::holds_alternative<LinkId>(input)
                          ? link_id_body(std::get<LinkId>(input))
                          : JsonValue::object({{"code", std::get<std::string>(input)}});
  auto result = call_function("approveLink", std::move(payload), id_token);
  if (!result) {
    // function_error_kind gives refused for both INVALID_ARGUMENT and PERMISSION_DENIED. In this
    // call both are reported as an unverified e-mail; other errors pass through unchanged.
    return std::unexpected(result.error() == LinkError::refused ? LinkError::emailUnverified : result.error());
  }
  const std::string* kind = member_text(*result, "kind");
  if (kind && *kind == "device") return LinkKind::device;
  if (kind && *kind == "computer") return LinkKind::computer;
  // The call itself succeeded at this point, so this error does not prove that the link was left
  // unapproved.
  return std::unexpected(LinkError::error);
}

std::expected<std::string, LinkError> FirebaseBackend::sign_out_other_devices(
    std::string_view id_token, const std::array<std::uint8_t, 32>& host_key) const {
  // The 32 key bytes travel as 43 characters of unpadded base64url. The answer must hold a custom
  // token, which the caller gets back for a new sign-in.
  auto result = call_function("signOutOtherDevices", JsonValue::object({{"subjectKey", base64url_encode(host_key)}}),
                              id_token);
  if (!result) return std::unexpected(result.error());
  auto token = non_empty_text(*result, "customToken");
  if (!token) return std::unexpected(LinkError::error);
  return std::move(*token);
}

}  // namespace lumaro::account
