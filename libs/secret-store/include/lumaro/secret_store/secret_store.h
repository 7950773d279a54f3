// SecretStore: one secret blob kept protected in one place, as a table of operations.
//
// load gives no blob (nothing stored), the plain bytes (in a SecretBytes, wiped when dropped) or
// an error text; save replaces the stored blob; set_aside moves an unreadable blob out of the way and
// gives where it went. Error texts are for logs; callers add their own context.
//
// lock_exclusive makes a load, a change and a save one step against every other user of the
// same blob, in this process or another: nobody else saves or sets aside until the StoreLock is
// dropped. It is re-entrant on one thread (save and set_aside take it too), and the StoreLock
// must be dropped on the thread that took it. Stores that nobody else shares need not lock.
// lock_exclusive waits for another holder as long as the store's own time-out allows;
// lock_exclusive_within waits at most the given time, for callers that must answer sooner.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lumaro/base/bytes.h"
#include "lumaro/base/error.h"
#include "lumaro/base/secret_bytes.h"

namespace lumaro::secret_store {

// A held store lock; releases it when dropped. Default-constructed, it holds nothing.
class StoreLock {
 public:
  StoreLock() = default;
  explicit StoreLock(std::function<void()> release) : release_(std::move(release)) {}
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  StoreLock(StoreLock&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  StoreLock& operator=(StoreLock&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ~StoreLock() { reset(); }

  void reset() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }
  bool held() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

using LoadResult = std::expected<std::optional<base::SecretBytes>, base::TextError>;
using SaveResult = std::expected<void, base::TextError>;
using SetAsideResult = std::expected<std::string, base::TextError>;
using LockResult = std::expected<StoreLock, base::TextError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual LoadResult load() = 0;
  virtual SaveResult save(base::ByteView plain) = 0;
  virtual SetAsideResult set_aside() = 0;
  virtual LockResult lock_exclusive() { return StoreLock{}; }
  virtual LockResult lock_exclusive_within(std::chrono::milliseconds max_wait) {
    (void)max_wait;
    return lock_exclusive();
  }
};

}  // namespace lumaro::secret_store
