/*
 * XOR forward error correction: a group of consecutive fragments shares one parity payload, from
 * which one lost fragment can be rebuilt. LossHistory turns loss reports, or the mode parsed from
 * text, into a group size. parity_groups cuts a frame's fragments into groups of about that size,
 * and fec_parity folds one group into a payload plus the XOR of its fragment lengths.
 * recover_fragment goes the other way: it XORs the surviving fragments out again, and what remains
 * is the missing one.
 */
#include "lumaro/transport/parity.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace lumaro::transport {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLossFragments = 20;
constexpr double kSmallestLoss = 0.005;
constexpr auto kEntryLifetime = 5s;
constexpr std::uint16_t kSmallestGroup = 2;
constexpr std::uint16_t kLargestGroup = 63;

// dst[0..src.size()) ^= src, a word at a time.
void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= n; i += sizeof(std::uint64_t)) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, dst + i, sizeof a);
    std::memcpy(&b, src + i, sizeof b);
    a ^= b;
    std::memcpy(dst + i, &a, sizeof a);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

// One leading '+' is accepted, so "+8" and "8" both give groups of 8, while "+", "1" and "64" are
// errors.
std::expected<ParityMode, base::TextError> ParityMode::parse(std::string_view text) {
  if (text == "off") return off();
  if (text == "auto") return adaptive();
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool valid = !digits.empty();
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Stopping as soon as the value passes 65535 keeps the next multiplication by ten far inside
    // 32 bits, however long the text is.
    if (value > 0xFFFF) {
      valid = false;
      break;
    }
  }
  if (!valid || value < kSmallestGroup || value > kLargestGroup) {
    return std::unexpected(base::TextError{fmt::format("`{}` is not auto, off or a group size from 2 to 63", text)});
  }
  return fixed(static_cast<std::uint16_t>(value));
}

void LossHistory::on_report(std::uint32_t expected, std::uint32_t lost, bool suppress, Instant now) {
  // Small reports are ignored because a single loss among fewer than 20 fragments already reads as
  // more than 5%. The same test keeps the division below away from zero.
  if (mode_.kind != ParityMode::Kind::Adaptive || expected < kLossFragments || suppress) return;
  const double loss = static_cast<double>(lost) / static_cast<double>(expected);
  if (loss < kSmallestLoss) return;
  std::erase_if(entries_, [now](const Entry& e) { return e.expires <= now; });
  // Heavier loss gives smaller groups and so more parity: 1% gives 16, 3% gives 8 and 5% gives 4.
  const std::uint16_t size = loss < 0.02 ? 16 : loss < 0.05 ? 8 : 4;
  if (entries_.size() >= CAPACITY) entries_.pop_front();
  entries_.push_back({size, now + kEntryLifetime});
}

ParityDecision LossHistory::decide(Instant now) const {
  switch (mode_.kind) {
    case ParityMode::Kind::Off:
      return {};
    case ParityMode::Kind::Fixed:
      return {true, mode_.group_size};
    case ParityMode::Kind::Adaptive:
      break;
  }
  ParityDecision d;
  // The smallest live group size wins, so the worst recent report decides. This method is const
  // and can only skip expired entries; on_report erases them. `on` doubles as the mark that a
  // first live entry has been seen.
  for (const Entry& e : entries_) {
    if (e.expires <= now) continue;
    d.group_size = d.on ? std::min(d.group_size, e.group_size) : e.group_size;
    d.on = true;
  }
  return d;
}

std::vector<ParityGroup> parity_groups(std::uint16_t count, std::uint16_t size) {
  std::vector<ParityGroup> groups;
  if (count < 2) return groups;
  size = std::clamp(size, kSmallestGroup, kLargestGroup);
  // The counter is 32 bits wide because a 16-bit one could wrap near 65535 and never reach count.
  for (std::uint32_t first = 0; first < count; first += size) {
    const auto length = static_cast<std::uint16_t>(std::min<std::uint32_t>(size, count - first));
    groups.push_back({static_cast<std::uint16_t>(first), length});
  }
  // A lone last fragment joins the group before it: 17 fragments in groups of 8 become 8 and 9,
  // not 8, 8 and 1. A group can therefore be one longer than the size asked for.
  if (groups.size() >= 2 && groups.back().length == 1) {
    groups.pop_back();
    ++groups.back().length;
  }
  return groups;
}

