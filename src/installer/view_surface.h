#pragma once
// Everything the installer's logic does to its window goes through this
// surface. The Qt window implements it; tests use a recording one.

#include <string>

namespace morvane {

enum class ButtonAction { primaryAction, closeWindow };

class ViewSurface {
 public:
  virtual ~ViewSurface() = default;

  // window: make key and bring to front.
  virtual void showWindow() = 0;
  // statusLabel, detailLabel.
  virtual void setStatusText(const std::string& text) = 0;
  virtual void setDetailText(const std::string& text) = 0;
  // progress: a bar from 0 to 100; the value is kept as given (not clamped).
  virtual void setProgressVisible(bool visible) = 0;
  virtual void setProgressValue(double percent) = 0;
  // actionButton.
  virtual void setButtonTitle(const std::string& title) = 0;
  virtual void setButtonEnabled(bool enabled) = 0;
  virtual void setButtonAction(ButtonAction action) = 0;
  // spinner: visible only while animating.
  virtual void startSpinner() = 0;
  virtual void stopSpinner() = 0;
  // A warning alert with one button "好"; returns when the user dismissed it.
  virtual void runAlert(const std::string& messageText, const std::string& informativeText) = 0;
  // Ends the application.
  virtual void terminate() = 0;
};

// What the window's buttons call.
class ButtonTarget {
 public:
  virtual ~ButtonTarget() = default;
  virtual void primaryAction() = 0;
  virtual void closeWindow() = 0;
  virtual void cancel() = 0;
};

}  // namespace morvane
