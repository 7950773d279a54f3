#include "lumaro/base/secret_bytes.h"

#include <sodium.h>

namespace lumaro::base {

void secure_wipe(void* p, std::size_t size) noexcept {
  if (p != nullptr && size != 0) sodium_memzero(p, size);
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumaro::base
