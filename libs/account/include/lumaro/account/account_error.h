// The failure kinds of the account calls. `AuthError` is what an identity call (sign-in, reset,
// refresh) reports, `LinkError` what a device-link call reports. Their order is fixed (values 0
// to 8 and 0 to 9) and each word equals the value's name: the words are the answers of the
// account commands and the error words the account state holds. The identity service's own
// texts never reach these kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumaro::account {

enum class AuthError : std::uint8_t {
  network,
  invalidEmail,
  wrongLink,
  expiredLink,
  wrongPassword,
  tooManyAttempts,
  sessionEnded,
  notConfigured,
  unknown,
};

enum class LinkError : std::uint8_t {
  network,
  rateLimited,
  wrongCode,
  codeExpired,
  codeUsed,
  unauthenticated,
  emailUnverified,
  refused,
  notConfigured,
  error,
};

// "network", "invalidEmail", ... (the value's name).
std::string_view word(AuthError e);
std::string_view word(LinkError e);

// The value whose word is `text`, exactly; none for any other text.
std::optional<AuthError> auth_error_from_word(std::string_view text);
std::optional<LinkError> link_error_from_word(std::string_view text);

}  // namespace lumaro::account
