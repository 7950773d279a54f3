#include "lumaro/base/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lumaro::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndClosesWhenEverySenderIsGone) {
  auto [sender, receiver] = make_channel<int>();
  auto copy = sender;
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(copy.send(2));
  EXPECT_EQ(receiver.try_recv(), 1);
  EXPECT_EQ(receiver.recv_for(0ms), 2);
  EXPECT_EQ(receiver.recv_for(1ms).error(), RecvError::Timeout);
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.try_recv().error(), RecvError::Timeout);  // the copy still counts
  ASSERT_TRUE(copy.send(3));
  copy = Sender<int>();
  EXPECT_EQ(receiver.recv(), 3);  // queued values outlive their senders
  EXPECT_EQ(receiver.recv().error(), RecvError::Closed);
}

TEST(Channel, SendFailsAndGivesTheValueBackOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<std::string>();
  ASSERT_TRUE(sender.send("queued"));
  receiver.close();
  auto result = sender.send("late");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "late");
  EXPECT_FALSE(Sender<std::string>().send("empty"));
}

TEST(Channel, WakesAWaitingReceiverFromAnotherThread) {
  auto [sender, receiver] = make_channel<int>();
  std::vector<int> got;
  std::jthread consumer([&, r = std::move(receiver)]() mutable {
    while (auto value = r.recv()) got.push_back(*value);
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([s = sender, p] {
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.send(p * 1000 + i));
      });
    }
  }
  sender = Sender<int>();
  consumer.join();
  ASSERT_EQ(got.size(), 400u);
  for (int p = 0; p < 4; ++p) {
    int last = -1;
    for (int v : got) {
      if (v / 1000 == p) {
        EXPECT_GT(v, last);
        last = v;
      }
    }
  }
}

}  // namespace
}  // namespace lumaro::base
