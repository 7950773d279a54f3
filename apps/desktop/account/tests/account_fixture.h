// A DesktopAccount on a fake clock, started as the engine starts it: account.bin in a temporary
// folder sealed under a temporary user key, the log and the "lm-account" events captured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/desktop/desktop_account.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_support/fake_account_clock.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/transport/keyring.h"

namespace lumaro::desktop::account {

struct AccountFixture {
  test_support::TempFolder folder{"lm-desktop-account"};
  test_support::LogLines log;
  std::shared_ptr<test_support::FakeAccountClock> clock = std::make_shared<test_support::FakeAccountClock>();
  std::shared_ptr<DesktopAccount> account = std::make_shared<DesktopAccount>(std::nullopt, clock);

  AccountFixture() { ::setenv("LM_USER_KEY_DIR", (folder / "key").c_str(), 1); }
  ~AccountFixture() { account.reset(); }

  std::filesystem::path store_path() const { return folder / "data" / "account.bin"; }

  AccountStartContext context() {
    AccountStartContext c;
    c.store_path = store_path();
    c.log = log.sink();
    c.emit_account = [this](std::string view) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(view));
      changed_.notify_all();
    };
    auto keyring = transport::Keyring::create(
        std::make_unique<secret_store::FakeSecretStore>(std::make_shared<secret_store::FakeSecretStoreState>()));
    if (keyring) c.keyring = *keyring;
    return c;
  }
  void start() { account->start(context()); }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The next event not taken yet (waits at most 10 s; empty when none came).
  std::string next_event() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return taken_ < events_.size(); })) return {};
    return events_[taken_++];
  }
  // Takes events until one contains `part`; fails the test when none comes.
  std::string wait_event_with(std::string_view part) {
    for (;;) {
      std::string e = next_event();
      if (e.empty()) {
        ADD_FAILURE() << "no event with " << part;
        return e;
      }
      if (e.find(part) != std::string::npos) return e;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::size_t taken_ = 0;
};

}  // namespace lumaro::desktop::account
