#pragma once
// A view surface that records every call and keeps the current state, so a
// test reads as "after this event, the window shows this".

#include <functional>
#include <string>
#include <vector>

#include "installer/view_surface.h"

namespace morvane::test_support {

struct Alert {
  std::string messageText;
  std::string informativeText;
  bool operator==(const Alert&) const = default;
};

class RecordingView final : public ViewSurface {
 public:
  // Current state.
  std::string status;
  std::string detail;
  bool progressVisible = true;  // deliberately not the Preparing state: construction must set it
  double progressValue = -1;
  std::string buttonTitle;
  bool buttonEnabled = false;
  ButtonAction buttonAction = ButtonAction::closeWindow;
  bool spinnerRunning = true;
  int windowShown = 0;
  bool terminated = false;
  std::vector<Alert> alerts;
  // Every status text in order, to check transitions that pass by.
  std::vector<std::string> statusHistory;
  // Runs inside runAlert, while the alert would be on screen.
  std::function<void(const Alert&)> onAlert;

  void showWindow() override { ++windowShown; }
  void setStatusText(const std::string& text) override {
    status = text;
    statusHistory.push_back(text);
  }
  void setDetailText(const std::string& text) override { detail = text; }
  void setProgressVisible(bool visible) override { progressVisible = visible; }
  void setProgressValue(double percent) override { progressValue = percent; }
  void setButtonTitle(const std::string& title) override { buttonTitle = title; }
  void setButtonEnabled(bool enabled) override { buttonEnabled = enabled; }
  void setButtonAction(ButtonAction action) override { buttonAction = action; }
  void startSpinner() override { spinnerRunning = true; }
  void stopSpinner() override { spinnerRunning = false; }
  void runAlert(const std::string& messageText, const std::string& informativeText) override {
    alerts.push_back({messageText, informativeText});
    if (onAlert) onAlert(alerts.back());
  }
  void terminate() override { terminated = true; }
};

}  // namespace morvane::test_support
