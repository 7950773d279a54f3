// A std::mutex that clang's thread-safety analysis knows as a capability, and the scoped lock that
// holds it. Members it guards say so with GUARDED_BY (lumaro/base/thread_annotations.h).
//
//   base::Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   ...
//   base::MutexLock lock(mutex_);
//   lock.wait(wake_, [&]() REQUIRES(mutex_) { return count_ > 0; });
//
// A condition-variable wait releases the mutex while it sleeps and holds it again when it returns,
// as the standard waits do; its predicate runs with the mutex held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "lumaro/base/thread_annotations.h"

namespace lumaro::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction (or between unlock() and lock()).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  // Takes over a mutex the caller holds (after a successful try_lock).
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : lock_(mutex.mutex_, std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // Waits on a std::condition_variable or std::condition_variable_any. The analysis cannot
  // follow the mutex into the standard wait: a predicate states what it needs with REQUIRES.
  template <class Cv>
  void wait(Cv& cv) NO_THREAD_SAFETY_ANALYSIS {
    cv.wait(lock_);
  }
  template <class Cv, class Predicate>
  void wait(Cv& cv, Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    cv.wait(lock_, std::move(done));
  }
  template <class Cv, class Rep, class Period>
  std::cv_status wait_for(Cv& cv, std::chrono::duration<Rep, Period> d) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_for(lock_, d);
  }
  template <class Cv, class Rep, class Period, class Predicate>
  bool wait_for(Cv& cv, std::chrono::duration<Rep, Period> d, Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_for(lock_, d, std::move(done));
  }
  template <class Cv, class Clock, class Duration>
  std::cv_status wait_until(Cv& cv, std::chrono::time_point<Clock, Duration> t) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_until(lock_, t);
  }
  template <class Cv, class Clock, class Duration, class Predicate>
  bool wait_until(Cv& cv, std::chrono::time_point<Clock, Duration> t, Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_until(lock_, t, std::move(done));
  }
  // std::condition_variable_any's waits that also end on a stop request.
  template <class Predicate>
  bool wait(std::condition_variable_any& cv, std::stop_token stop, Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait(lock_, std::move(stop), std::move(done));
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::condition_variable_any& cv, std::stop_token stop, std::chrono::duration<Rep, Period> d,
                Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_for(lock_, std::move(stop), d, std::move(done));
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::condition_variable_any& cv, std::stop_token stop, std::chrono::time_point<Clock, Duration> t,
                  Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_until(lock_, std::move(stop), t, std::move(done));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace lumaro::base
