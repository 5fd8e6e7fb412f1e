/*
 * Paints a determinate bar in the current style and describes it to assistive tools. Both sides
 * read one stored double: setValue changes it, asks for a repaint and announces it, while
 * paintEvent turns a limited copy into whole steps for the style. Building the first bar registers
 * the factory that makes the accessible object.
 */
#include "window/progress_bar.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <cmath>

namespace morvane {
namespace {

// The drawing resolution: hundredths of a per cent.
constexpr int steps = 10000;

class AccessibleProgressBar final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit AccessibleProgressBar(ProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast selects the second base before the type is lost in void*; a bare this could point
    // at the wrong subobject.
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return QString::number(bar()->value()) + QLatin1Char('%');
    return QAccessibleWidget::text(t);
  }
  QVariant currentValue() const override { return bar()->value(); }
  void setCurrentValue(const QVariant&) override {}  // read-only for assistive tools
  QVariant maximumValue() const override { return ProgressBar::maximum; }
  QVariant minimumValue() const override { return ProgressBar::minimum; }
  QVariant minimumStepSize() const override { return 0.0; }

 private:
  ProgressBar* bar() const { return static_cast<ProgressBar*>(widget()); }
};

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("morvane::ProgressBar") && object && object->isWidgetType()) {
    return new AccessibleProgressBar(static_cast<ProgressBar*>(object));
  }
  // Null leaves the object to Qt's other factories.
  return nullptr;
}

}  // namespace

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent) {
  static const bool installed = [] {
    QAccessible::installFactory(accessibleFactory);
    return true;
  }();
  (void)installed;
}

void ProgressBar::setValue(double percent) {
  // An unchanged value causes neither repaint nor announcement; NaN never equals itself, so it
  // passes each time.
  if (percent == value_) return;
  value_ = percent;
  update();
  QAccessibleValueChangeEvent event(this, value_);
  QAccessible::updateAccessibility(&event);
}

QSize ProgressBar::sizeHint() const { return {160, 8}; }

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionProgressBar option;
  option.initFrom(this);
  option.minimum = 0;
  option.maximum = steps;
  // std::clamp would let NaN through, and lround has no defined result for it, so NaN draws as
  // empty. 42.5 becomes step 4250; 130 becomes 10000.
  const double clamped = std::isnan(value_) ? minimum : std::clamp(value_, minimum, maximum);
  option.progress = int(std::lround(clamped / maximum * steps));
  option.textVisible = false;
  option.state |= QStyle::State_Horizontal;
  style()->drawControl(QStyle::CE_ProgressBar, &option, &painter, this);
}

}  // namespace morvane
