/*
 * Pairs senders with receivers through two counters: the third Send returns once taken_ reaches 3.
 */
#include "pkg/agent_svc/global/global.h"

namespace tunvex::global {

SignalChan DestroyingChan;

void SignalChan::Send() {
  std::unique_lock lock(mu_);
  uint64_t ticket = ++offered_;
  // Both sides wait on cv_, so waking just one thread could pick another sender.
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= ticket; });
}

void SignalChan::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return offered_ > taken_; });
  ++taken_;
  cv_.notify_all();
}

}  // namespace tunvex::global
