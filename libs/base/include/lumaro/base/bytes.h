// Byte reading and writing for every wire format: big-endian by default, little-endian where a
// format says so (the `...le` calls and load_le/store_le).
//
// ByteWriter appends to a caller-owned vector. ByteReader reads from a borrowed span and never
// reads past its end: a read that does not fit fails with ReadPastEnd and leaves the position
// unchanged. Neither type allocates beyond the bytes it is asked for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace lumaro::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A read needed `wanted` bytes where fewer remained.
struct ReadPastEnd {
  std::size_t wanted;
};

template <class T>
using ReadResult = std::expected<T, ReadPastEnd>;

class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  ReadResult<std::uint8_t> u8() { return read_uint<std::uint8_t>(); }
  ReadResult<std::uint16_t> u16() { return read_uint<std::uint16_t>(); }
  ReadResult<std::uint32_t> u32() { return read_uint<std::uint32_t>(); }
  ReadResult<std::uint64_t> u64() { return read_uint<std::uint64_t>(); }
  ReadResult<std::uint16_t> u16le() { return read_uint_le<std::uint16_t>(); }
  ReadResult<std::uint32_t> u32le() { return read_uint_le<std::uint32_t>(); }
  ReadResult<std::uint64_t> u64le() { return read_uint_le<std::uint64_t>(); }
  ReadResult<std::int16_t> i16() {
    auto v = u16();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int16_t>(*v);
  }
  ReadResult<std::int32_t> i32() {
    auto v = u32();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int32_t>(*v);
  }

  // The next `n` bytes as a view into the source.
  ReadResult<ByteView> bytes(std::size_t n) {
    if (remaining() < n) return std::unexpected(ReadPastEnd{n});
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // Copies exactly out.size() bytes.
  ReadResult<void> copy_to(std::span<std::uint8_t> out) {
    auto view = bytes(out.size());
    if (!view) return std::unexpected(view.error());
    std::copy(view->begin(), view->end(), out.begin());
    return {};
  }

  // Everything left; the reader is then at the end.
  ByteView rest() {
    ByteView out = data_.subspan(pos_);
    pos_ = data_.size();
    return out;
  }

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  template <class T>
  ReadResult<T> read_uint() {
    if (remaining() < sizeof(T)) return std::unexpected(ReadPastEnd{sizeof(T)});
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(T);
    return v;
  }
  template <class T>
  ReadResult<T> read_uint_le() {
    if (remaining() < sizeof(T)) return std::unexpected(ReadPastEnd{sizeof(T)});
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(T);
    return v;
  }

  ByteView data_;
  std::size_t pos_ = 0;
};

class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  ByteWriter& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  ByteWriter& u16(std::uint16_t v) { return write_uint(v); }
  ByteWriter& u32(std::uint32_t v) { return write_uint(v); }
  ByteWriter& u64(std::uint64_t v) { return write_uint(v); }
  ByteWriter& u16le(std::uint16_t v) { return write_uint_le(v); }
  ByteWriter& u32le(std::uint32_t v) { return write_uint_le(v); }
  ByteWriter& u64le(std::uint64_t v) { return write_uint_le(v); }
  ByteWriter& i16(std::int16_t v) { return write_uint(static_cast<std::uint16_t>(v)); }
  ByteWriter& i32(std::int32_t v) { return write_uint(static_cast<std::uint32_t>(v)); }
  ByteWriter& bytes(ByteView v) {
    out_.insert(out_.end(), v.begin(), v.end());
    return *this;
  }
  ByteWriter& text(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }

  std::size_t size() const { return out_.size(); }

 private:
  template <class T>
  ByteWriter& write_uint(T v) {
    for (std::size_t i = sizeof(T); i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  template <class T>
  ByteWriter& write_uint_le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }

  Bytes& out_;
};

// Writes `v` big-endian at `out[0..sizeof(T))`; for patching length prefixes.
template <class T>
void store_be(std::span<std::uint8_t, sizeof(T)> out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
T load_be(std::span<const std::uint8_t, sizeof(T)> in) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | in[i]);
  return v;
}

// Writes `v` little-endian at `out[0..sizeof(T))`; for records with fields at fixed offsets.
template <class T>
void store_le(std::span<std::uint8_t, sizeof(T)> out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class T>
T load_le(std::span<const std::uint8_t, sizeof(T)> in) {
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | in[i]);
  return v;
}

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace lumaro::base
