#pragma once
// The installer's single window: the Qt implementation of the view surface.
//
// Content 520 x 330, titled and closable only, centred once. Eight views, in
// stacking order: icon, title, status, detail, progress bar, spinner, primary
// button, cancel button, placed by the anchor table in installer_window.cpp.
// The window starts in the look of the Preparing state; afterwards only the
// view-surface operations change it. Main thread only.

#include <QIcon>
#include <QWidget>
#include <memory>
#include <string>

#include "installer/view_surface.h"

class QLabel;
class QPushButton;

namespace morvane {

class AnchorLayout;
class IconView;
class ProgressBar;
class Spinner;

class InstallerWindow final : public QWidget, public ViewSurface {
 public:
  // `icon` is the program's own icon; a null icon leaves the icon view empty.
  InstallerWindow(const std::string& appName, const QIcon& icon, QWidget* parent = nullptr);
  ~InstallerWindow() override;

  // Where button presses go. Held weakly: presses after the target is gone do nothing.
  void setButtonTarget(std::weak_ptr<ButtonTarget> target);

  // ViewSurface
  void showWindow() override;
  void setStatusText(const std::string& text) override;
  void setDetailText(const std::string& text) override;
  void setProgressVisible(bool visible) override;
  void setProgressValue(double percent) override;
  void setButtonTitle(const std::string& title) override;
  void setButtonEnabled(bool enabled) override;
  void setButtonAction(ButtonAction action) override;
  void startSpinner() override;
  void stopSpinner() override;
  void runAlert(const std::string& messageText, const std::string& informativeText) override;
  void terminate() override;

  // The views, for tests and for reading the window as a screen reader does.
  IconView* iconView() const { return iconView_; }
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* statusLabel() const { return statusLabel_; }
  QLabel* detailLabel() const { return detailLabel_; }
  ProgressBar* progress() const { return progress_; }
  Spinner* spinner() const { return spinner_; }
  QPushButton* actionButton() const { return actionButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  AnchorLayout* anchorLayout() const { return layout_; }
  double progressValue() const;
  ButtonAction buttonAction() const { return buttonAction_; }

 protected:
  void changeEvent(QEvent* event) override;
  // Closing the window (its close button, the window manager, the system)
  // goes to the target's `closeWindow`, which ends the program now or once
  // the step under way has returned; the window stays open until then.
  // Without a target the window closes as any other.
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildUI(const std::string& appName, const QIcon& icon);
  void applyLabelColours();
  void pressPrimary();
  void pressCancel();

  std::weak_ptr<ButtonTarget> target_;
  ButtonAction buttonAction_ = ButtonAction::primaryAction;

  IconView* iconView_ = nullptr;
  QLabel* titleLabel_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* detailLabel_ = nullptr;
  ProgressBar* progress_ = nullptr;
  Spinner* spinner_ = nullptr;
  QPushButton* actionButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  AnchorLayout* layout_ = nullptr;
};

// The colours of secondary and tertiary labels: the palette's text colour
// blended toward its background, so that they follow light and dark themes.
QColor secondaryLabelColour(const QPalette& palette);
QColor tertiaryLabelColour(const QPalette& palette);

// Ends the application at once: every running event loop returns, a modal
// alert's included, and so does QApplication::exec. The controller's end;
// requests from outside go through it (see QuitRequestFilter).
void terminateApplication();

}  // namespace morvane
