#include "pkg/agent_svc/global/global.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tunvex::global {
namespace {

// Send must not return before a receiver took the message (no buffer).
TEST(SignalChanTest, SendWaitsForReceiver) {
  SignalChan ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send();
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  ch.Receive();
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(SignalChanTest, EveryMessageIsReceivedOnce) {
  SignalChan ch;
  constexpr int kSenders = 4;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) senders.emplace_back([&] { ch.Send(); });
  for (int i = 0; i < kSenders; ++i) ch.Receive();
  for (auto& t : senders) t.join();  // all returned: each message was taken
}

}  // namespace
}  // namespace tunvex::global
