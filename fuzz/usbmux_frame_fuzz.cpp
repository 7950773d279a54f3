// Feeds arbitrary bytes to the usbmux client's frame decoder, as one buffer and as a connection
// that hands them out in small reads: the decoder must never take more than it holds, must
// take at least a header per message, and both ways must agree on the first message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_input.h"
#include "lumaro/transport/mux_stream.h"
#include "lumaro/usbmux/usbmux_codec.h"

namespace {

using namespace lumaro;
using fuzz::require;
using usbmux::DecodeOutcome;
using usbmux::UsbmuxMessage;

// Hands the bytes out in reads of at most `step` bytes, then reports the end (0).
class PieceReader final : public transport::StreamReader {
 public:
  PieceReader(base::ByteView bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  transport::StreamReadResult read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), step_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }

 private:
  base::ByteView bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);

  std::size_t at = 0;
  std::variant<std::monostate, UsbmuxMessage, std::string> first;
  while (at < input.size()) {
    DecodeOutcome outcome = usbmux::decode_usbmux_message(input.subspan(at));
    if (const auto* m = std::get_if<UsbmuxMessage>(&outcome)) {
      require(m->used >= usbmux::USBMUX_HEADER_LEN && m->used <= input.size() - at);
      require(!m->event.text().empty());
      if (at == 0) first = *m;
      at += m->used;
      continue;
    }
    if (at == 0) {
      if (const auto* e = std::get_if<std::string>(&outcome)) first = *e;
    }
    break;
  }

  PieceReader reader(input, size == 0 ? 1 : 1 + data[0] % 17);
  auto read = usbmux::read_message(reader);
  if (const auto* m = std::get_if<UsbmuxMessage>(&first)) {
    require(read.has_value() && read->tag == m->tag && read->used == m->used && read->event == m->event);
  } else if (const auto* e = std::get_if<std::string>(&first)) {
    require(!read.has_value() && read.error() == usbmux::UsbmuxError::malformed(*e));
  } else {
    require(!read.has_value());
  }
  return 0;
}
