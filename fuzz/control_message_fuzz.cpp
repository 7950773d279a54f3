// libFuzzer target for the control-message codec: decode_message and decode_framed on arbitrary
// bytes; whatever decodes must re-encode to the same bytes (canonical form) and decode again to
// the same message.
#include <cstdint>
#include <cstdlib>

#include "lumaro/protocol/control_message.h"

namespace {

using namespace lumaro;
using namespace lumaro::protocol;

void require(bool ok) {
  if (!ok) std::abort();
}

// The reserved features bit of Accept is read but not kept: such inputs re-encode canonically.
base::Bytes canonical(base::ByteView input) {
  base::Bytes out(input.begin(), input.end());
  if (input.size() == 21 && input[0] == 2 && (input.back() & 2) != 0) {
    out.pop_back();
    if (input.back() & 1) out.push_back(1);
  }
  return out;
}

void check_message(base::ByteView input) {
  auto m = decode_message(input);
  if (!m) return;
  base::Bytes again;
  require(encode_message(*m, again).has_value());
  require(again == canonical(input));
  auto back = decode_message(again);
  require(back.has_value() && *back == *m);
}

void check_stream(base::ByteView input) {
  base::Bytes buffer(input.begin(), input.end());
  for (;;) {  // ends: every call that does not wait or refuse takes at least 5 bytes
    const std::size_t before = buffer.size();
    auto r = decode_framed(buffer);
    if (buffer.size() == before) return;  // waiting, or a bad prefix
    if (r && r->has_value()) {
      base::Bytes again;
      require(encode_message(**r, again).has_value());
      require(again.size() + 4 <= before);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  check_message(input);
  check_stream(input);
  return 0;
}
