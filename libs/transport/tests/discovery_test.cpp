/*
 * Checks discovery from the pure helpers up to the live responder: names and language tags are
 * cleaned, records are encoded to exact bytes, broadcast targets are derived, and loopback UDP
 * sockets then query a running responder. The malformed-query and rate-limit tests run it on a
 * harness thread with a hand-driven clock, so the number of answers is exact and does not depend
 * on machine speed. They follow a fixed order: send queries, settle until the responder has
 * handled them, then drain the answers without waiting. The remaining tests call the responder or
 * its thread starter directly to check stopping, early failure and logging.
 */
#include "lumaro/transport/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery_test_socket.h"
#include "lumaro/test_support/bytes.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using protocol::ProtocolError;
using test::TestSocket;
using test_support::unhex;

using test_support::bytes_of;
using test_support::concat;

// --- Text rules ---------------------------------------------------------------------------------

TEST(HostDisplayName, CleansCutsAndFallsBack) {
  // Both sides of the 64-byte limit are needed: 70 letters force a plain cut, while 63 letters put
  // the next character exactly on the boundary, where a cut can split it or expose a space.
  const std::string a70(70, 'a');
  const std::string a63(63, 'a');
  struct Case {
    std::string raw;
    std::string expected;
  } cases[] = {
      {"Office PC", "Office PC"},
      {a70, std::string(64, 'a')},
      {" \t\x01\x1f\x7f \n", "Lumaro host"},
      {"", "Lumaro host"},
      {"  Office\tPC \r\n", "Office PC"},             // tab inside becomes a space
      {"a\x01" "b", "a b"},
      {"\xc2\x85" "C1\xc2\x9f" "x", "C1 x"},           // U+0085 and U+009F are controls
      {"\xe3\x80\x80" "Wide\xe2\x80\xaf", "Wide"},   // U+3000 and U+202F are white space
      {a63 + "\xc3\xa9", a63},                        // a 2-byte character straddling byte 64 goes whole
      {a63 + " b", a63},                              // cut at 64 leaves a trailing space: trimmed again
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},   // invalid UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) {
    const std::string name = host_display_name(c.raw);
    EXPECT_EQ(name, c.expected) << c.raw;
    EXPECT_LE(name.size(), MAX_HOST_NAME_BYTES);
    // The output must pass the same text check that the record encoder applies, otherwise a host
    // could pick a name for itself that it cannot announce.
    EXPECT_TRUE(is_clean_text(name)) << c.raw;
  }
}

TEST(HostDisplayName, MultiByteCharactersNeverSplit) {
  // 21 three-byte characters are 63 bytes; one more would reach 66.
  std::string raw;
  // 30 characters make 90 bytes, well over the limit, so the cut has to fall back from byte 64 to
  // the character boundary at 63.
  for (int i = 0; i < 30; ++i) raw += "\xe2\x82\xac";  // U+20AC
  const std::string name = host_display_name(raw);
  EXPECT_EQ(name.size(), 63u);
  EXPECT_TRUE(is_clean_text(name));
}

