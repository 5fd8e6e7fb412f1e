#pragma once
// A determinate bar from 0 to 100 that keeps its value as a double. The value
// is kept as given; only the drawing is limited to the range. Screen readers
// read the same double through the accessible value interface.

#include <QWidget>

namespace morvane {

class ProgressBar final : public QWidget {
  Q_OBJECT  // the accessible factory matches on the class name

 public:
  explicit ProgressBar(QWidget* parent = nullptr);

  void setValue(double percent);
  double value() const { return value_; }
  static constexpr double minimum = 0;
  static constexpr double maximum = 100;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double value_ = 0;
};

}  // namespace morvane
