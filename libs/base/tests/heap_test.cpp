#include "lumaro/base/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lumaro::base {
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define LM_HEAP_IS_GLIBC 0  // the sanitizer's allocator stands in for glibc's
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LM_HEAP_IS_GLIBC 0
#endif
#endif
#if !defined(LM_HEAP_IS_GLIBC) && defined(__GLIBC__)
#define LM_HEAP_IS_GLIBC 1
#endif

#if LM_HEAP_IS_GLIBC
// Freeing a mapped buffer would otherwise raise glibc's threshold above its size, so the second
// buffer of the same size would come from the heap and stay there once freed.
TEST(Heap, EveryLargeBufferHasItsOwnMappingAlsoAfterOneWasFreed) {
  keep_large_buffers_mapped();
  for (std::size_t size : {LARGE_BUFFER_BYTES, std::size_t{8} << 20}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(testing::Message() << size << " bytes, round " << round);
      const std::size_t mapped = mallinfo2().hblkhd;
      auto* buffer = static_cast<volatile char*>(std::malloc(size));
      ASSERT_NE(buffer, nullptr);
      buffer[size - 1] = 1;
      EXPECT_GE(mallinfo2().hblkhd, mapped + size);
      std::free(const_cast<char*>(buffer));
      EXPECT_EQ(mallinfo2().hblkhd, mapped);
    }
  }
  release_free_heap();
}
#endif

}  // namespace
}  // namespace lumaro::base
