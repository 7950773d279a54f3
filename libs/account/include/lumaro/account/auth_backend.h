// AuthBackend: the identity calls of the account service, one table with three
// implementations (the identity service, the fake of development builds, and the backend that
// answers "not configured").
//
// Threads: every operation blocks its calling thread (a worker or the refresh thread, never the
// UI thread) for at most one or two requests; an implementation is shared and may be called
// from several threads at once. Errors: the `AuthError` kinds only; a backend keeps no failure
// text of the service.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lumaro/account/account_error.h"
#include "lumaro/account/stored_session.h"

namespace lumaro::account {

enum class BackendKind : std::uint8_t { fake, firebase, notConfigured };

// "fake", "firebase", "notConfigured".
std::string_view word(BackendKind kind);

class AuthBackend {
 public:
  virtual ~AuthBackend() = default;

  virtual BackendKind kind() const = 0;
  // Asks the service to mail a sign-in link whose continue address carries the waiting
  // loopback listener's `state` and `port`.
  [[nodiscard]] virtual std::expected<void, AuthError> send_sign_in_link(std::string_view email,
                                                                         std::string_view state,
                                                                         std::uint16_t port) const = 0;
  // Signs in with the out-of-band code that the e-mail link carried.
  [[nodiscard]] virtual std::expected<StoredSession, AuthError> sign_in_with_email_link(
      std::string_view email, std::string_view code) const = 0;
  [[nodiscard]] virtual std::expected<StoredSession, AuthError> sign_in_with_password(
      std::string_view email, std::string_view password) const = 0;
  // Success also for most refusals, so that a reset tells nobody whether an address exists.
  [[nodiscard]] virtual std::expected<void, AuthError> send_password_reset(std::string_view email) const = 0;
  [[nodiscard]] virtual std::expected<StoredSession, AuthError> sign_in_with_custom_token(
      std::string_view token) const = 0;
  // A fresh ID token for the session (its refresh token is used; the session is not changed).
  [[nodiscard]] virtual std::expected<std::string, AuthError> refresh(const StoredSession& session) const = 0;
};

}  // namespace lumaro::account
