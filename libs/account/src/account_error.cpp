/*
 * Turns the account enums into the fixed words used in the state and the log, and error words back
 * into enums. One table per error type serves both directions: the enumerator's numeric value is
 * its index, which word() looks up and from_word finds by search and casts back. BackendKind and
 * LinkKind are only turned into words.
 */
#include "lumaro/account/account_error.h"

#include <array>

#include "lumaro/account/auth_backend.h"
#include "lumaro/account/link_backend.h"

namespace lumaro::account {
namespace {

// Entry i must be the word of the enumerator with value i; a word inserted in the middle shifts
// the meaning of those after it.
constexpr std::array<std::string_view, 9> kAuthWords = {
    "network", "invalidEmail", "wrongLink", "expiredLink", "wrongPassword",
    "tooManyAttempts", "sessionEnded", "notConfigured", "unknown",
};
constexpr std::array<std::string_view, 10> kLinkWords = {
    "network", "rateLimited", "wrongCode", "codeExpired", "codeUsed",
    "unauthenticated", "emailUnverified", "refused", "notConfigured", "error",
};

template <class E, std::size_t N>
std::optional<E> from_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  // The comparison is exact, so a different case counts as unknown.
  return std::nullopt;
}

}  // namespace

// at() throws std::out_of_range for a value beyond the table.
std::string_view word(AuthError e) { return kAuthWords.at(static_cast<std::size_t>(e)); }
std::string_view word(LinkError e) { return kLinkWords.at(static_cast<std::size_t>(e)); }

std::optional<AuthError> auth_error_from_word(std::string_view text) {
  return from_word<AuthError>(kAuthWords, text);
}
std::optional<LinkError> link_error_from_word(std::string_view text) {
  return from_word<LinkError>(kLinkWords, text);
}

std::string_view word(BackendKind kind) {
  switch (kind) {
    case BackendKind::fake: return "fake";
    case BackendKind::firebase: return "firebase";
    case BackendKind::notConfigured: return "notConfigured";
  }
  return "notConfigured";
}

std::string_view word(LinkKind kind) { return kind == LinkKind::device ? "device" : "computer"; }

}  // namespace lumaro::account
