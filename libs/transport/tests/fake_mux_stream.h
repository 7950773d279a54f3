// A scripted MuxStream for tests: the test feeds what the reader returns (bytes, the end of the
// stream or an error), sees every byte written and each write's bytes, and can make writes fail
// or hold them until it lets them go. The reader returns a timed-out error after 20 ms without
// input, and the end of the stream once shut down.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/transport/mux_stream.h"

namespace lumaro::transport::test {

class FakeMuxStream final : public StreamReader, public StreamWriter, public StreamCloser {
 public:
  struct End {};
  struct Error {
    int code;
  };

  static std::shared_ptr<FakeMuxStream> make() { return std::make_shared<FakeMuxStream>(); }
  static MuxStream as_stream(const std::shared_ptr<FakeMuxStream>& f) { return MuxStream{f, f, f}; }

  void feed(base::Bytes bytes) { push(std::move(bytes)); }
  void feed_end() { push(End{}); }
  void feed_error(int code) { push(Error{code}); }

  // Writes fail with this code from now on (0: they succeed again).
  void fail_writes(int code) {
    std::lock_guard lock(mutex_);
    write_error_ = code;
  }
  // Writes from the `index`th write_all call on (0: the preamble) fail with `code`.
  void fail_writes_from(std::size_t index, int code) {
    std::lock_guard lock(mutex_);
    fail_from_ = index;
    fail_code_ = code;
  }
  // Writes wait inside write_all until release_writes.
  void hold_writes() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release_writes() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  // Writes waiting inside write_all.
  int writes_held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  base::Bytes written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // The bytes of each write that succeeded, one entry a write.
  std::vector<base::Bytes> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  bool was_shut_down() {
    std::lock_guard lock(mutex_);
    return shut_down_;
  }
  // True once everything fed was taken by the reader.
  bool drained() {
    std::lock_guard lock(mutex_);
    return items_.empty() && partial_.empty();
  }

  StreamReadResult read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mutex_);
    if (partial_.empty()) {
      changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return shut_down_ || !items_.empty(); });
      if (items_.empty()) {
        if (shut_down_) return 0;
        return std::unexpected(StreamError::from_errno(ETIMEDOUT));
      }
      Item item = std::move(items_.front());
      items_.pop_front();
      if (std::holds_alternative<End>(item)) return 0;
      if (auto* e = std::get_if<Error>(&item)) return std::unexpected(StreamError::from_errno(e->code));
      partial_ = std::move(std::get<base::Bytes>(item));
    }
    std::size_t n = std::min(buffer.size(), partial_.size());
    std::memcpy(buffer.data(), partial_.data(), n);
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  std::expected<void, StreamError> write_all(base::ByteView bytes) override {
    std::unique_lock lock(mutex_);
    const std::size_t index = calls_++;
    ++held_;
    changed_.wait(lock, [&] { return !hold_; });
    --held_;
    if (write_error_ != 0) return std::unexpected(StreamError::from_errno(write_error_));
    if (fail_code_ != 0 && index >= fail_from_) return std::unexpected(StreamError::from_errno(fail_code_));
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    writes_.emplace_back(bytes.begin(), bytes.end());
    return {};
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
    }
    changed_.notify_all();
  }

 private:
  using Item = std::variant<base::Bytes, End, Error>;

  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  base::Bytes partial_;
  base::Bytes written_;
  std::vector<base::Bytes> writes_;
  int write_error_ = 0;
  std::size_t calls_ = 0;
  std::size_t fail_from_ = 0;
  int fail_code_ = 0;
  bool hold_ = false;
  int held_ = 0;
  bool shut_down_ = false;
};

}  // namespace lumaro::transport::test
