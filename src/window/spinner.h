#pragma once
// A small spinning activity indicator: twelve spokes whose brightness runs
// round once a second. It is hidden whenever it is stopped.

#include <QTimer>
#include <QWidget>

namespace morvane {

class Spinner final : public QWidget {
 public:
  explicit Spinner(QWidget* parent = nullptr);

  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return timer_.isActive(); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
};

}  // namespace morvane
