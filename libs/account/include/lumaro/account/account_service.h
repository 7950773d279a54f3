// AccountService: how the desktop app signs the user in and out.
//
// It owns the AccountShared record and the refresh thread "account-token". Every command runs on
// the caller's thread (any number at once): it checks its input and the status under the state
// mutex, records the new status, publishes, and hands the slow part to a named worker thread
// ("account-sign-in", "account-password", "account-link", "account-custom-token",
// "account-approve", "account-reset", "account-sign-out-others", "account-link-cancel") that
// nobody joins. A command answers at once: success, or the word of a failure it found itself;
// what a worker finds later reaches the UI only through the state and its observers.
//
// Dropping the service stops it: `stopping` is set, the generation raised (running workers drop
// their results at their next look) and the refresh thread joined. Log lines go to the setup's
// log, each beginning "account: "; none carries a token, a code or a password.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "lumaro/account/account_state.h"
#include "lumaro/account/loopback_listener.h"

namespace lumaro::account {

class AccountService {
 public:
  // Loads the stored session and starts "account-token"; a refresh thread that cannot start
  // stops the program ("the account's thread starts").
  static std::unique_ptr<AccountService> start(AccountSetup setup);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // Sign-in: an e-mail link answered on a loopback listener, a password, or a code this
  // computer shows for a signed-in device to approve (start_link, then confirm_link).
  [[nodiscard]] std::expected<void, AuthError> send_sign_in_link(std::string_view email, CallbackPage page);
  [[nodiscard]] std::expected<void, AuthError> sign_in_with_password(std::string_view email, std::string_view password);
  [[nodiscard]] std::expected<void, AuthError> start_link();
  [[nodiscard]] std::expected<void, AuthError> confirm_link();
  // Ends a pending e-mail link or device link; nothing in any other status.
  void cancel_link();
  // From a signed-in computer: approves another device's code or link.
  [[nodiscard]] std::expected<void, LinkError> approve_code(std::string_view text);
  [[nodiscard]] std::expected<void, AuthError> send_password_reset(std::string_view email);
  [[nodiscard]] std::expected<void, LinkError> sign_out_others();
  // From any status: signed out, the stored account cleared.
  void sign_out();

  AccountSnapshot snapshot() { return shared_->snapshot(); }
  void subscribe(std::function<void()> observer) { shared_->subscribe(std::move(observer)); }
  const std::shared_ptr<AccountShared>& shared() const { return shared_; }

 private:
  explicit AccountService(std::shared_ptr<AccountShared> shared);

  std::shared_ptr<AccountShared> shared_;
  std::jthread refresh_;
};

// The body of "account-token": refreshes the session's ID token right after every sign-in and
// start with a stored session, then every 900 s, with a back-off of 30 s doubling to 900 s
// after failures; signs out when the service says the session ended. Returns once stopping.
void run_refresh_loop(AccountShared& shared);

// The back-off before the next attempt after `failures` consecutive failed refreshes.
Duration refresh_back_off(std::uint32_t failures);

}  // namespace lumaro::account
