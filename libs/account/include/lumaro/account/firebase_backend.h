// FirebaseBackend: the identity service's backend of the account service. The accounts and
// secure-token endpoints (REST) serve the AuthBackend table, the callable functions the
// LinkBackend table; every call is one blocking POST through the HttpClient the backend owns
// (the custom-token sign-in makes two, one after the other). Nothing is retried.
//
// Ownership and threads: immutable after construction; shared by the service's worker threads
// and its refresh thread, which may call it at the same time. The client must allow plain HTTP
// to 127.0.0.1 exactly when the configuration has an emulator (build it so; the backend does not
// look). Errors: a failed post (no answer) is `network`; a refusal is mapped from the service's
// error code (REST) or status word (functions); a 2xx answer without what an operation needs is
// `unknown` (REST) or `error` (functions). The service's own texts are never kept.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/account/auth_backend.h"
#include "lumaro/account/firebase_config.h"
#include "lumaro/account/link_backend.h"
#include "lumaro/base/json.h"
#include "lumaro/web_request/http_client.h"

namespace lumaro::account {

// What a refusal (an answer outside 200-299) says: the first word of "error"."message" (up to
// its first colon or space), "error"."status", and the HTTP status.
struct IdentityRefusal {
  std::string code;
  std::string status;
  std::uint16_t http_status = 0;
  bool operator==(const IdentityRefusal&) const = default;
};

// The refusal of a call that got an answer; none when no answer came.
using PostFailure = std::optional<IdentityRefusal>;

// The AuthError of a REST refusal (none: `network`).
AuthError rest_error_kind(const PostFailure& failure);
// The LinkError of a callable-function refusal (none: `network`).
LinkError function_error_kind(const PostFailure& failure);

class FirebaseBackend final : public AuthBackend, public LinkBackend {
 public:
  FirebaseBackend(FirebaseConfig config, std::unique_ptr<web_request::HttpClient> client);

  const FirebaseConfig& config() const { return config_; }

  // Addresses: the accounts method ("signInWithPassword", ...), the secure-token endpoint and
  // one callable function.
  std::string identity_url(std::string_view method) const;
  std::string token_url() const;
  std::string function_url(std::string_view name) const;

  BackendKind kind() const override { return BackendKind::firebase; }
  std::expected<void, AuthError> send_sign_in_link(std::string_view email, std::string_view state,
                                                   std::uint16_t port) const override;
  std::expected<StoredSession, AuthError> sign_in_with_email_link(std::string_view email,
                                                                  std::string_view code) const override;
  std::expected<StoredSession, AuthError> sign_in_with_password(std::string_view email,
                                                                std::string_view password) const override;
  std::expected<void, AuthError> send_password_reset(std::string_view email) const override;
  std::expected<StoredSession, AuthError> sign_in_with_custom_token(std::string_view token) const override;
  std::expected<std::string, AuthError> refresh(const StoredSession& session) const override;

  std::expected<LinkStart, LinkError> start_link(LinkKind kind) const override;
  std::expected<LinkPoll, LinkError> poll_link(const LinkId& id) const override;
  std::expected<std::string, LinkError> take_link(const LinkId& id) const override;
  std::expected<void, LinkError> cancel_link(const LinkId& id) const override;
  std::expected<LinkKind, LinkError> approve_link(std::string_view id_token, const ApprovalInput& input) const override;
  std::expected<std::string, LinkError> sign_out_other_devices(std::string_view id_token,
                                                               const std::array<std::uint8_t, 32>& host_key) const override;

 private:
  // One request: the JSON of a 2xx answer (null when the body is empty or not JSON), or the
  // refusal, or no answer.
  std::expected<base::JsonValue, PostFailure> post_json(const web_request::HttpRequest& request) const;
  std::expected<base::JsonValue, AuthError> post_identity(std::string_view method, const base::JsonValue& body) const;
  // The answer's "result" (null when missing).
  std::expected<base::JsonValue, LinkError> call_function(std::string_view name, base::JsonValue payload,
                                                          std::optional<std::string_view> id_token) const;

  FirebaseConfig config_;
  std::unique_ptr<web_request::HttpClient> client_;
};

}  // namespace lumaro::account
