// A NetworkMonitor for tests: answers what the test last set (an error or a list) and counts the
// calls. The state is shared, so a test keeps a handle while the monitor is used on another
// thread; every member is safe from every thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "lumaro/platform/network_monitor.h"

namespace lumaro::platform::network_monitor {

class FakeNetworkState {
 public:
  void set(std::expected<std::vector<ConnectedNetwork>, base::TextError> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::expected<std::vector<ConnectedNetwork>, base::TextError> answer() {
    ++calls_;
    std::lock_guard lock(mutex_);
    return answer_;
  }
  std::size_t calls() const { return calls_; }

 private:
  std::mutex mutex_;
  std::expected<std::vector<ConnectedNetwork>, base::TextError> answer_;  // guarded by mutex_
  std::atomic<std::size_t> calls_{0};
};

class FakeNetworkMonitor final : public NetworkMonitor {
 public:
  explicit FakeNetworkMonitor(std::shared_ptr<FakeNetworkState> state) : state_(std::move(state)) {}
  std::expected<std::vector<ConnectedNetwork>, base::TextError> connected_networks() override {
    return state_->answer();
  }

 private:
  std::shared_ptr<FakeNetworkState> state_;
};

}  // namespace lumaro::platform::network_monitor
