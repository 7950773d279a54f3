#include "lumaro/base/secret_bytes.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace lumaro::base {
namespace {

// Records every block as it is handed back to the heap, after the wipe.
struct RecordingRelease {
  static inline std::vector<Bytes> released;
  static void release(void* p, std::size_t bytes) noexcept {
    const auto* b = static_cast<const std::uint8_t*>(p);
    released.emplace_back(b, b + bytes);
    ::operator delete(p);
  }
};
using RecordedSecret = BasicSecretBytes<RecordingRelease>;

bool all_zero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

TEST(SecretBytes, EveryFreedBlockIsWipedIncludingSpareCapacity) {
  RecordingRelease::released.clear();
  {
    RecordedSecret s;
    s.reserve(8);
    s.append(as_bytes("secret!!"));
    s.append(as_bytes("grows past the first block"));  // reallocates
    s.resize(3);                                                // spare capacity holds old bytes
    EXPECT_GT(s.capacity(), s.size());
  }
  ASSERT_EQ(RecordingRelease::released.size(), 2u);
  EXPECT_EQ(RecordingRelease::released[0].size(), 8u);
  for (const auto& block : RecordingRelease::released) EXPECT_TRUE(all_zero(block));
}

TEST(SecretBytes, MoveLeavesSourceEmptyAndAssignmentWipesTarget) {
  RecordingRelease::released.clear();
  {
    RecordedSecret a = RecordedSecret::from(as_bytes("key material"));
    RecordedSecret b = RecordedSecret::from(as_bytes("older key"));
    b = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT: moved-from state is part of the contract
    EXPECT_TRUE(b.equals(as_bytes("key material")));
    EXPECT_EQ(RecordingRelease::released.size(), 1u);  // b's old block, freed at the assignment
  }
  ASSERT_EQ(RecordingRelease::released.size(), 2u);
  for (const auto& block : RecordingRelease::released) EXPECT_TRUE(all_zero(block));
}

TEST(SecretBytes, WipeZeroesAndEmpties) {
  SecretBytes s = SecretBytes::from(as_bytes("abc"));
  const std::uint8_t* p = s.data();
  s.wipe();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(p[0] | p[1] | p[2], 0);  // block kept, contents gone
}

}  // namespace
}  // namespace lumaro::base
