// FakeSecretStore: an in-memory SecretStore for tests, with failures that a test switches on.
//
// Every store made over one FakeSecretStoreState sees the same blob, as stores over one file
// would. Thread-safe (one mutex in the state). Nothing is protected: for tests only.
// lock_exclusive holds the state's `exclusive` lock, re-entrant on one thread as a file's lock
// is; a test that holds it from another thread makes the store busy.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumaro/secret_store/secret_store.h"

namespace lumaro::secret_store {

struct FakeSecretStoreState {
  std::mutex mutex;
  std::optional<base::Bytes> blob;              // none: nothing stored
  std::optional<std::string> load_error;        // set: load fails with this text
  std::optional<std::string> save_error;        // set: save fails with this text
  std::optional<std::string> set_aside_error;   // set: set_aside fails with this text
  std::vector<base::Bytes> set_aside_blobs;     // what set_aside moved away, in order
  int loads = 0;
  int saves = 0;
  std::recursive_timed_mutex exclusive;                   // held through lock_exclusive
  std::chrono::milliseconds lock_wait{10'000};             // lock_exclusive's own wait
  std::atomic<int> lock_calls{0};                          // lock_exclusive calls begun
};

class FakeSecretStore final : public SecretStore {
 public:
  static constexpr const char* SET_ASIDE_NAME = "fake-store.unreadable";
  static constexpr const char* BUSY_TEXT = "fake-store: timed out waiting for another user of the file to finish";

  explicit FakeSecretStore(std::shared_ptr<FakeSecretStoreState> state) : state_(std::move(state)) {}

  LoadResult load() override {
    std::lock_guard lock(state_->mutex);
    ++state_->loads;
    if (state_->load_error) return std::unexpected(base::TextError{*state_->load_error});
    if (!state_->blob) return std::nullopt;
    return base::SecretBytes::from(*state_->blob);
  }

  SaveResult save(base::ByteView plain) override {
    std::lock_guard lock(state_->mutex);
    if (state_->save_error) return std::unexpected(base::TextError{*state_->save_error});
    state_->blob = base::Bytes(plain.begin(), plain.end());
    ++state_->saves;
    return {};
  }

  SetAsideResult set_aside() override {
    std::lock_guard lock(state_->mutex);
    if (state_->set_aside_error) return std::unexpected(base::TextError{*state_->set_aside_error});
    if (!state_->blob) return std::unexpected(base::TextError{"fake-store: No such file or directory"});
    state_->set_aside_blobs.push_back(std::move(*state_->blob));
    state_->blob.reset();
    return std::string(SET_ASIDE_NAME);
  }

  LockResult lock_exclusive() override { return lock_exclusive_within(state_->lock_wait); }

  LockResult lock_exclusive_within(std::chrono::milliseconds max_wait) override {
    state_->lock_calls.fetch_add(1);
    if (!state_->exclusive.try_lock_for(std::min(max_wait, state_->lock_wait))) {
      return std::unexpected(base::TextError{BUSY_TEXT});
    }
    return StoreLock([state = state_] { state->exclusive.unlock(); });
  }

 private:
  std::shared_ptr<FakeSecretStoreState> state_;
};

}  // namespace lumaro::secret_store
