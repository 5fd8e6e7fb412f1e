#pragma once
// The main queue of the application: closures posted from any thread run on
// the thread that created the queue (the one running the Qt event loop), in
// the order they were posted, each on a turn of the event loop of its own.
//
// While the queue is held (see `hold`), closures that come due wait: an event
// loop run meanwhile (a tool runner's wait) runs none of them. They run, still
// in posting order, on later turns of the event loop once the last hold is gone.
//
// Create and destroy it on that thread. Closures still queued when it is
// destroyed are dropped; posting must have stopped by then (the controller that
// posts through it owns it).

#include <QObject>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/main_queue.h"

namespace morvane {

class QtMainQueue final : public platform::MainQueue {
 public:
  // Holds the queue from its making to its end. Main thread only.
  class Hold {
   public:
    explicit Hold(QtMainQueue& queue);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    QtMainQueue& queue_;
  };

  QtMainQueue();
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  void post(std::function<void()> closure) override;

 private:
  void wake();
  void runNext();
  void release();

  std::mutex mutex_;
  std::deque<std::function<void()>> closures_;  // guarded by mutex_
  // Main thread only: how many holds there are, and how many turns came
  // while held (one per closure that is still waiting).
  int holds_ = 0;
  std::size_t missedTurns_ = 0;
  // Declared last, so that it goes first: its queued invocations go with it.
  // Queued invocations on one receiver are delivered in posting order.
  std::unique_ptr<QObject> receiver_;
};

}  // namespace morvane
