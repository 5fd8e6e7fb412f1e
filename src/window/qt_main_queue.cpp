#include "window/qt_main_queue.h"

#include <QMetaObject>

namespace morvane {

QtMainQueue::QtMainQueue() : receiver_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(std::function<void()> closure) {
  QMetaObject::invokeMethod(
      receiver_.get(), [closure = std::move(closure)] { closure(); }, Qt::QueuedConnection);
}

}  // namespace morvane
