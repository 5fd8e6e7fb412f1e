#include "window/installer_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QThread>
#include <algorithm>
#include <vector>

#include "installer/messages.h"
#include "window/anchor_layout.h"
#include "window/icon_view.h"
#include "window/progress_bar.h"
#include "window/spinner.h"

namespace morvane {
namespace {

constexpr int contentWidth = 520;
constexpr int contentHeight = 330;
// Upper limit for the minimum width that runAlert gives the informative text.
constexpr int alertTextWidth = 340;

// Item indexes in the anchor table: the order in which the views are added,
// which is also their stacking order (later ones lie above earlier ones).
namespace view {
enum : int { icon, title, status, detail, progress, spinner, action, cancel };
}

using A = AnchorAttribute;
using R = AnchorRelation;

// Sizes the table leaves open come from the views: the spinner's size, the
// heights of the labels and buttons, and the title's width (capped by its
// trailing inequality).
const std::vector<AnchorConstraint>& windowConstraints() {
  // Worked through for the 520 x 330 window: the icon spans 28 to 84 vertically, so the status
  // starts at 84 + 22 = 106. Cancel ends at 520 - 24 = 496 and starts at 406, so the action button
  // ends at 396 and starts at 276. The progress bar and the spinner both start just below the
  // detail text and would overlap if shown together. In rows with anchorNone the second attribute
  // is not read.
  static const std::vector<AnchorConstraint> table = {
      {view::icon, A::leading, R::equal, anchorContent, A::leading, 24},
      {view::icon, A::top, R::equal, anchorContent, A::top, 28},
      {view::icon, A::width, R::equal, anchorNone, A::width, 56},
      {view::icon, A::height, R::equal, anchorNone, A::height, 56},
      {view::title, A::leading, R::equal, view::icon, A::trailing, 16},
      {view::title, A::centerY, R::equal, view::icon, A::centerY, 0},
      {view::title, A::trailing, R::lessThanOrEqual, anchorContent, A::trailing, -24},
      {view::status, A::leading, R::equal, anchorContent, A::leading, 24},
      {view::status, A::trailing, R::equal, anchorContent, A::trailing, -24},
      {view::status, A::top, R::equal, view::icon, A::bottom, 22},
      {view::detail, A::leading, R::equal, anchorContent, A::leading, 24},
      {view::detail, A::trailing, R::equal, anchorContent, A::trailing, -24},
      {view::detail, A::top, R::equal, view::status, A::bottom, 8},
      {view::progress, A::leading, R::equal, anchorContent, A::leading, 24},
      {view::progress, A::trailing, R::equal, anchorContent, A::trailing, -24},
      {view::progress, A::top, R::equal, view::detail, A::bottom, 14},
      {view::progress, A::height, R::equal, anchorNone, A::height, 8},
      {view::spinner, A::leading, R::equal, anchorContent, A::leading, 24},
      {view::spinner, A::top, R::equal, view::detail, A::bottom, 10},
      {view::cancel, A::trailing, R::equal, anchorContent, A::trailing, -24},
      {view::cancel, A::bottom, R::equal, anchorContent, A::bottom, -20},
      {view::cancel, A::width, R::equal, anchorNone, A::width, 90},
      {view::action, A::trailing, R::equal, view::cancel, A::leading, -10},
      {view::action, A::centerY, R::equal, view::cancel, A::centerY, 0},
      {view::action, A::width, R::equal, anchorNone, A::width, 120},
  };
  return table;
}

// Mixes each channel by weight. Black text on white with weight 0.6 gives 0 * 0.6 + 1 * 0.4 = 0.4,
// a mid grey; on a dark palette the same weight gives a dimmed light colour. The result is opaque.
QColor blend(const QColor& text, const QColor& background, double textWeight) {
  const auto mix = [textWeight](double a, double b) { return a * textWeight + b * (1 - textWeight); };
  return QColor::fromRgbF(float(mix(text.redF(), background.redF())),
                          float(mix(text.greenF(), background.greenF())),
                          float(mix(text.blueF(), background.blueF())));
}

// Keeps the family of the application's font and changes only size and weight.
QFont systemFont(double pointSize, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPointSizeF(pointSize);
  font.setWeight(weight);
  return font;
}

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Widgets belong to the main thread; other threads post through the main queue.
void assertOwnThread(const QObject* object) {
  // Q_ASSERT_X is compiled out when QT_NO_DEBUG is defined, so in such builds nothing checks the
  // thread and the caller must keep to the rule.
  Q_ASSERT_X(QThread::currentThread() == object->thread(), "InstallerWindow",
             "view-surface call off the main thread");
  (void)object;
}

// Plain text only: messages may carry a server's or a tool's output, which
// must not be read as markup. The accessible name follows the text by default.
QLabel* makeLabel(const QString& text) {
  // Created without a parent; adding it to the window's layout makes the window its parent and
  // owner.
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

QColor secondaryLabelColour(const QPalette& palette) {
  return blend(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.6);
}

QColor tertiaryLabelColour(const QPalette& palette) {
  return blend(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.45);
}

// Asks the event loop to return 0 and comes back to the caller, so code after the call still runs.
// No close event is sent, so the ButtonTarget is not asked.
void terminateApplication() { QCoreApplication::exit(0); }

// CustomizeWindowHint with only the title and close hints leaves out the minimise and maximise
// buttons.
InstallerWindow::InstallerWindow(const std::string& appName, const QIcon& icon, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
  setFixedSize(contentWidth, contentHeight);
  setWindowTitle(qt(messages::windowTitle(appName)));
  // Centred once, on the screen the window will open on.
  if (QScreen* screen = this->screen()) {
    // size() is already the fixed size here, so this must stay after setFixedSize. On an available
    // area of 1920 x 1040 at the origin the corner lands at (700, 355).
    move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry())
             .topLeft());
  }
  buildUI(appName, icon);
}

InstallerWindow::~InstallerWindow() = default;

void InstallerWindow::buildUI(const std::string& appName, const QIcon& icon) {
  iconView_ = new IconView;
  iconView_->setIcon(icon);
  iconView_->setAccessibleName(qt(messages::iconName(appName)));

  titleLabel_ = makeLabel(qt(appName));
  titleLabel_->setFont(systemFont(20, QFont::DemiBold));

  statusLabel_ = makeLabel(qt(messages::preparing));
  statusLabel_->setFont(systemFont(13, QFont::Normal));

  detailLabel_ = makeLabel(qt(messages::initialDetail));
  detailLabel_->setFont(systemFont(12, QFont::Normal));
  detailLabel_->setWordWrap(true);
  detailLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  detailLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  progress_ = new ProgressBar;
  progress_->setValue(0);
  progress_->setVisible(false);

  spinner_ = new Spinner;  // stopped, so hidden
  spinner_->setAccessibleName(qt(messages::spinnerName));

  actionButton_ = new QPushButton(qt(messages::install));
  connect(actionButton_, &QPushButton::clicked, this, &InstallerWindow::pressPrimary);

  cancelButton_ = new QPushButton(qt(messages::cancel));
  connect(cancelButton_, &QPushButton::clicked, this, &InstallerWindow::pressCancel);

  // The primary button is the window's default button while it is enabled
  // (setButtonEnabled): the one Return presses, drawn as the default (on
  // macOS in the accent colour) and announced as the default to a screen
  // reader. No other button ever is: neither is an auto-default button, which
  // would take the default's place as it takes the focus.
  actionButton_->setAutoDefault(false);
  cancelButton_->setAutoDefault(false);
  actionButton_->setDefault(true);

  applyLabelColours();

  // Return presses the primary button, and does nothing while it is disabled
  // (click() ignores a disabled button); Escape presses cancel, which is never
  // disabled. Both work whichever child has the focus.
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    connect(shortcut, &QShortcut::activated, actionButton_, &QPushButton::click);
  }
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, cancelButton_, &QPushButton::click);

  layout_ = new AnchorLayout(this);
  for (QWidget* w : std::initializer_list<QWidget*>{iconView_, titleLabel_, statusLabel_, detailLabel_,
                                                    progress_, spinner_, actionButton_, cancelButton_}) {
    layout_->addWidget(w);
  }
  layout_->setConstraints(windowConstraints());
}

