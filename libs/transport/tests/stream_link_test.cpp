#include "lumaro/transport/stream_link.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "lumaro/test_support/bytes.h"
#include "lumaro/transport/mux_link.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;

using test_support::bytes_of;
std::string text_of(base::ByteView b) { return std::string(b.begin(), b.end()); }

// The accessory's pipes, scripted: the test feeds what reads return; writes are recorded or
// fail. A read waits up to 10 ms for input, then reports a time-out. `endless` makes every read
// return a full chunk (to fill a session's buffer).
class FakeDevice final : public DeviceStream {
 public:
  struct End {};
  struct Error {
    int code;
  };

  void feed(std::string_view s) { push(bytes_of(s)); }
  void feed_end() { push(End{}); }
  void feed_error(int code) { push(Error{code}); }
  void set_endless(bool on) {
    std::lock_guard lock(mutex_);
    endless_ = on;
  }
  void fail_writes(int code) {
    std::lock_guard lock(mutex_);
    write_error_ = code;
  }
  std::string written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::size_t bytes_given() {
    std::lock_guard lock(mutex_);
    return given_;
  }
  bool drained() {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

  StreamReadResult read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mutex_);
    if (endless_) {
      std::memset(buffer.data(), 'e', buffer.size());
      given_ += buffer.size();
      return buffer.size();
    }
    if (!changed_.wait_for(lock, 10ms, [&] { return !items_.empty(); }))
      return std::unexpected(StreamError::from_errno(ETIMEDOUT));
    Item item = std::move(items_.front());
    items_.pop_front();
    if (std::holds_alternative<End>(item)) return 0;
    if (auto* e = std::get_if<Error>(&item)) return std::unexpected(StreamError::from_errno(e->code));
    auto& bytes = std::get<base::Bytes>(item);
    EXPECT_LE(bytes.size(), buffer.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    given_ += bytes.size();
    return bytes.size();
  }

  std::expected<void, StreamError> write(base::ByteView bytes) override {
    std::lock_guard lock(mutex_);
    if (write_error_ != 0) return std::unexpected(StreamError::from_errno(write_error_));
    written_.append(bytes.begin(), bytes.end());
    return {};
  }

 private:
  using Item = std::variant<base::Bytes, End, Error>;
  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool endless_ = false;
  int write_error_ = 0;
  std::string written_;
  std::size_t given_ = 0;
};

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class StreamLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_shared<FakeDevice>();
    auto link = Link::spawn_reader(device_);
    ASSERT_TRUE(link.has_value());
    link_.emplace(std::move(*link));
  }

  LinkStream next() {
    auto s = link_->next_session(5s);
    if (!s || !*s) throw std::runtime_error(s ? "no session" : s.error().text());
    return std::move(**s);
  }

  // Reads until `n` bytes came, the stream ended, or 5 s passed.
  std::string read_n(LinkStream& s, std::size_t n) {
    std::string out;
    std::array<std::uint8_t, 4096> buffer{};
    auto until = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      auto r = s.read(std::span(buffer.data(), std::min(buffer.size(), n - out.size())));
      if (!r) {
        EXPECT_EQ(r.error().code, ETIMEDOUT);
        continue;
      }
      if (*r == 0) break;
      out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    return out;
  }

  std::shared_ptr<FakeDevice> device_;
  std::optional<Link> link_;
};

TEST_F(StreamLinkTest, BytesBeforeTheMagicAreDropped) {
  device_->feed("junk LMU LMUXhello");
  LinkStream s = next();
  EXPECT_EQ(read_n(s, 9), "LMUXhello");
}

TEST_F(StreamLinkTest, MagicSplitAcrossReadsIsFound) {
  device_->feed("xxLM");
  device_->feed("UXab");
  LinkStream s = next();
  EXPECT_EQ(read_n(s, 6), "LMUXab");
}

TEST_F(StreamLinkTest, NoSessionWithinTheTimeOutGivesNothing) {
  device_->feed("no magic here");
  auto s = link_->next_session(20ms);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->has_value());
}

TEST_F(StreamLinkTest, AfterASessionEndsOldBytesAreDroppedUntilTheNextMagic) {
  device_->feed("LMUXone");
  {
    LinkStream first = next();
    EXPECT_EQ(read_n(first, 7), "LMUXone");
    EXPECT_EQ(first.generation(), 0u);
  }
  device_->feed("late bytes of one");
  device_->feed("LMUXtwo");
  LinkStream second = next();
  EXPECT_EQ(second.generation(), 1u);
  EXPECT_EQ(read_n(second, 7), "LMUXtwo");
}

TEST_F(StreamLinkTest, EndedStreamReadsTheEndAndRefusesWrites) {
  device_->feed("LMUXabc");
  LinkStream s = next();
  ASSERT_TRUE(s.write(bytes_of("out")).has_value());
  EXPECT_EQ(device_->written(), "out");
  s.end_session();
  std::array<std::uint8_t, 8> buffer{};
  auto r = s.read(buffer);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  auto w = s.write(bytes_of("more"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), (StreamError{EPIPE, "this stream was closed"}));
  EXPECT_EQ(device_->written(), "out");
}

