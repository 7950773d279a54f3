// Feeds arbitrary bytes to the datagram decoder; whatever decodes must encode back to the same
// bytes and decode again to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lumaro/protocol/media_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumaro;
  const base::ByteView input(data, size);
  auto decoded = protocol::decode_datagram(input);
  if (!decoded) return 0;

  static base::Bytes out;
  if (!protocol::encode_datagram(*decoded, out)) std::abort();
  if (out.size() != size || std::memcmp(out.data(), data, size) != 0) std::abort();
  auto again = protocol::decode_datagram(out);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