void InstallerWindow::applyLabelColours() {
  const QPalette base = palette();
  for (const auto& [label, colour] : {std::pair{statusLabel_, secondaryLabelColour(base)},
                                      std::pair{detailLabel_, tertiaryLabelColour(base)}}) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
  }
}

void InstallerWindow::changeEvent(QEvent* event) {
  // The labels carry a WindowText colour of their own, which would not follow a change of theme.
  // Setting their palettes sends the change event to the labels, not to this window, so this does
  // not call itself.
  if (event->type() == QEvent::PaletteChange) applyLabelColours();
  QWidget::changeEvent(event);
}

// While a target exists the window does not close by itself: the event is refused and the target
// decides what happens. Without one, the default handling closes it.
void InstallerWindow::closeEvent(QCloseEvent* event) {
  if (const std::shared_ptr<ButtonTarget> target = target_.lock()) {
    event->ignore();
    target->closeWindow();
    return;
  }
  QWidget::closeEvent(event);
}

// Held weakly, so the window does not keep the target alive. Once it is gone, or before one is
// set, the buttons do nothing.
void InstallerWindow::setButtonTarget(std::weak_ptr<ButtonTarget> target) { target_ = std::move(target); }

void InstallerWindow::pressPrimary() {
  // The locked pointer keeps the target alive until its method returns, even if that call drops
  // the last other owner.
  const std::shared_ptr<ButtonTarget> target = target_.lock();
  if (!target) return;
  switch (buttonAction_) {
    case ButtonAction::primaryAction:
      target->primaryAction();
      break;
    case ButtonAction::closeWindow:
      target->closeWindow();
      break;
  }
}

