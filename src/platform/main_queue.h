#pragma once
// Hand-off of work to the main thread, which owns the controller and the views.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace morvane::platform {

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Callable from any thread; closures run on the main thread in the order posted.
  virtual void post(std::function<void()> closure) = 0;
};

// A queue that the owning thread drains by hand: tests and tools without an event loop.
class ManualMainQueue final : public MainQueue {
 public:
  void post(std::function<void()> closure) override;

  // Runs what is queued now (and what those closures post), returns how many ran.
  std::size_t drain();
  // Runs closures as they arrive until `done()` holds or the time-out passes;
  // returns whether `done()` held.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> closures_;
};

}  // namespace morvane::platform