TEST(HostId, IsFnv1a64OfTheNameBytes) {
  // With no bytes to mix in, FNV-1a returns its 64-bit offset basis unchanged.
  EXPECT_EQ(host_id_for_name(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(host_id_for_name("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(host_id_for_name("foobar"), 0x85944171f73967e8ULL);

  // The id is hashed from the cleaned name, not from the raw argument, so spaces or control
  // characters around the same name do not change the host's identity.
  const DiscoveryConfig config = DiscoveryConfig::for_name("  Office PC\x01");
  EXPECT_EQ(config.name, "Office PC");
  EXPECT_EQ(config.host_id, host_id_for_name("Office PC"));
  EXPECT_EQ(config.host_id, 0xe24e3c6aadabd6deULL);
  EXPECT_FALSE(config.language);
  EXPECT_EQ(config.platform, PLATFORM_WINDOWS);
  EXPECT_EQ(test::port_of(config.bind), DISCOVERY_PORT);
  EXPECT_EQ(test::ip_of(config.bind), "0.0.0.0");
}

// Tags are trimmed and underscores become hyphens, but letter case is kept. A tag that breaks a
// rule gives nullopt and is not shortened: 35 bytes pass whole, 36 are refused.
TEST(LanguageTag, Rule) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> expected;
  } cases[] = {
      {"pt_BR", "pt-BR"},
      {"  de \t", "de"},
      {"EN-us", "EN-us"},
      {"zh-Hant-TW", "zh-Hant-TW"},
      {"sr_Latn_RS", "sr-Latn-RS"},
      {"en-x1", "en-x1"},
      {"fil", "fil"},
      {"english", std::nullopt},  // first part of seven letters
      {"en--US", std::nullopt},   // empty part
      {"en-", std::nullopt},
      {"-en", std::nullopt},
      {"e", std::nullopt},
      {"", std::nullopt},
      {"12", std::nullopt},
      {"en-123456789", std::nullopt},  // nine characters in a part
      {"en-US!", std::nullopt},
      {"en-abcdefgh-abcdefgh-abcdefgh-abcde", "en-abcdefgh-abcdefgh-abcdefgh-abcde"},  // 35 bytes
      {"en-abcdefgh-abcdefgh-abcdefgh-abcdef", std::nullopt},                          // 36 bytes
      {"d\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_language_tag(c.raw), c.expected) << c.raw;
}

// --- Records ------------------------------------------------------------------------------------

TEST(HostRecordEncoding, ExactBytes) {
  // The fixed part is 19 bytes: 4 of magic, 2 holding 0006, 8 of id, 2 for each port and 1 for the
  // name length. Numbers are big-endian, so port 47800 appears as bab8 and the absent stream port
  // as 0000.
  const HostRecord record{"Office PC", 0x0102030405060708ULL, 47800, 0};
  auto bytes = encode_host_record(record);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, concat({bytes_of("LMDR"), unhex("0006" "0102030405060708" "bab8" "0000" "09"), bytes_of("Office PC")}));
  EXPECT_EQ(bytes->size(), 19u + 9u);

  const HostRecord both{std::string(64, 'x'), 1, 47800, 47801};
  auto full = encode_host_record(both);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 19u + 64u);
  // Bytes 16 and 17 hold the stream port, 47801 = 0xbab9, and byte 18 holds the name length. The
  // 64-byte name is the longest one accepted.
  EXPECT_EQ((*full)[16], 0xba);
  EXPECT_EQ((*full)[17], 0xb9);
  EXPECT_EQ((*full)[18], 64);
}

// Several records break more than one rule, which pins the order of the checks: text first, then
// length, then ports. The 65-byte name with a control character reports the text, and the clean
// 65-byte name reports its length even though both ports are zero.
TEST(HostRecordEncoding, ChecksInOrder) {
  struct Case {
    HostRecord record;
    ProtocolError expected;
  } cases[] = {
      {{"", 1, 47800, 0}, ProtocolError::invalid_field("host name")},
      {{"a\nb", 1, 47800, 0}, ProtocolError::invalid_field("host name")},
      {{"bad\xff", 1, 47800, 0}, ProtocolError::invalid_field("host name")},
      {{std::string(64, 'a') + "\x01", 1, 0, 0}, ProtocolError::invalid_field("host name")},  // before the length
      {{std::string(65, 'a'), 1, 0, 0}, ProtocolError::too_long(65, 64)},                      // before the ports
      {{"Office", 1, 0, 0}, ProtocolError::invalid_field("host ports")},
  };
  for (const Case& c : cases) {
    auto bytes = encode_host_record(c.record);
    ASSERT_FALSE(bytes) << c.record.name;
    EXPECT_EQ(bytes.error(), c.expected) << c.record.name;
  }
}

TEST(HostInfoEncoding, ExactBytesAndLimits) {
  auto with_tag = encode_host_info(0x1122334455667788ULL, "pt-BR", PLATFORM_WINDOWS);
  ASSERT_TRUE(with_tag);
  EXPECT_EQ(*with_tag, concat({bytes_of("LMDI"), unhex("0006" "1122334455667788" "01" "05"), bytes_of("pt-BR")}));

  // A missing language is written as length 0 with nothing after it, so the message ends at 16
  // bytes: 4 + 2 + 8 + 1 + 1.
  auto without = encode_host_info(7, std::nullopt, PLATFORM_LINUX);
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, concat({bytes_of("LMDI"), unhex("0006" "0000000000000007" "03" "00")}));

  // The tag length travels in a single byte, so 255 is the most it can express and 256 must be
  // refused instead of wrapping to 0.
  const std::string long_tag(256, 'a');
  EXPECT_EQ(encode_host_info(7, long_tag, 0).error(), ProtocolError::too_long(256, 255));
  EXPECT_EQ(encode_host_info(7, std::nullopt, 255).error(), ProtocolError::invalid_field("platform"));
}

TEST(HostRecordForListeners, AnnouncesOnlyListenersOnIpv4Any) {
  const DiscoveryConfig config = DiscoveryConfig::for_name("Office");
  const auto any = [](std::uint16_t port) { return ipv4_socket_address(INADDR_ANY, port); };
  const auto loopback = [](std::uint16_t port) { return ipv4_socket_address(INADDR_LOOPBACK, port); };

  // The control listener is reachable from the network but the stream listener is bound to
  // loopback, so its port is announced as 0 rather than 47801.
  auto usual = host_record_for_listeners(config, any(47800), loopback(47801));
  ASSERT_TRUE(usual);
  EXPECT_EQ(*usual, (HostRecord{"Office", config.host_id, 47800, 0}));

  auto stream_only = host_record_for_listeners(config, any(0), any(47801));
  ASSERT_TRUE(stream_only);
  EXPECT_EQ(stream_only->control_port, 0);
  EXPECT_EQ(stream_only->stream_port, 47801);

  // With no port left to announce there is no record at all. The IPv6 wildcard does not count as
  // an IPv4 listener, even with a usable port.
  EXPECT_FALSE(host_record_for_listeners(config, loopback(47800), loopback(47801)));
  EXPECT_FALSE(host_record_for_listeners(config, std::nullopt, std::nullopt));
  EXPECT_FALSE(host_record_for_listeners(config, test::v6_address("::", 47800), std::nullopt));
}

// --- Broadcast targets --------------------------------------------------------------------------

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Builds the address in host byte order, so ip(192, 168, 1, 20) is 0xc0a80114. Widening before
  // the shift matters: a plain uint8_t is promoted to int, and 192 << 24 does not fit in one.
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Renders targets as "address:port" in their original order, so comparing with the expected list
// also checks the ordering.
std::vector<std::string> texts(const std::vector<sockaddr_in>& targets) {
  std::vector<std::string> out;
  for (const sockaddr_in& t : targets) {
    sockaddr_storage s{};
    // ip_of() takes a sockaddr_storage, so the smaller IPv4 structure is copied into a zeroed one.
    std::memcpy(&s, &t, sizeof t);
    out.push_back(test::ip_of(s) + ":" + std::to_string(ntohs(t.sin_port)));
  }
  return out;
}

TEST(BroadcastTargets, FromInterfaceLists) {
  using S = InterfaceAddress::Status;
  const InterfaceAddress lan{S::Up, false, ip(192, 168, 1, 20), ip(255, 255, 255, 0), std::nullopt};
  const InterfaceAddress reported{S::Unknown, false, ip(10, 1, 2, 3), ip(255, 0, 0, 0), ip(10, 1, 255, 255)};
  const InterfaceAddress zero_reported{S::Up, false, ip(172, 16, 5, 1), ip(255, 255, 0, 0), 0u};
  // A /31 or /32 has no broadcast address to derive, so such an interface adds nothing unless the
  // system reports one, as in slash31_reported.
  const InterfaceAddress slash31{S::Up, false, ip(100, 64, 0, 1), ip(255, 255, 255, 254), std::nullopt};
  const InterfaceAddress slash32{S::Up, false, ip(100, 64, 1, 1), ip(255, 255, 255, 255), std::nullopt};
  const InterfaceAddress slash31_reported{S::Up, false, ip(100, 64, 2, 1), ip(255, 255, 255, 254), ip(100, 64, 2, 9)};
  const InterfaceAddress down{S::Down, false, ip(192, 168, 9, 1), ip(255, 255, 255, 0), std::nullopt};
  const InterfaceAddress lower_down{S::LowerLayerDown, false, ip(192, 168, 8, 1), ip(255, 255, 255, 0), std::nullopt};
  // This entry is up and has an ordinary mask, so only its 127.x address can be the reason it is
  // left out.
  const InterfaceAddress loopback{S::Up, false, ip(127, 0, 0, 1), ip(255, 0, 0, 0), std::nullopt};
  const InterfaceAddress v6{S::Up, true, 0, 0, std::nullopt};
  const InterfaceAddress lan_again{S::Up, false, ip(192, 168, 1, 21), ip(255, 255, 255, 0), std::nullopt};

  struct Case {
    std::vector<InterfaceAddress> interfaces;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {"255.255.255.255:47803"}},
      {{lan}, {"255.255.255.255:47803", "192.168.1.255:47803"}},
      {{reported}, {"255.255.255.255:47803", "10.1.255.255:47803"}},
      {{zero_reported}, {"255.255.255.255:47803", "172.16.255.255:47803"}},
      {{slash31}, {"255.255.255.255:47803"}},
      {{slash32}, {"255.255.255.255:47803"}},
      {{slash31_reported}, {"255.255.255.255:47803", "100.64.2.9:47803"}},
      {{down, lower_down, loopback, v6}, {"255.255.255.255:47803"}},
      {{lan, lan_again, reported}, {"255.255.255.255:47803", "192.168.1.255:47803", "10.1.255.255:47803"}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(broadcast_targets_from(c.interfaces, 47803)), c.expected);
}

// Reads the real interfaces of the machine, so it asserts only what holds on any of them: the
// limited broadcast comes first and no target starts with 127.
TEST(BroadcastTargets, OfThisComputerStartWithTheLimitedBroadcast) {
  // Only computed: nothing is sent.
  const auto targets = texts(broadcast_targets(47803));
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front(), "255.255.255.255:47803");
  for (const std::string& t : targets) EXPECT_EQ(t.rfind("127.", 0), std::string::npos) << t;
}