ParityPayload fec_parity(base::ByteView frame, ParityGroup group) {
  ParityPayload out;
  for (std::size_t i = group.first; i < std::size_t{group.first} + group.length; ++i) {
    const std::size_t begin = i * MAX_FRAGMENT_PAYLOAD;
    if (begin >= frame.size()) break;
    const std::size_t length = std::min(MAX_FRAGMENT_PAYLOAD, frame.size() - begin);
    // A short fragment touches only its own bytes, which equals padding it with zeros.
    // recover_fragment relies on this when it checks the tail.
    xor_into(out.bytes.data(), frame.data() + begin, length);
    out.length_parity ^= static_cast<std::uint16_t>(length);
  }
  return out;
}

std::string RecoveryError::text() const {
  switch (kind) {
    case Kind::ParitySize:
      return fmt::format("parity payload of {} bytes is not {} bytes", size, MAX_FRAGMENT_PAYLOAD);
    case Kind::FragmentSize:
      return fmt::format("fragment of {} bytes cannot be in a parity group", size);
    case Kind::RecoveredLength:
      return fmt::format("rebuilt fragment length {} is outside 1..{}", size, MAX_FRAGMENT_PAYLOAD);
    case Kind::Mismatch:
      break;
  }
  return "parity does not match the group's fragments";
}

// `others` must hold the group's fragments except the missing one; their order does not matter.
// With lengths 100, 100 and 30 and the last one lost, the length is 30 ^ 100 ^ 100 = 30. `out` may
// already be partly written when an error is returned.
std::expected<std::size_t, RecoveryError> recover_fragment(base::ByteView parity_payload, std::uint16_t length_parity,
                                                           std::span<const base::ByteView> others,
                                                           std::span<std::uint8_t, MAX_FRAGMENT_PAYLOAD> out) {
  if (parity_payload.size() != MAX_FRAGMENT_PAYLOAD) {
    return std::unexpected(RecoveryError{RecoveryError::Kind::ParitySize, parity_payload.size()});
  }
  std::copy(parity_payload.begin(), parity_payload.end(), out.begin());
  std::uint16_t length = length_parity;
  for (const base::ByteView& fragment : others) {
    if (fragment.empty() || fragment.size() > MAX_FRAGMENT_PAYLOAD) {
      return std::unexpected(RecoveryError{RecoveryError::Kind::FragmentSize, fragment.size()});
    }
    xor_into(out.data(), fragment.data(), fragment.size());
    length ^= static_cast<std::uint16_t>(fragment.size());
  }
  // Two missing fragments of equal size cancel to length 0 and end here. The upper bound must hold
  // before `length` is used as an offset into `out`.
  if (length == 0 || length > MAX_FRAGMENT_PAYLOAD) {
    return std::unexpected(RecoveryError{RecoveryError::Kind::RecoveredLength, length});
  }
  // The missing fragment was zero-padded into the parity: anything else past it is corruption.
  if (std::any_of(out.begin() + length, out.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(RecoveryError{RecoveryError::Kind::Mismatch, 0});
  }
  return std::size_t{length};
}

std::expected<base::Bytes, RecoveryError> recover_fragment(base::ByteView parity_payload, std::uint16_t length_parity,
                                                           std::span<const base::ByteView> others) {
  std::array<std::uint8_t, MAX_FRAGMENT_PAYLOAD> buffer{};
  auto length = recover_fragment(parity_payload, length_parity, others, buffer);
  if (!length) return std::unexpected(length.error());
  return base::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

}  // namespace lumaro::transport
