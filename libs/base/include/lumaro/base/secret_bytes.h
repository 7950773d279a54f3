// SecretBytes: a growable, move-only byte buffer for key material (private keys, shared secrets,
// derived keys, key blobs). Every allocation it ever held, spare capacity included, is
// overwritten with zeros before it goes back to the heap: on destruction, on growth and on
// move-assignment over it. Copies are explicit (`clone`). Not thread-safe; never log the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "lumaro/base/bytes.h"

namespace lumaro::base {

// Overwrites `size` bytes at `p` with zeros in a way the compiler may not drop.
void secure_wipe(void* p, std::size_t size) noexcept;

// Constant-time equality of two byte strings of the same length (false for different lengths).
bool constant_time_equal(ByteView a, ByteView b) noexcept;

// Gives memory back after it was wiped; replaceable so that tests can look at freed memory.
struct HeapRelease {
  static void release(void* p, std::size_t /*bytes*/) noexcept { ::operator delete(p); }
};

// An allocator that wipes every block it frees.
template <class T, class Release = HeapRelease>
class WipingAllocator {
 public:
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U, Release>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    Release::release(p, n * sizeof(T));
  }

  template <class U>
  struct rebind {
    using other = WipingAllocator<U, Release>;
  };

  template <class U>
  bool operator==(const WipingAllocator<U, Release>&) const noexcept {
    return true;
  }
};

template <class Release = HeapRelease>
class BasicSecretBytes {
 public:
  BasicSecretBytes() = default;
  // `size` zero bytes.
  explicit BasicSecretBytes(std::size_t size) : bytes_(size) {}
  // A copy of `data` (the caller wipes its own copy).
  static BasicSecretBytes from(ByteView data) {
    BasicSecretBytes s;
    s.bytes_.assign(data.begin(), data.end());
    return s;
  }

  BasicSecretBytes(const BasicSecretBytes&) = delete;
  BasicSecretBytes& operator=(const BasicSecretBytes&) = delete;
  BasicSecretBytes(BasicSecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  BasicSecretBytes& operator=(BasicSecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      Storage old;
      old.swap(bytes_);  // frees (and so wipes) our block now
      bytes_.swap(other.bytes_);
    }
    return *this;
  }
  ~BasicSecretBytes() { wipe(); }

  BasicSecretBytes clone() const { return from(view()); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::size_t capacity() const noexcept { return bytes_.capacity(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

  // Iteration; also lets the bytes pass where a ByteView is taken.
  std::uint8_t* begin() noexcept { return bytes_.data(); }
  std::uint8_t* end() noexcept { return bytes_.data() + bytes_.size(); }
  const std::uint8_t* begin() const noexcept { return bytes_.data(); }
  const std::uint8_t* end() const noexcept { return bytes_.data() + bytes_.size(); }

  std::span<std::uint8_t> span() noexcept { return bytes_; }
  ByteView view() const noexcept { return bytes_; }

  // Growth moves the bytes to a new block; the old one is wiped when it is freed.
  void append(ByteView data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  void resize(std::size_t size) {
    if (size < bytes_.size()) secure_wipe(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
  }
  void reserve(std::size_t capacity) { bytes_.reserve(capacity); }

  // Zeroes every byte of the allocation and makes the buffer empty (the block is kept).
  void wipe() noexcept {
    if (bytes_.capacity() != 0) secure_wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

  // Constant time in the length.
  bool equals(ByteView other) const noexcept { return constant_time_equal(view(), other); }

 private:
  using Storage = std::vector<std::uint8_t, WipingAllocator<std::uint8_t, Release>>;
  Storage bytes_;
};

using SecretBytes = BasicSecretBytes<>;

}  // namespace lumaro::base
