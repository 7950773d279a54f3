#include "lumaro/base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lumaro::base {

void keep_large_buffers_mapped() {
#if defined(__GLIBC__)
  // Setting the threshold also stops glibc from moving it (and the trim threshold) on its own.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BUFFER_BYTES));
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace lumaro::base