void InstallerWindow::pressCancel() {
  if (const std::shared_ptr<ButtonTarget> target = target_.lock()) target->cancel();
}

void InstallerWindow::showWindow() {
  assertOwnThread(this);
  show();
  raise();
  activateWindow();
}

void InstallerWindow::setStatusText(const std::string& text) {
  assertOwnThread(this);
  statusLabel_->setText(qt(text));
  // Painted now: the step that follows may block the main thread (with the
  // plain tool runner the privileged install does), and the user must see
  // which step it is.
  statusLabel_->repaint();
}

// Repainted at once for the same reason as the status text.
void InstallerWindow::setDetailText(const std::string& text) {
  assertOwnThread(this);
  detailLabel_->setText(qt(text));
  detailLabel_->repaint();
}

void InstallerWindow::setProgressVisible(bool visible) {
  assertOwnThread(this);
  progress_->setVisible(visible);
}

void InstallerWindow::setProgressValue(double percent) {
  assertOwnThread(this);
  progress_->setValue(percent);
}

double InstallerWindow::progressValue() const { return progress_->value(); }

void InstallerWindow::setButtonTitle(const std::string& title) {
  assertOwnThread(this);
  actionButton_->setText(qt(title));
}

void InstallerWindow::setButtonEnabled(bool enabled) {
  assertOwnThread(this);
  actionButton_->setEnabled(enabled);
  actionButton_->setDefault(enabled);
}

// Changes only where the next press goes. The caption is separate, so a caller that gives the
// button a new meaning also has to call setButtonTitle.
void InstallerWindow::setButtonAction(ButtonAction action) {
  assertOwnThread(this);
  buttonAction_ = action;
}

void InstallerWindow::startSpinner() {
  assertOwnThread(this);
  spinner_->startAnimation();
}

void InstallerWindow::stopSpinner() {
  assertOwnThread(this);
  spinner_->stopAnimation();
}

// Blocks the caller until the alert is dismissed, but exec() runs an event loop of its own, so
// timers and calls posted to this thread can still run before it returns.
void InstallerWindow::runAlert(const std::string& messageText, const std::string& informativeText) {
  assertOwnThread(this);
  QMessageBox alert(QMessageBox::Warning, windowTitle(), qt(messageText), QMessageBox::NoButton, this);
  alert.setTextFormat(Qt::PlainText);
  alert.setInformativeText(qt(informativeText));
  // The label is looked up by Qt's internal object name and has to come after setInformativeText,
  // which creates it. If it is not found, the alert is still shown, without these adjustments.
  if (auto* informative = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    informative->setTextFormat(Qt::PlainText);
    // The box sizes a wrapping label narrowly; failure texts read better wider.
    informative->setMinimumWidth(
        std::min(alertTextWidth, informative->fontMetrics().horizontalAdvance(informative->text())));
  }
  // The single button is both default and escape button, so Return, Escape and closing the box all
  // dismiss the alert.
  QPushButton* ok = alert.addButton(qt(messages::alertButton), QMessageBox::AcceptRole);
  alert.setDefaultButton(ok);
  alert.setEscapeButton(ok);
  alert.setWindowModality(Qt::ApplicationModal);
  alert.exec();
}

void InstallerWindow::terminate() { terminateApplication(); }

}  // namespace morvane
