#pragma once
// Shows an icon scaled proportionally, up or down, to fit the view and centred
// in it. Without an icon it paints nothing but keeps its place.

#include <QIcon>
#include <QWidget>

namespace morvane {

class IconView final : public QWidget {
 public:
  explicit IconView(QWidget* parent = nullptr);

  void setIcon(const QIcon& icon);
  const QIcon& icon() const { return icon_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QIcon icon_;
};

// The program's own icon, drawn from the SVG in the window's resources at the
// sizes a window, a task bar and this view ask for.
QIcon applicationIcon();

}  // namespace morvane
