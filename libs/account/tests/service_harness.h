// A started AccountService on a fake clock, an in-memory store and captured log lines, with
// scripted backends whose answers a test sets, workers that the test joins, and a record of every
// published view.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/account/account_service.h"
#include "lumaro/account/account_store.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_support/fake_account_clock.h"
#include "lumaro/test_support/log_lines.h"

namespace lumaro::account::test {

struct ScriptedAuth final : AuthBackend {
  BackendKind backend = BackendKind::firebase;
  std::function<std::expected<void, AuthError>(std::string_view email)> send_link = [](auto) {
    return std::expected<void, AuthError>();
  };
  std::function<std::expected<StoredSession, AuthError>(std::string_view email, std::string_view secret)> sign_in =
      [](auto, auto) { return std::expected<StoredSession, AuthError>(std::unexpect, AuthError::unknown); };
  std::function<std::expected<StoredSession, AuthError>(std::string_view token)> custom = [](auto) {
    return std::expected<StoredSession, AuthError>(std::unexpect, AuthError::unknown);
  };
  std::function<std::expected<std::string, AuthError>()> refresh_answer = [] {
    return std::expected<std::string, AuthError>("id-token");
  };
  mutable std::atomic<int> refreshes{0};

  BackendKind kind() const override { return backend; }
  std::expected<void, AuthError> send_sign_in_link(std::string_view email, std::string_view, std::uint16_t) const override {
    return send_link(email);
  }
  std::expected<StoredSession, AuthError> sign_in_with_email_link(std::string_view email, std::string_view code) const override {
    return sign_in(email, code);
  }
  std::expected<StoredSession, AuthError> sign_in_with_password(std::string_view email, std::string_view password) const override {
    return sign_in(email, password);
  }
  std::expected<void, AuthError> send_password_reset(std::string_view email) const override { return send_link(email); }
  std::expected<StoredSession, AuthError> sign_in_with_custom_token(std::string_view token) const override {
    return custom(token);
  }
  std::expected<std::string, AuthError> refresh(const StoredSession&) const override {
    ++refreshes;
    return refresh_answer();
  }
};

inline StoredSession sample_session(std::string email = "ann@example.com") {
  return StoredSession{"uid-1", std::move(email), "refresh-secret-1"};
}

class ServiceHarness {
 public:
  ServiceHarness() { auth_ = std::make_shared<ScriptedAuth>(); }
  ~ServiceHarness() {
    service_.reset();
    join_workers();
  }

  ScriptedAuth& auth() { return *auth_; }
  test_support::FakeAccountClock& clock() { return *clock_; }
  std::shared_ptr<test_support::FakeAccountClock> clock_ptr() { return clock_; }
  test_support::LogLines& log() { return log_; }
  secret_store::FakeSecretStoreState& store() { return *store_; }
  AccountService& service() { return *service_; }

  void store_session(const StoredSession& session) {
    const std::string doc = encode_stored(session);
    store_->blob = base::Bytes(doc.begin(), doc.end());
  }
  std::string stored_text() {
    std::lock_guard lock(store_->mutex);
    return store_->blob ? std::string(store_->blob->begin(), store_->blob->end()) : std::string("<none>");
  }

  // `links` none: the not-configured link calls' shape is not needed by the test.
  AccountService& start(std::shared_ptr<const LinkBackend> links, std::shared_ptr<const AuthBackend> auth = nullptr,
                        bool joined_workers = true) {
    AccountSetup setup;
    setup.host_key.fill(7);
    setup.auth = auth ? std::move(auth) : auth_;
    setup.links = std::move(links);
    setup.store = std::make_shared<secret_store::FakeSecretStore>(store_);
    setup.log = log_.sink();
    setup.clock = clock_;
    if (joined_workers) {
      setup.start_worker = [this](std::string name, std::function<void()> body) {
        if (refuse_workers_) return false;
        std::lock_guard lock(workers_mutex_);
        names_.push_back(name);
        workers_.emplace_back(std::move(body));
        return true;
      };
    }
    service_ = AccountService::start(std::move(setup));
    service_->subscribe([this, shared = std::weak_ptr(service_->shared())] {
      auto s = shared.lock();
      if (!s) return;
      auto snap = s->snapshot();
      std::lock_guard lock(views_mutex_);
      views_.push_back(std::move(snap));
      views_changed_.notify_all();
    });
    return *service_;
  }

  void refuse_workers() { refuse_workers_ = true; }
  void join_workers() {
    for (;;) {
      std::vector<std::thread> workers;
      {
        std::lock_guard lock(workers_mutex_);
        workers.swap(workers_);
      }
      if (workers.empty()) return;
      for (auto& w : workers) w.join();
    }
  }
  std::vector<std::string> worker_names() {
    std::lock_guard lock(workers_mutex_);
    return names_;
  }

  std::vector<AccountSnapshot> views() {
    std::lock_guard lock(views_mutex_);
    return views_;
  }
  std::size_t view_count() { return views().size(); }
  // Waits (on the published views, at most 10 s) until one satisfies `pred`.
  bool wait_view(const std::function<bool(const AccountSnapshot&)>& pred) {
    std::unique_lock lock(views_mutex_);
    return views_changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& v : views_)
        if (pred(v)) return true;
      return false;
    });
  }
  bool wait_status(std::string_view status) {
    return wait_view([&](const AccountSnapshot& v) { return v.status == status; });
  }

 private:
  std::shared_ptr<ScriptedAuth> auth_;
  std::shared_ptr<test_support::FakeAccountClock> clock_ = std::make_shared<test_support::FakeAccountClock>();
  std::shared_ptr<secret_store::FakeSecretStoreState> store_ = std::make_shared<secret_store::FakeSecretStoreState>();
  test_support::LogLines log_;
  std::unique_ptr<AccountService> service_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> names_;
  std::atomic<bool> refuse_workers_{false};
  std::mutex views_mutex_;
  std::condition_variable views_changed_;
  std::vector<AccountSnapshot> views_;
};

}  // namespace lumaro::account::test