TEST_F(StreamLinkTest, ReadWithoutBytesTimesOutWhileOpen) {
  device_->feed("LMUX");
  LinkStream s = next();
  EXPECT_EQ(read_n(s, 4), "LMUX");
  std::array<std::uint8_t, 8> buffer{};
  auto r = s.read(buffer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ETIMEDOUT);
  auto empty = s.read(std::span<std::uint8_t>());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
}

TEST_F(StreamLinkTest, ProducerWaitsWhileTheSessionHoldsOneMebibyte) {
  device_->feed("LMUX");
  LinkStream s = next();
  device_->set_endless(true);
  // The producer stops once the buffer reaches the limit: it then holds at most one chunk
  // beyond it, plus the chunk it waits to append.
  std::size_t settled = 0;
  ASSERT_TRUE(eventually([&] {
    std::size_t before = device_->bytes_given();
    std::this_thread::sleep_for(100ms);
    settled = device_->bytes_given();
    return settled >= LINK_SESSION_BUFFER_LIMIT && settled == before;
  }));
  EXPECT_LE(settled, 4 + LINK_SESSION_BUFFER_LIMIT + 2 * LINK_DEVICE_READ_SIZE);
  // Taking bytes lets it go on.
  EXPECT_EQ(read_n(s, 4 + 65536).size(), 4u + 65536u);
  EXPECT_TRUE(eventually([&] { return device_->bytes_given() > settled; }));
  device_->set_endless(false);
}

TEST_F(StreamLinkTest, EndOfTheDeviceStreamClosesTheLink) {
  device_->feed("LMUXtail");
  LinkStream s = next();
  device_->feed_end();
  ASSERT_TRUE(eventually([&] { return link_->close_reason().has_value(); }));
  EXPECT_EQ(link_->close_reason(), "the peer closed the link");
  auto n = link_->next_session(1s);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), (StreamError{EPIPE, "the link ended: the peer closed the link"}));
  // The session drains what it holds, then sees the end.
  EXPECT_EQ(read_n(s, 100), "LMUXtail");
  auto w = s.write(bytes_of("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "the link ended: the peer closed the link");
}

TEST_F(StreamLinkTest, DeviceReadErrorClosesTheLinkWithItsText) {
  device_->feed_error(EIO);
  ASSERT_TRUE(eventually([&] { return link_->close_reason().has_value(); }));
  EXPECT_EQ(link_->close_reason(), StreamError::from_errno(EIO).text());
}

TEST_F(StreamLinkTest, CloseBySideEndsWaitsAndWrites) {
  device_->feed("LMUX");
  LinkStream s = next();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    link_->close();
  });
  auto n = link_->next_session(30s);
  closer.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), (StreamError{EPIPE, "the link ended: closed by this side"}));
  EXPECT_EQ(s.write(bytes_of("x")).error().message, "the link ended: closed by this side");
}

TEST_F(StreamLinkTest, WriteFailures) {
  struct Case {
    int code;
    bool closes_link;
  } cases[] = {{ETIMEDOUT, false}, {EIO, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SetUp();
    device_->feed("LMUX");
    LinkStream s = next();
    device_->fail_writes(c.code);
    auto w = s.write(bytes_of("x"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().code, c.code);
    if (c.closes_link) {
      EXPECT_EQ(link_->close_reason(), "writing failed: " + StreamError::from_errno(EIO).text());
    } else {
      // Only the session ended; the link looks for the next one.
      EXPECT_FALSE(link_->close_reason().has_value());
      EXPECT_EQ(s.write(bytes_of("x")).error().message, "this stream was closed");
      device_->feed("LMUXnext");
      LinkStream again = next();
      EXPECT_EQ(read_n(again, 8), "LMUXnext");
    }
  }
}

TEST_F(StreamLinkTest, CarriesAMuxLinkSession) {
  // Noise, the preamble, then one datagram record "abc".
  device_->feed("noise" + text_of(MUX_PREAMBLE) + std::string("\x01\0\0\0\x03" "abc", 8));

  {
    auto mux = MuxLink::start(LinkStream::into_mux_stream(next()));
    ASSERT_TRUE(mux.has_value());
    std::array<std::uint8_t, 16> buffer{};
    auto got = mux->recv_datagram(buffer, 5s);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(text_of(std::span(buffer.data(), **got)), "abc");
    ASSERT_TRUE(mux->send_control(protocol::Goodbye{}).has_value());
    EXPECT_EQ(device_->written(), text_of(MUX_PREAMBLE) + std::string("\0\0\0\0\x02\x04\x01", 7));
  }
  // Dropping the multiplexer ended the session; a new one can start on the same link.
  device_->feed("LMUX");
  LinkStream again = next();
  EXPECT_EQ(again.generation(), 1u);
}

}  // namespace
}  // namespace lumaro::transport