// --- Socket -------------------------------------------------------------------------------------

TEST(DiscoverySocketTest, BindsWithReadTimeoutAndReportsBindFailure) {
  auto socket = bind_discovery_socket(test::v4_address("127.0.0.1", 0));
  ASSERT_TRUE(socket) << socket.error().text();
  EXPECT_NE(socket->local_port(), 0);
  // The responder asks its stop check before each receive. The 100 ms read timeout is what brings
  // it back to that check when no datagram arrives.
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 100000);

  // The first socket still holds the port, so a second bind to it has to fail and carry the
  // system's errno.
  auto second = bind_discovery_socket(test::v4_address("127.0.0.1", socket->local_port()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EADDRINUSE);
  EXPECT_EQ(second.error().text(), fmt::format("{} (os error {})", std::strerror(EADDRINUSE), EADDRINUSE));
}

// --- Responder ----------------------------------------------------------------------------------

// The responder on its own thread with a clock that moves only when the test says so. Every
// valid query reads the clock once, and the stop check (asked before each receive) records how
// many reads there were, so the test can wait until every query it sent has been handled.
class ResponderHarness {
 public:
  ResponderHarness(HostRecord record, std::optional<std::string> language, std::uint8_t platform)
      : record_(std::move(record)), language_(std::move(language)), platform_(platform) {
    // If the bind fails, the expectation is recorded and no thread is started, which is why the
    // destructor tests joinable().
    auto socket = bind_discovery_socket(test::v4_address("127.0.0.1", 0));
    EXPECT_TRUE(socket);
    if (!socket) return;
    socket_.emplace(std::move(*socket));
    thread_ = std::thread([this] {
      auto result = run_discovery_responder(
          *socket_, record_, language_, platform_,
          [this] {
            // Publishes the count here and not in the clock callback, because the clock is read
            // before the answer goes out. By the next stop check the previous query is completely
            // finished.
            handled_.store(clock_reads_.load());
            return stop_.load();
          },
          [this] {
            clock_reads_.fetch_add(1);
            return epoch_ + std::chrono::nanoseconds(now_ns_.load());
          });
      EXPECT_TRUE(result);
    });
  }
  ~ResponderHarness() {
    // The flag must be set before the join. An idle responder notices it after its current read
    // times out, and the members it uses stay alive until the thread has ended.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  sockaddr_storage address() const { return socket_ ? socket_->local_address().value_or(sockaddr_storage{}) : sockaddr_storage{}; }
  // Call settle() first: queries still waiting in the socket would otherwise be judged at the new
  // time.
  void advance(std::chrono::nanoseconds d) { now_ns_.fetch_add(d.count()); }

  // Sends `count` copies of `query` from `from` and counts them as valid when `valid`.
  void send(const TestSocket& from, std::string_view query, int count = 1, bool valid = true) {
    for (int i = 0; i < count; ++i) from.send_to(address(), base::as_bytes(query));
    // Malformed queries do not read the clock, so counting them would leave settle() waiting for
    // reads that never come.
    if (valid) valid_sent_ += count;
  }

  // Waits until every valid query sent so far has been answered or dropped.
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // The extra 1 is a clock read that belongs to no query. After 40 valid queries, for example,
    // handled_ must reach 41.
    while (handled_.load() < 1 + valid_sent_ && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    // A fatal assertion leaves only this function, so the calling test carries on after the
    // failure is recorded.
    ASSERT_GE(handled_.load(), 1 + valid_sent_) << "the responder did not handle every query";
  }

 private:
  HostRecord record_;
  std::optional<std::string> language_;
  std::uint8_t platform_;
  std::optional<DiscoverySocket> socket_;
  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> now_ns_{0};
  std::atomic<int> clock_reads_{0};
  std::atomic<int> handled_{0};
  std::atomic<bool> stop_{false};
  // Touched only by the test thread, in send() and settle(), so it needs no atomic.
  int valid_sent_ = 0;
  std::thread thread_;
};

// Every datagram already queued at `socket`.
std::vector<Bytes> drain(const TestSocket& socket) {
  // Does not wait for late datagrams, so call it after settle() if the count matters.
  std::vector<Bytes> out;
  while (auto d = socket.poll()) out.push_back(std::move(d->bytes));
  return out;
}

int count_magic(const std::vector<Bytes>& answers, std::string_view magic) {
  int n = 0;
  // The size check guards the comparison against short datagrams, and it covers magics of up to
  // four bytes.
  for (const Bytes& a : answers) n += a.size() >= 4 && std::equal(magic.begin(), magic.end(), a.begin());
  return n;
}

const HostRecord OFFICE{"Office PC", 0x0102030405060708ULL, 47800, 0};

TEST(DiscoveryResponder, AnswersBothQueriesWithTheExactRecords) {
  ResponderHarness responder(OFFICE, "pt-BR", PLATFORM_WINDOWS);
  TestSocket device;

  // The explicit length keeps the trailing NUL, which a plain C string would lose. The last two
  // bytes of a query may hold any value, but they must be present.
  responder.send(device, std::string("LMDQ\xff\x00", 6));
  auto record = device.receive(2s);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->bytes, *encode_host_record(OFFICE));
  EXPECT_EQ(record->bytes,
            concat({bytes_of("LMDR"), unhex("0006" "0102030405060708" "bab8" "0000" "09"), bytes_of("Office PC")}));

