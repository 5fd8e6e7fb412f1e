#include "window/qt_main_queue.h"

#include <QMetaObject>
#include <utility>

namespace morvane {

QtMainQueue::QtMainQueue() : receiver_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(std::function<void()> closure) {
  {
    std::lock_guard lock(mutex_);
    closures_.push_back(std::move(closure));
  }
  wake();
}

// One turn per closure: each turn runs the oldest closure, whichever turn it
// is, so the order of posting holds also for turns that were put off.
void QtMainQueue::wake() {
  QMetaObject::invokeMethod(receiver_.get(), [this] { runNext(); }, Qt::QueuedConnection);
}

void QtMainQueue::runNext() {
  if (holds_ > 0) {
    ++missedTurns_;
    return;
  }
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (closures_.empty()) return;
    next = std::move(closures_.front());
    closures_.pop_front();
  }
  // Run without the lock: the closure may post more work.
  next();
}

void QtMainQueue::release() {
  if (--holds_ > 0) return;
  for (; missedTurns_ > 0; --missedTurns_) wake();
}

QtMainQueue::Hold::Hold(QtMainQueue& queue) : queue_(queue) { ++queue_.holds_; }

QtMainQueue::Hold::~Hold() { queue_.release(); }

}  // namespace morvane
