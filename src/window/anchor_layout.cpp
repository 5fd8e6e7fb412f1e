#include "window/anchor_layout.h"

#include <QWidget>
#include <QtGlobal>
#include <cmath>

namespace morvane {
namespace {

int roundEdge(double v) { return int(std::floor(v + 0.5)); }

// Rounds the edges, not the size, so that shared edges stay shared.
QRect toRect(const AnchorFrame& f) {
  const int left = roundEdge(f.x);
  const int top = roundEdge(f.y);
  return QRect(left, top, roundEdge(f.right()) - left, roundEdge(f.bottom()) - top);
}

// A hidden widget's layout item reports an empty size; the widget itself does not.
QSize hintOf(const QLayoutItem* item) {
  if (const QWidget* w = item->widget()) return w->sizeHint();
  return item->sizeHint();
}

}  // namespace

AnchorLayout::AnchorLayout(QWidget* parent) : QLayout(parent) {
  setContentsMargins(0, 0, 0, 0);
  setSizeConstraint(QLayout::SetNoConstraint);
}

AnchorLayout::~AnchorLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void AnchorLayout::setConstraints(std::vector<AnchorConstraint> constraints) {
  constraints_ = std::move(constraints);
  invalidate();
}

void AnchorLayout::addItem(QLayoutItem* item) {
  items_.append(item);
  invalidate();
}

int AnchorLayout::count() const { return int(items_.size()); }

QLayoutItem* AnchorLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* AnchorLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  QLayoutItem* item = items_.takeAt(index);
  invalidate();
  return item;
}

// The constraints are pinned to the content area, whose size the window fixes;
// the layout has no preferred size of its own.
QSize AnchorLayout::sizeHint() const {
  return parentWidget() ? parentWidget()->size() : QSize();
}

Qt::Orientations AnchorLayout::expandingDirections() const { return {}; }

void AnchorLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRect area = rect.marginsRemoved(contentsMargins());
  const IntrinsicSizes intrinsic{
      [this](int i) { return double(hintOf(items_.at(i)).width()); },
      [this](int i, double width) {
        const QLayoutItem* item = items_.at(i);
        const QWidget* w = item->widget();
        if (w && w->hasHeightForWidth()) return double(w->heightForWidth(roundEdge(width)));
        return double(hintOf(item).height());
      }};
  resolution_ = resolveAnchors(constraints_, std::size_t(items_.size()),
                               {double(area.x()), double(area.y()), double(area.width()),
                                double(area.height())},
                               intrinsic);
  for (const std::string& problem : resolution_.problems) {
    qWarning("AnchorLayout: %s", problem.c_str());
  }
  for (qsizetype i = 0; i < items_.size(); ++i) {
    const QRect frame = toRect(resolution_.frames[std::size_t(i)]);
    if (QWidget* w = items_.at(i)->widget()) {
      w->setGeometry(frame);  // also while hidden, unlike QWidgetItem::setGeometry
    } else {
      items_.at(i)->setGeometry(frame);
    }
  }
}

}  // namespace morvane