  responder.send(device, "LMDDzz");
  auto info = device.receive(2s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bytes, concat({bytes_of("LMDI"), unhex("0006" "0102030405060708" "01" "05"), bytes_of("pt-BR")}));
}

TEST(DiscoveryResponder, IgnoresMalformedQueries) {
  ResponderHarness responder(OFFICE, std::nullopt, PLATFORM_WINDOWS);
  TestSocket device;
  for (std::string_view bad : {std::string_view("LMDQ\0", 5), std::string_view("LMDQ\0\0\0", 7),
                               std::string_view("LMDQ\0\0\0\0\0\0\0\0\0\0", 14), std::string_view("LMDX\0\0", 6),
                               std::string_view("lmdq\0\0", 6), std::string_view("", 0)}) {
    // These cover wrong lengths (5, 7, 14 and 0 bytes), an unknown magic and a lower-case one.
    // They are sent as not valid so that settle() does not count them.
    responder.send(device, bad, 1, false);
  }
  // A valid query sent last acts as a marker: datagrams from one socket are read in order, so once
  // it is handled the bad ones have been too, and its answer must be the only one.
  responder.send(device, std::string_view("LMDD\0\0", 6));
  responder.settle();
  const auto answers = drain(device);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(count_magic(answers, "LMDI"), 1);
}

