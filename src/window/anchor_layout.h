#pragma once
// A QLayout that places its widgets by a table of anchor constraints (see
// anchor_resolver.h for the rules). Sizes the table leaves open come from the
// widgets: the size hint, or heightForWidth at the resolved width for widgets
// that have one (a wrapping label).
//
// Every item is placed, hidden ones included, so that a widget shown later
// appears where it belongs without waiting for another layout pass.

#include <QLayout>
#include <QList>
#include <vector>

#include "window/anchor_resolver.h"

namespace morvane {

class AnchorLayout final : public QLayout {
 public:
  explicit AnchorLayout(QWidget* parent = nullptr);
  ~AnchorLayout() override;

  // Item indexes in constraints are the order of addWidget.
  void setConstraints(std::vector<AnchorConstraint> constraints);
  // The frames of the last pass (in the layout's coordinates, not rounded).
  const AnchorResolution& lastResolution() const { return resolution_; }

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  Qt::Orientations expandingDirections() const override;
  void setGeometry(const QRect& rect) override;

 private:
  QList<QLayoutItem*> items_;
  std::vector<AnchorConstraint> constraints_;
  AnchorResolution resolution_;
};

}  // namespace morvane
