// Feeds arbitrary bytes to the LMUX record parser, whole and in two pieces: it must never read
// out of bounds, must not take more than it was given, and must find the same records however
// the bytes are split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lumaro/transport/mux_link.h"

namespace {

using lumaro::transport::MuxParseBuffer;
using lumaro::transport::MuxRecord;

struct Outcome {
  std::vector<MuxRecord> records;
  bool failed = false;
};

// Parses what `buffer` holds until it needs more bytes or fails.
void drain(MuxParseBuffer& buffer, Outcome& out) {
  while (!out.failed) {
    std::size_t before = buffer.position;
    auto record = lumaro::transport::parse_mux_record(buffer);
    if (buffer.position > buffer.bytes.size() || buffer.position < before) std::abort();
    if (!record) {
      out.failed = true;
      return;
    }
    if (!*record) return;
    out.records.push_back(std::move(**record));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Outcome whole;
  MuxParseBuffer all{std::vector<std::uint8_t>(data, data + size), 0, false};
  drain(all, whole);

  // The first byte picks a split point; the rest arrives in two reads.
  std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  Outcome pieces;
  MuxParseBuffer parts{std::vector<std::uint8_t>(data, data + split), 0, false};
  drain(parts, pieces);
  if (!pieces.failed) {
    parts.bytes.insert(parts.bytes.end(), data + split, data + size);
    drain(parts, pieces);
  }
  // An error seen early (an invalid prefix) is an error of the whole stream as well.
  if (whole.failed != pieces.failed) std::abort();
  if (whole.records != pieces.records) std::abort();
  return 0;
}
