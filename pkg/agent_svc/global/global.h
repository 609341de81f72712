// Process-wide values of the agent service.
//
//   global::DestroyingChan.Send();      // blocks until someone receives
//   global::DestroyingChan.Receive();   // blocks until someone sends
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tunvex::global {

// An unbuffered channel of empty messages: Send returns only once a
// receiver has taken that message, Receive waits for a sender. Senders are
// served in the order they arrived. Safe between threads.
class SignalChan {
 public:
  void Send();
  void Receive();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t offered_ = 0;  // messages offered by senders so far
  uint64_t taken_ = 0;    // messages taken by receivers so far
};

// The destroy signal; nothing in this tool sends or waits on it.
extern SignalChan DestroyingChan;

}  // namespace tunvex::global
