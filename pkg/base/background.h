// Work started once on a thread of its own, so the caller goes on at once:
// a load or a warm-up that a later step would otherwise do on its own road
// (that step waits for it through its own synchronisation). The thread is
// joined when the object is destroyed; a function-local static one is joined
// when static objects are destroyed at exit (an _Exit just ends it).
//
//   void PreloadDriver() {
//     static BackgroundOnce loader;
//     loader.Start([] { (void)LoadLibpq(); });
//   }
#pragma once

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tunvex {

class BackgroundOnce {
 public:
  BackgroundOnce() = default;
  BackgroundOnce(const BackgroundOnce&) = delete;
  BackgroundOnce& operator=(const BackgroundOnce&) = delete;
  ~BackgroundOnce() {
    if (thread_.joinable()) thread_.join();
  }

  // Starts fn on the first call and returns without waiting; later calls do
  // nothing. When no thread can be started, fn is not run: its work is then
  // done where it is first needed.
  template <class F>
  void Start(F&& fn) {
    std::call_once(once_, [&] {
      try {
        thread_ = std::thread(std::forward<F>(fn));
      } catch (const std::system_error&) {
      }
    });
  }

 private:
  std::once_flag once_;
  std::thread thread_;
};

}  // namespace tunvex
