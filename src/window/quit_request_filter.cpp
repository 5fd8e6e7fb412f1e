/*
 * Turns a quit event sent to the application object into a call of the stored callback, whose
 * answer becomes the event's accepted flag.
 */
#include "window/quit_request_filter.h"

#include <QCoreApplication>
#include <QEvent>
#include <utility>

namespace morvane {

QuitRequestFilter::QuitRequestFilter(std::function<bool()> quit) : quit_(std::move(quit)) {
  QCoreApplication::instance()->installEventFilter(this);
}

QuitRequestFilter::~QuitRequestFilter() = default;

bool QuitRequestFilter::eventFilter(QObject* watched, QEvent* event) {
  if (watched != QCoreApplication::instance() || event->type() != QEvent::Quit) return false;
  event->setAccepted(quit_());
  // True ends delivery here, whatever the callback answered.
  return true;
}

}  // namespace morvane
