/*
 * Draws a ring of fading spokes that a timer turns one place per tick. Starting and stopping
 * switch timer and visibility together; the step survives a stop, so the next start resumes there.
 */
#include "window/spinner.h"

#include <QPainter>
#include <QPen>
#include <QtMath>

namespace morvane {
namespace {
constexpr int spokes = 12;
}

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
  // Integer division gives 83 ms, so a full turn takes 996 ms.
  timer_.setInterval(1000 / spokes);
  connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % spokes;
    update();
  });
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setVisible(false);
}

void Spinner::startAnimation() {
  // Starting an active timer again would restart its interval and delay the next tick.
  if (!timer_.isActive()) timer_.start();
  setVisible(true);
}

void Spinner::stopAnimation() {
  timer_.stop();
  setVisible(false);
}

QSize Spinner::sizeHint() const { return {16, 16}; }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = qMin(width(), height());
  painter.translate(width() / 2.0, height() / 2.0);
  QPen pen(palette().color(QPalette::WindowText));
  pen.setWidthF(side / 10.0);
  pen.setCapStyle(Qt::RoundCap);
  for (int i = 0; i < spokes; ++i) {
    // The spoke at the current step is the darkest; those behind it fade out.
    const int age = (step_ - i + spokes) % spokes;
    QColor colour = pen.color();
    // Age 0 is opaque, age 11 has alpha 0.2; at step 2, spoke 5 has age 9 and alpha about 0.35.
    colour.setAlphaF(1.0 - 0.8 * age / (spokes - 1));
    pen.setColor(colour);
    painter.setPen(pen);
    painter.save();
    painter.rotate(360.0 * i / spokes);
    painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
    painter.restore();
  }
}

}  // namespace morvane
