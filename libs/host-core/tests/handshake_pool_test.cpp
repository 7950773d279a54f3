// The handshakes' places of one listener, shared out by source address, and the bounded lines of
// the connections that get none.

#include "lumaro/host_core/handshake_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/host_core/refusal_lines.h"
#include "lumaro/test_support/log_lines.h"

namespace lumaro::host_core {
namespace {

using namespace std::chrono_literals;
using Refusal = HandshakePool::Refusal;
using ::testing::ElementsAre;

sockaddr_storage address(int family, const char* ip, std::uint16_t port) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &v4.sin_addr);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &v6.sin6_addr);
  }
  return a;
}

TEST(HandshakeSourceTest, IsTheAddressWithoutItsPort) {
  struct Case {
    std::optional<sockaddr_storage> address;
    const char* peer;
    const char* source;
  };
  const std::vector<Case> cases = {
      {address(AF_INET, "192.168.1.20", 50000), "192.168.1.20:50000", "192.168.1.20"},
      {address(AF_INET6, "::ffff:192.168.1.20", 50001), "[::ffff:192.168.1.20]:50001", "192.168.1.20"},
      {address(AF_INET6, "fe80::1", 50002), "[fe80::1]:50002", "fe80::1"},
      {std::nullopt, "usb 1-2 (Pixel)", "usb 1-2 (Pixel)"},
  };
  for (const Case& c : cases) {
    ClientConnection connection;
    connection.peer = c.peer;
    connection.peer_address = c.address;
    EXPECT_EQ(handshake_source(connection), c.source) << c.peer;
  }
}

// A pool of 8 places, 4 per address, that records which handshakes it cut short.
class HandshakePoolTest : public ::testing::Test {
 protected:
  std::expected<HandshakePool::Place, Refusal> admit(const std::string& source) {
    const int n = next_++;
    return pool_.admit(source, [this, source, n] { cut_.push_back(source + "#" + std::to_string(n)); });
  }
  // Admits `n` from `source` and keeps their places.
  void fill(const std::string& source, int n) {
    for (int i = 0; i < n; ++i) {
      auto place = admit(source);
      ASSERT_TRUE(place) << source << " " << i;
      places_.emplace_back(std::move(*place));
    }
  }

  HandshakePool pool_{8, 4};
  std::vector<std::optional<HandshakePool::Place>> places_;
  std::vector<std::string> cut_;
  int next_ = 0;
};

TEST_F(HandshakePoolTest, AnAddressHoldsItsShareAndNoMore) {
  fill("10.0.0.2", 4);
  EXPECT_EQ(admit("10.0.0.2").error(), Refusal::SourceFull);
  EXPECT_EQ(pool_.held_by("10.0.0.2"), 4u);
  fill("10.0.0.3", 1);  // another address still gets in
  places_[0].reset();  // a handshake of the first ends
  fill("10.0.0.2", 1);
  EXPECT_EQ(pool_.size(), 5u);
  EXPECT_TRUE(cut_.empty());
}

TEST_F(HandshakePoolTest, AFullPoolCutsTheOldestHandshakeOfTheAddressThatHoldsTheMost) {
  fill("a", 4);  // #0..#3
  fill("b", 3);  // #4..#6
  fill("c", 1);  // #7
  ASSERT_EQ(pool_.size(), 8u);
  fill("d", 1);  // a holds 4: its oldest goes
  EXPECT_THAT(cut_, ElementsAre("a#0"));
  EXPECT_TRUE(places_[0]->evicted());
  EXPECT_FALSE(places_[1]->evicted());
  EXPECT_EQ(pool_.size(), 8u);
  EXPECT_EQ(pool_.held_by("a"), 3u);
  fill("d", 1);  // a and b hold 3 each, d 1: the first of them gives one up
  EXPECT_THAT(cut_, ElementsAre("a#0", "a#1"));
  // a, b and d now hold 2, 3 and 2: d, with two, gets no place from b's three.
  EXPECT_EQ(admit("d").error(), Refusal::PoolFull);
  fill("e", 1);  // e holds none: b gives one up
  EXPECT_THAT(cut_, ElementsAre("a#0", "a#1", "b#4"));
  // Dropping an evicted place gives back nobody else's.
  places_[0].reset();
  EXPECT_EQ(pool_.size(), 8u);
  places_.back().reset();
  EXPECT_EQ(pool_.size(), 7u);
}

TEST_F(HandshakePoolTest, AddressesHoldingOneEachKeepTheirPlaces) {
  for (const char* s : {"a", "b", "c", "d", "e", "f", "g", "h"}) fill(s, 1);
  EXPECT_EQ(admit("i").error(), Refusal::PoolFull);
  EXPECT_TRUE(cut_.empty());
}

// --- Refusal lines -------------------------------------------------------------------------------

class RefusalLinesTest : public ::testing::Test {
 protected:
  using Clock = RefusalLines::Clock;
  std::vector<std::string> take() { return log_.take(); }

  test_support::LogLines log_;
  RefusalLines lines_{log_.logger(), 10s, 2};
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(RefusalLinesTest, OneLinePerAddressPerIntervalWithTheCountOfTheRest) {
  lines_.refuse("10.0.0.2", "closed 1", t0_);
  EXPECT_THAT(take(), ElementsAre("closed 1"));
  for (int i = 2; i <= 6; ++i) lines_.refuse("10.0.0.2", "closed " + std::to_string(i), t0_ + 1s);
  lines_.refuse("10.0.0.3", "other 1", t0_ + 2s);  // each address has its own interval
  EXPECT_THAT(take(), ElementsAre("other 1"));
  lines_.flush(t0_ + 9s);
  EXPECT_TRUE(take().empty());
  lines_.flush(t0_ + 10s);
  EXPECT_THAT(take(), ElementsAre("closed 6; 5 refused from its address since the last line"));
  // Past the next interval, the next refusal is written at once, standing for itself alone.
  lines_.refuse("10.0.0.2", "closed 7", t0_ + 20s);
  EXPECT_THAT(take(), ElementsAre("closed 7"));
  // A refusal after the interval counts those held before it.
  lines_.refuse("10.0.0.2", "closed 8", t0_ + 21s);
  lines_.refuse("10.0.0.2", "closed 9", t0_ + 31s);
  EXPECT_THAT(take(), ElementsAre("closed 9; 2 refused from its address since the last line"));
  // The end of serving writes what is held, due or not.
  lines_.refuse("10.0.0.2", "closed 10", t0_ + 32s);
  lines_.flush(t0_ + 33s, true);
  EXPECT_THAT(take(), ElementsAre("closed 10"));
}

TEST_F(RefusalLinesTest, AddressesBeyondTheFollowedOnesShareOneCount) {
  lines_.refuse("a", "a 1", t0_);
  lines_.refuse("b", "b 1", t0_);
  lines_.refuse("c", "c 1", t0_);
  lines_.refuse("d", "d 1", t0_ + 1s);
  lines_.refuse("e", "e 1", t0_ + 2s);
  EXPECT_THAT(take(), ElementsAre("a 1", "b 1", "c 1"));
  lines_.flush(t0_ + 10s);
  EXPECT_THAT(take(), ElementsAre("e 1; 2 refused from other addresses since the last line"));
  // Once an address's interval has passed with nothing held, it is forgotten and its place freed.
  lines_.flush(t0_ + 25s);
  lines_.refuse("f", "f 1", t0_ + 25s);
  lines_.refuse("g", "g 1", t0_ + 25s);
  EXPECT_THAT(take(), ElementsAre("f 1", "g 1"));
}

}  // namespace
}  // namespace lumaro::host_core
