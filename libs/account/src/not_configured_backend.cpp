/*
 * Provides an auth backend and a link backend that answer requests with their own notConfigured
 * error and ignore the arguments. One factory hands out both as shared pointers, so code that
 * holds a backend sees an ordinary error value and needs no null check. Neither class has fields,
 * so there is nothing to lock and a call leaves nothing behind.
 */
#include "lumaro/account/not_configured_backend.h"

namespace lumaro::account {
namespace {

class NotConfiguredAuth final : public AuthBackend {
 public:
  // The one member that does not fail: a caller can tell from it, without making a request, that
  // the others will.
  BackendKind kind() const override { return BackendKind::notConfigured; }
  std::expected<void, AuthError> send_sign_in_link(std::string_view, std::string_view, std::uint16_t) const override {
    return std::unexpected(AuthError::notConfigured);
  }
  std::expected<StoredSession, AuthError> sign_in_with_email_link(std::string_view, std::string_view) const override {
    return std::unexpected(AuthError::notConfigured);
  }
  std::expected<StoredSession, AuthError> sign_in_with_password(std::string_view, std::string_view) const override {
    return std::unexpected(AuthError::notConfigured);
  }
  std::expected<void, AuthError> send_password_reset(std::string_view) const override {
    return std::unexpected(AuthError::notConfigured);
  }
  std::expected<StoredSession, AuthError> sign_in_with_custom_token(std::string_view) const override {
    return std::unexpected(AuthError::notConfigured);
  }
  // The refresh loop takes this error as a reason to clear its schedule, not to back off, and the
  // user stays signed in.
  std::expected<std::string, AuthError> refresh(const StoredSession&) const override {
    return std::unexpected(AuthError::notConfigured);
  }
};

class NotConfiguredLinks final : public LinkBackend {
 public:
  std::expected<LinkStart, LinkError> start_link(LinkKind) const override { return std::unexpected(LinkError::notConfigured); }
  std::expected<LinkPoll, LinkError> poll_link(const LinkId&) const override { return std::unexpected(LinkError::notConfigured); }
  std::expected<std::string, LinkError> take_link(const LinkId&) const override {
    return std::unexpected(LinkError::notConfigured);
  }
  std::expected<void, LinkError> cancel_link(const LinkId&) const override { return std::unexpected(LinkError::notConfigured); }
  std::expected<LinkKind, LinkError> approve_link(std::string_view, const ApprovalInput&) const override {
    return std::unexpected(LinkError::notConfigured);
  }
  std::expected<std::string, LinkError> sign_out_other_devices(std::string_view,
                                                               const std::array<std::uint8_t, 32>&) const override {
    return std::unexpected(LinkError::notConfigured);
  }
};

}  // namespace

NotConfiguredBackends not_configured_backends() {
  // Each call makes a new pair with separate ownership, so a caller may keep one half and drop the
  // other.
  return {std::make_shared<NotConfiguredAuth>(), std::make_shared<NotConfiguredLinks>()};
}

}  // namespace lumaro::account
