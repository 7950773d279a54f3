// Feeds arbitrary datagrams to the test device's video path: the sealed channel's replay window
// (DatagramSealer::open) and the frame reassembly behind it (VideoReceiver). The input is a list
// of pieces; the first byte of each says what it is:
//   op % 4 == 0: a counter (u64) and a plain datagram, sealed at that counter with the host's key
//                (bit 4: delivered twice; the copy must be refused as a replay);
//   op % 4 == 1: raw bytes on the link (forgeries);
//   op % 4 == 2: the clock moves on by a u16 of milliseconds and the receiver's timers run;
//   op % 4 == 3: a plain datagram handed to the receiver directly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "fuzz_input.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/transport/datagram_sealer.h"
#include "lumaro/transport/session_keys.h"

namespace {

using namespace lumaro;
using fuzz::require;
using transport::TransportError;

// Hands out what was put in; whatever is sent goes nowhere (or to `sent`, when set).
class InboxLink final : public transport::DatagramTransport {
 public:
  explicit InboxLink(std::deque<base::Bytes>* inbox, base::Bytes* sent = nullptr) : inbox_(inbox), sent_(sent) {}
  std::expected<void, TransportError> send(base::ByteView d) override {
    if (sent_ != nullptr) sent_->assign(d.begin(), d.end());
    return {};
  }
  transport::RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds) override {
    if (inbox_ == nullptr || inbox_->empty()) return std::optional<std::size_t>{};
    const base::Bytes d = std::move(inbox_->front());
    inbox_->pop_front();
    const std::size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    return std::optional<std::size_t>{n};
  }
  void confirm_peer() override {}

 private:
  std::deque<base::Bytes>* inbox_;
  base::Bytes* sent_;
};

base::SecretBytes key(std::uint8_t fill) {
  base::SecretBytes k(32);
  for (auto& b : k.span()) b = fill;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::deque<base::Bytes> inbox;
  base::Bytes sealed;
  transport::DatagramSealer host(std::make_unique<InboxLink>(nullptr, &sealed),
                                 transport::ChannelKeys{key(0x33), key(0x44)});
  auto device = std::make_shared<transport::DatagramSealer>(std::make_unique<InboxLink>(&inbox),
                                                            transport::ChannelKeys{key(0x44), key(0x33)});

  test_device::VideoReceiverConfig config;
  config.kept_frames = 8;
  config.settled_memory = 64;
  config.probe_interval = std::chrono::milliseconds(50);
  test_device::Instant now = test_device::Instant{} + std::chrono::hours(1);
  test_device::VideoReceiver receiver(device, config, now);

  const auto opened = [&] { return device->stats()->opened.load(); };
  for (base::ByteView piece : fuzz::split_pieces(base::ByteView(data, size))) {
    if (piece.empty()) continue;
    const std::uint8_t op = piece[0];
    const base::ByteView body = piece.subspan(1);
    switch (op % 4) {
      case 0: {
        if (body.size() < 8) break;
        base::ByteReader r(body);
        host.set_send_counter_for_testing(*r.u64());
        if (!host.seal(r.rest())) break;
        inbox.push_back(sealed);
        require(receiver.poll(now).has_value());
        if ((op & 4) != 0) {
          const auto before = opened();
          inbox.push_back(sealed);
          require(receiver.poll(now).has_value());
          require(opened() == before);
        }
        break;
      }
      case 1:
        inbox.emplace_back(body.begin(), body.end());
        require(receiver.poll(now).has_value());
        break;
      case 2: {
        const unsigned ms = body.size() >= 2 ? (unsigned{body[0]} << 8 | body[1]) : 1;
        now += std::chrono::milliseconds(ms);
        require(receiver.tick(now).has_value());
        break;
      }
      case 3:
        receiver.handle(body, now);
        break;
    }
    require(receiver.frames().size() <= config.kept_frames);
    const auto& s = receiver.stats();
    require(s.duplicate_fragments <= s.fragments);
  }
  return 0;
}
