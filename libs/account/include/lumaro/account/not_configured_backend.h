// NotConfiguredBackend: the backend of a build without an identity-service configuration and
// without the fake. Every operation fails at once with `notConfigured`, without any call;
// `kind` answers notConfigured, so the service refuses the sign-in commands. Stateless.
#pragma once

#include <memory>

#include "lumaro/account/auth_backend.h"
#include "lumaro/account/link_backend.h"

namespace lumaro::account {

struct NotConfiguredBackends {
  std::shared_ptr<const AuthBackend> auth;
  std::shared_ptr<const LinkBackend> links;
};

NotConfiguredBackends not_configured_backends();

}  // namespace lumaro::account
