/*
 * Passes closures from posting threads to whichever thread calls drain() or runUntil(), through
 * one deque under a mutex: post() appends at the back and both runners take from the front, so
 * closures start in the order posted.
 */
#include "platform/main_queue.h"

#include <utility>

namespace morvane::platform {

void ManualMainQueue::post(std::function<void()> closure) {
  {
    std::lock_guard lock(mutex_);
    closures_.push_back(std::move(closure));
  }
  arrived_.notify_all();
}

std::size_t ManualMainQueue::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (closures_.empty()) return ran;
      next = std::move(closures_.front());
      closures_.pop_front();
    }
    // Run without the lock: the closure may post more work.
    next();
    ++ran;
  }
}

bool ManualMainQueue::runUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      if (!arrived_.wait_until(lock, deadline, [this] { return !closures_.empty(); })) {
        // Unlocked first, as done() may call post() or pending(), which take the same mutex; asked
        // once more because it may have turned true during the wait.
        lock.unlock();
        return done();
      }
      next = std::move(closures_.front());
      closures_.pop_front();
    }
    next();
  }
}

std::size_t ManualMainQueue::pending() const {
  std::lock_guard lock(mutex_);
  return closures_.size();
}

}  // namespace morvane::platform
