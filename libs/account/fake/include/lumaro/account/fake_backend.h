// The fake account backend of development builds and tests: FakeBackend answers the identity
// calls and FakeLinkBackend the device-link calls, in memory, with values that begin "fake-".
// After sending a sign-in link, FakeBackend plays the user's browser: a detached thread
// "fake-sign-in-link" waits the link delay on the clock and opens the link on the loopback
// listener.
//
// This target exists only in builds made with LUMARO_FAKE_ACCOUNT (never in a release build),
// since it signs anyone in as any address. Both objects are shared by the service's threads;
// each table has its own lock, held for one lookup or change. The test switches (offline, link
// mode, test accounts) are set by tests and development code only. Nothing is logged.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/account/auth_backend.h"
#include "lumaro/account/clock.h"
#include "lumaro/account/link_backend.h"

namespace lumaro::account {

// The domain of the approving e-mails that approve_link sets; it cannot receive mail.
inline constexpr std::string_view FAKE_APPROVER_DOMAIN = "approver.invalid";

class FakeBackend final : public AuthBackend {
 public:
  enum class LinkMode : int { normal = 0, wrongCode = 1, silent = 2 };

  explicit FakeBackend(Duration link_delay, std::shared_ptr<Clock> clock = nullptr);

  BackendKind kind() const override { return BackendKind::fake; }
  std::expected<void, AuthError> send_sign_in_link(std::string_view email, std::string_view state,
                                                   std::uint16_t port) const override;
  std::expected<StoredSession, AuthError> sign_in_with_email_link(std::string_view email,
                                                                  std::string_view code) const override;
  std::expected<StoredSession, AuthError> sign_in_with_password(std::string_view email,
                                                                std::string_view password) const override;
  std::expected<void, AuthError> send_password_reset(std::string_view email) const override;
  std::expected<StoredSession, AuthError> sign_in_with_custom_token(std::string_view token) const override;
  std::expected<std::string, AuthError> refresh(const StoredSession& session) const override;

  // Test switches and read-outs.
  void add_test_account(std::string email, std::string password);
  void set_link_mode(LinkMode mode);
  void set_offline(bool offline) { offline_ = offline; }
  std::vector<std::string> reset_requests() const;

 private:
  StoredSession new_session(const std::string& email) const;
  StoredSession session_for(const std::string& uid, const std::string& email) const;

  struct PendingLink {
    std::string email;
    std::string code;
  };

  const Duration link_delay_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex pending_mutex_;
  mutable std::optional<PendingLink> pending_;
  mutable std::mutex accounts_mutex_;
  std::map<std::string, std::string> accounts_;
  mutable std::mutex resets_mutex_;
  mutable std::vector<std::string> resets_;
  mutable std::mutex sessions_mutex_;
  mutable std::map<std::string, std::string> sessions_;  // uid -> e-mail
  mutable std::mutex mode_mutex_;
  LinkMode mode_ = LinkMode::normal;
  std::atomic<bool> offline_{false};
};

class FakeLinkBackend final : public LinkBackend {
 public:
  explicit FakeLinkBackend(Duration code_lifetime, std::shared_ptr<Clock> clock = nullptr);

  std::expected<LinkStart, LinkError> start_link(LinkKind kind) const override;
  std::expected<LinkPoll, LinkError> poll_link(const LinkId& id) const override;
  std::expected<std::string, LinkError> take_link(const LinkId& id) const override;
  std::expected<void, LinkError> cancel_link(const LinkId& id) const override;
  std::expected<LinkKind, LinkError> approve_link(std::string_view id_token, const ApprovalInput& input) const override;
  std::expected<std::string, LinkError> sign_out_other_devices(std::string_view id_token,
                                                               const std::array<std::uint8_t, 32>& host_key) const override;

  // Approves the newest waiting, unexpired request in the name of `email`; false when none.
  bool test_approve(std::string_view email) const;

  void set_offline(bool offline) { offline_ = offline; }
  bool signed_out_others() const { return signed_out_others_; }

 private:
  struct LinkEntry {
    std::string secret;
    std::string code;
    std::optional<std::string> approver;
    Instant expiry;
    LinkKind kind;
  };

  Clock& clock() const { return clock_ ? *clock_ : system_clock(); }

  const Duration code_lifetime_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex requests_mutex_;
  mutable std::map<std::string, LinkEntry> requests_;
  std::atomic<bool> offline_{false};
  mutable std::atomic<bool> signed_out_others_{false};
};

}  // namespace lumaro::account
