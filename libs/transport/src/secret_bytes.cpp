/*
 * Wraps libsodium to wipe memory and to compare equally long byte strings in time that does not
 * depend on their contents.
 */
#include "lumaro/transport/secret_bytes.h"

#include <sodium.h>

namespace lumaro::transport {

void secure_wipe(void* p, std::size_t size) noexcept {
  if (p != nullptr && size != 0) sodium_memzero(p, size);
}

bool constant_time_equal(base::ByteView a, base::ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumaro::transport