TEST(DiscoveryResponder, RateLimitsEachKindOnItsOwn) {
  ResponderHarness responder(OFFICE, std::nullopt, PLATFORM_WINDOWS);
  TestSocket device;

  // 40 at the same instant: 32 answers.
  responder.send(device, "LMDQ..", 40);
  responder.settle();
  EXPECT_EQ(count_magic(drain(device), "LMDR"), 32);

  // Half a second later 8 tokens have come back.
  responder.advance(500ms);
  // Refill runs at 16 tokens per second, so half a second gives 8 and two of these ten queries go
  // unanswered.
  responder.send(device, "LMDQ..", 10);
  responder.settle();
  EXPECT_EQ(count_magic(drain(device), "LMDR"), 8);

  // Meanwhile the other kind still has its whole burst.
  responder.send(device, "LMDD..", 40);
  responder.settle();
  const auto info = drain(device);
  EXPECT_EQ(count_magic(info, "LMDI"), 32);
  EXPECT_EQ(info.size(), 32u);

  // The level never exceeds the burst, however long the host was idle.
  responder.advance(3600s);
  // An hour at 16 per second would be 57600 tokens, but the bucket is capped at 32.
  responder.send(device, "LMDQ..", 40);
  responder.settle();
  EXPECT_EQ(count_magic(drain(device), "LMDR"), 32);
}

