// The process heap between sessions. glibc raises its mapping threshold to the size of each
// mapped buffer that is freed, so once a session has ended, the next session's pictures and
// encoder buffers come from the heap arenas and stay resident after that session ends too.
//
// keep_large_buffers_mapped fixes the threshold at LARGE_BUFFER_BYTES for the whole process: a
// buffer at least that large has a mapping of its own, which free gives back to the system.
// release_free_heap gives the free pages of every arena back (after a session has ended).
// Both may be called from any thread at any time; elsewhere than glibc they do nothing.
#pragma once

#include <cstddef>

namespace lumaro::base {

// Above an encoded frame (which comes and goes with every frame), below a picture: the buffers
// that pay for a mapping of their own are those a session makes once.
inline constexpr std::size_t LARGE_BUFFER_BYTES = 1024 * 1024;

void keep_large_buffers_mapped();
void release_free_heap();

}  // namespace lumaro::base
