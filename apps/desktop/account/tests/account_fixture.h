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

// The log and the events are shared with what the account hands them to, so that a thread that
// lets go of the account after the test (a command's task thread, say) finds them alive.
struct AccountFixture {
  test_support::TempFolder folder{"lm-desktop-account"};
  std::shared_ptr<test_support::LogLines> log_lines = std::make_shared<test_support::LogLines>();
  test_support::LogLines& log = *log_lines;
  std::shared_ptr<test_support::FakeAccountClock> clock = std::make_shared<test_support::FakeAccountClock>();
  std::shared_ptr<DesktopAccount> account = std::make_shared<DesktopAccount>(std::nullopt, clock);

  AccountFixture() { ::setenv("LM_USER_KEY_DIR", (folder / "key").c_str(), 1); }
  ~AccountFixture() { account.reset(); }

  std::filesystem::path store_path() const { return folder / "data" / "account.bin"; }

  AccountStartContext context() {
    AccountStartContext c;
    c.store_path = store_path();
    c.log = [lines = log_lines](std::string_view line) { lines->sink()(line); };
    c.emit_account = [events = events_](std::string view) {
      std::lock_guard lock(events->mutex);
      events->list.push_back(std::move(view));
      events->changed.notify_all();
    };
    auto keyring = transport::Keyring::create(
        std::make_unique<secret_store::FakeSecretStore>(std::make_shared<secret_store::FakeSecretStoreState>()));
    if (keyring) c.keyring = *keyring;
    return c;
  }
  void start() { account->start(context()); }

  std::vector<std::string> events() {
    std::lock_guard lock(events_->mutex);
    return events_->list;
  }
  // The next event not taken yet (waits at most 10 s; empty when none came).
  std::string next_event() {
    std::unique_lock lock(events_->mutex);
    if (!events_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return taken_ < events_->list.size(); }))
      return {};
    return events_->list[taken_++];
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
  struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> list;
  };
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::size_t taken_ = 0;
};

}  // namespace lumaro::desktop::account
