// Runs the LMUX link's reader (the "mux-read" thread's loop) over a stream that hands out the
// input's pieces one read at a time, so records arrive split at every place the fuzzer picks.
//   piece 0: flags: bit 0 the stream ends with a failure (EIO) instead of its end, bits 1-2 small
//   queue limits; a piece that is empty is a read that times out (a retry).
// What the link delivers must be what parse_mux_record finds in the same bytes: the control
// messages in order (all of them, unless the control queue overflowed), the datagrams in order
// with the dropped ones counted, and then the link closes.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "fuzz_input.h"
#include "lumaro/transport/mux_link.h"

namespace {

using namespace lumaro;
using fuzz::require;
using transport::StreamError;

struct Script {
  std::mutex mutex;
  std::deque<base::ByteView> reads;
  bool fail_at_end = false;
};

class ScriptedStream final : public transport::StreamReader, public transport::StreamWriter,
                             public transport::StreamCloser {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  transport::StreamReadResult read(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(script_->mutex);
    if (script_->reads.empty()) {
      if (script_->fail_at_end) return std::unexpected(StreamError{EIO, "read: I/O error"});
      return std::size_t{0};
    }
    base::ByteView& next = script_->reads.front();
    if (next.empty()) {
      script_->reads.pop_front();
      return std::unexpected(StreamError{EAGAIN, "read: timed out"});
    }
    const std::size_t n = std::min(next.size(), buffer.size());
    std::copy_n(next.begin(), n, buffer.begin());
    next = next.subspan(n);
    if (next.empty()) script_->reads.pop_front();
    return n;
  }
  std::expected<void, StreamError> write_all(base::ByteView) override { return {}; }
  void shutdown() override {}

 private:
  std::shared_ptr<Script> script_;
};

struct Expected {
  std::vector<protocol::ControlMessage> controls;
  std::vector<base::Bytes> datagrams;
};

Expected parse_all(const std::vector<base::ByteView>& reads) {
  transport::MuxParseBuffer buffer;
  for (const base::ByteView r : reads) buffer.bytes.insert(buffer.bytes.end(), r.begin(), r.end());
  Expected out;
  for (;;) {
    auto record = transport::parse_mux_record(buffer);
    if (!record || !*record) return out;
    if (auto* m = std::get_if<protocol::ControlMessage>(&**record)) {
      out.controls.push_back(std::move(*m));
    } else {
      out.datagrams.push_back(std::move(std::get<base::Bytes>(**record)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split_pieces(base::ByteView(data, size));
  if (pieces.empty()) return 0;
  const std::uint8_t flags = pieces[0].empty() ? 0 : pieces[0][0];
  auto script = std::make_shared<Script>();
  script->fail_at_end = (flags & 1) != 0;
  const std::vector<base::ByteView> reads(pieces.begin() + 1, pieces.end());
  script->reads.assign(reads.begin(), reads.end());
  const std::size_t datagram_limit = flags & 2 ? 2 : transport::MUX_DATAGRAM_QUEUE_LIMIT;
  const std::size_t control_limit = flags & 4 ? 2 : transport::MUX_CONTROL_QUEUE_LIMIT;
  const Expected expected = parse_all(reads);

  auto stream = std::make_shared<ScriptedStream>(script);
  auto link = transport::MuxLink::start(transport::MuxStream{stream, stream, stream}, datagram_limit, control_limit);
  require(link.has_value());

  // The reader queues everything and closes; only then is the link drained, so the limits bite.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!link->is_closed() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  require(link->is_closed());

  std::vector<protocol::ControlMessage> controls;
  for (;;) {
    auto got = link->recv_control(std::chrono::milliseconds(0));
    if (!got || !got->has_value()) {
      require(!got.has_value());  // closed, never a time-out
      break;
    }
    controls.push_back(std::move(**got));
  }
  std::vector<base::Bytes> datagrams;
  std::vector<std::uint8_t> buffer(transport::MUX_MAX_DATAGRAM_RECORD);
  for (;;) {
    auto got = link->recv_datagram(buffer, std::chrono::milliseconds(0));
    if (!got || !got->has_value()) {
      require(!got.has_value());
      break;
    }
    datagrams.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**got));
  }

  require(controls.size() <= expected.controls.size());
  for (std::size_t i = 0; i < controls.size(); ++i) require(controls[i] == expected.controls[i]);
  const bool control_overflow = controls.size() < expected.controls.size();
  if (!control_overflow) require(controls.size() == expected.controls.size());
  // Datagrams: a subsequence of what was sent, the missing ones counted as dropped.
  std::size_t j = 0;
  for (const base::Bytes& d : datagrams) {
    while (j < expected.datagrams.size() && expected.datagrams[j] != d) ++j;
    require(j < expected.datagrams.size());
    ++j;
  }
  require(link->datagrams_received() + link->datagrams_dropped() >= datagrams.size());
  if (!control_overflow) {
    require(datagrams.size() + link->datagrams_dropped() == expected.datagrams.size());
  }
  return 0;
}
