/*
 * Paints an icon fitted to the view and builds the program's own icon from an SVG resource.
 * paintEvent works in device pixels and converts back to the view's units only for placing the
 * result.
 */
#include "window/icon_view.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// Resources compiled into a static library are registered by hand.
static void registerWindowResources() { Q_INIT_RESOURCE(window_resources); }

namespace morvane {

IconView::IconView(QWidget* parent) : QWidget(parent) {}

void IconView::setIcon(const QIcon& icon) {
  icon_ = icon;
  update();
}

QSize IconView::sizeHint() const { return {56, 56}; }

void IconView::paintEvent(QPaintEvent*) {
  if (icon_.isNull()) return;
  const qreal ratio = devicePixelRatioF();
  // At ratio 2 a 56 x 56 view needs a pixmap of 112 x 112, which is then shown 56 units wide.
  const QSize device = size() * ratio;
  // QIcon never scales a pixmap up; the view does, keeping the proportions.
  QPixmap pixmap = icon_.pixmap(device);
  if (pixmap.isNull()) return;
  if (pixmap.size() != pixmap.size().scaled(device, Qt::KeepAspectRatio)) {
    pixmap = pixmap.scaled(device, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  pixmap.setDevicePixelRatio(ratio);
  const QSizeF shown = QSizeF(pixmap.size()) / ratio;
  const QPointF topLeft((width() - shown.width()) / 2, (height() - shown.height()) / 2);
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(QRectF(topLeft, shown), pixmap, QRectF(pixmap.rect()));
}

QIcon applicationIcon() {
  // Must run before the SVG path is opened. Q_INIT_RESOURCE cannot be used inside a namespace,
  // hence the helper above it.
  registerWindowResources();
  QSvgRenderer renderer(QStringLiteral(":/morvane/app-icon.svg"));
  if (!renderer.isValid()) return {};
  QIcon icon;
  for (int side : {16, 24, 32, 48, 56, 64, 112, 128, 256}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    // Painting has to end before the pixmap is copied into the icon.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace morvane