TEST(DiscoveryResponder, FloodDrawsAtMostTheBurstAndTheRefill) {
  ResponderHarness responder(OFFICE, std::nullopt, PLATFORM_WINDOWS);
  TestSocket device;
  TestSocket other;  // a second sender shares the same bucket
  int answers = 0;
  for (int batch = 0; batch < 20; ++batch) {
    // The clock stands still through all 1000 queries, so no token comes back. Settling after each
    // batch of 50 keeps the responder's receive queue short, since a datagram lost there would
    // never be counted.
    responder.send(batch % 2 ? device : other, "LMDQ..", 50);
    responder.settle();
    answers += count_magic(drain(device), "LMDR") + count_magic(drain(other), "LMDR");
  }
  EXPECT_EQ(answers, 32);

  responder.advance(1s);
  for (int batch = 0; batch < 4; ++batch) {
    responder.send(device, "LMDQ..", 50);
    responder.settle();
    answers += count_magic(drain(device), "LMDR");
  }
  // One second returns 16 tokens, so the 200 further queries raise the total from 32 to 48.
  EXPECT_EQ(answers, 32 + 16);
}

TEST(DiscoveryResponder, StopsWhenAsked) {
  auto socket = bind_discovery_socket(test::v4_address("127.0.0.1", 0));
  ASSERT_TRUE(socket);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    // Longer than one 100 ms read timeout, so the responder must survive an empty receive without
    // treating it as an error. It then stops at the check after the second timeout, at about 200
    // ms.
    std::this_thread::sleep_for(150ms);
    stop = true;
  });
  auto result = run_discovery_responder(*socket, OFFICE, std::nullopt, PLATFORM_WINDOWS, [&] { return stop.load(); });
  stopper.join();
  EXPECT_TRUE(result);
}

TEST(DiscoveryResponder, RecordThatCannotBeBuiltEndsAtOnceUnanswered) {
  auto socket = bind_discovery_socket(test::v4_address("127.0.0.1", 0));
  ASSERT_TRUE(socket);
  TestSocket device;
  // The query is already queued before the responder starts, so silence later shows that it
  // refused to run, not that nobody asked.
  device.send_to(*socket->local_address(), base::as_bytes("LMDQ.."));
  int stop_checks = 0;
  auto result = run_discovery_responder(*socket, HostRecord{"", 1, 47800, 0}, std::nullopt, PLATFORM_WINDOWS, [&] {
    ++stop_checks;
    return true;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ProtocolError::invalid_field("host name"));
  // Zero stop checks show that the record is encoded before the receive loop is entered.
  EXPECT_EQ(stop_checks, 0);
  EXPECT_FALSE(device.receive(50ms));

  auto no_ports = run_discovery_responder(*socket, HostRecord{"Office", 1, 0, 0}, std::nullopt, 0, [] { return true; });
  EXPECT_EQ(no_ports.error(), ProtocolError::invalid_field("host ports"));
}

TEST(DiscoveryThread, LogsWhyTheHostCannotBeAnnounced) {
  auto socket = bind_discovery_socket(test::v4_address("127.0.0.1", 0));
  ASSERT_TRUE(socket);
  std::mutex mutex;
  std::vector<std::string> lines;
  base::Logger log([&](std::string_view line) {
    // The sink is called from the discovery thread while the vector belongs to the test, hence the
    // lock.
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  {
    // The stop check never says yes, so the thread can end only because the record fails to
    // encode. The lines are read without the lock after this scope, which relies on the thread
    // having ended by then.
    auto thread = start_discovery_thread(*socket, HostRecord{"", 1, 47800, 0}, std::nullopt, PLATFORM_WINDOWS,
                                         [] { return false; }, log);
    ASSERT_TRUE(thread);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "discovery: cannot announce this host: invalid value in field `host name`");

  std::atomic<bool> stop{false};
  TestSocket device;
  {
    auto thread = start_discovery_thread(*socket, OFFICE, std::nullopt, PLATFORM_WINDOWS, [&] { return stop.load(); }, log);
    ASSERT_TRUE(thread);
    device.send_to(*socket->local_address(), base::as_bytes("LMDQ.."));
    auto answer = device.receive(2s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, *encode_host_record(OFFICE));
    // Must be set before the scope closes, because the responder runs until its stop check returns
    // true.
    stop = true;
  }
  // The same logger served both runs, so a count still at 1 means that a normal start, answer and
  // stop log nothing.
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace lumaro::transport
