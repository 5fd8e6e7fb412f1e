#pragma once
// The main queue of the application: closures posted from any thread run on
// the thread that created the queue (the one running the Qt event loop), in
// the order they were posted.
//
// Create and destroy it on that thread. Closures still queued when it is
// destroyed are dropped; posting must have stopped by then (the controller that
// posts through it owns it).

#include <QObject>
#include <functional>
#include <memory>

#include "platform/main_queue.h"

namespace morvane {

class QtMainQueue final : public platform::MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  void post(std::function<void()> closure) override;

 private:
  // Queued invocations on one receiver are delivered in posting order.
  std::unique_ptr<QObject> receiver_;
};

}  // namespace morvane
