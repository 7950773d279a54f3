// StoredSession: the signed-in session that every backend's sign-in returns and the account
// service keeps (and stores): the identity service's user id, the account's e-mail address as
// the backend gave it, and the refresh token from which ID tokens are obtained. No ID token is
// kept. A plain value; the refresh token is a secret and is never logged.
#pragma once

#include <string>

namespace lumaro::account {

struct StoredSession {
  std::string uid;
  std::string email;
  std::string refresh_token;

  StoredSession clone() const { return *this; }
  bool operator==(const StoredSession&) const = default;
};

}  // namespace lumaro::account
