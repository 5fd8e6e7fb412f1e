// The installer's whole road without a window, for fault tests inside the
// sandbox: the controller with its real services and a view that prints every
// change. It presses the primary button whenever the installer is idle and a
// release is on offer, up to --presses times (default 1), dismisses alerts at
// once, and ends at the first idle state after the last press. Each phase it
// enters prints "state: <name>" (the phase's row, installer_state.h) before
// that phase's texts, so the last such line is the phase the run ended in.
//
//   headless_installer [--presses N] [--team TEAM_ID]

#include <cstdlib>
#include <iostream>
#include <string>

#include "build_config.h"
#include "installer/installer_controller.h"
#include "platform/main_queue.h"
#include "tools/child_signal.h"

namespace {

using namespace morvane;

class PrintingView final : public ViewSurface {
 public:
  // The controller whose phase each change is reported with; from here on
  // every phase it enters prints its state line.
  void watch(const InstallerController& controller) {
    controller_ = &controller;
    notePhase();
  }

  void showWindow() override {}
  void setStatusText(const std::string& text) override {
    const bool entered = notePhase();
    if (!entered && phase_ == Phase::downloading) {
      lastProgress_ = text;  // progress lines are many; print only the last one
      return;
    }
    flushProgress();
    std::cout << "status: " << text << std::endl;
  }
  void setDetailText(const std::string& text) override {
    notePhase();
    flushProgress();
    std::cout << "detail: " << text << std::endl;
  }
  void setProgressVisible(bool) override { notePhase(); }
  void setProgressValue(double) override { notePhase(); }
  void setButtonTitle(const std::string& title) override {
    notePhase();
    std::cout << "button: " << title << std::endl;
  }
  void setButtonEnabled(bool) override { notePhase(); }
  void setButtonAction(ButtonAction) override { notePhase(); }
  void startSpinner() override { notePhase(); }
  void stopSpinner() override { notePhase(); }
  void runAlert(const std::string& messageText, const std::string& informativeText) override {
    notePhase();
    flushProgress();
    std::cout << "alert: " << messageText << " | " << informativeText << std::endl;
  }
  void terminate() override {}

  void flushProgress() {
    if (lastProgress_.empty()) return;
    std::cout << "status: " << lastProgress_ << std::endl;
    lastProgress_.clear();
  }

  // Prints the state line when the controller has entered another phase
  // since the last one printed; true then.
  bool notePhase() {
    if (!controller_) return false;
    const Phase now = controller_->state().phase;
    if (printed_ && now == phase_) return false;
    flushProgress();
    std::cout << "state: " << phaseName(now) << std::endl;
    phase_ = now;
    printed_ = true;
    return true;
  }

 private:
  const InstallerController* controller_ = nullptr;
  Phase phase_ = Phase::preparing;
  bool printed_ = false;
  std::string lastProgress_;
};

}  // namespace

int main(int argc, char** argv) {
  // As the app does: a parent may have started us with SIGCHLD ignored.
  restoreDefaultChildSignal();
  int presses = 1;
  Product product = Product::servedFrom(kUpdateOrigin, kBundleId);
  product.teamId = kTeamId;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--presses" && i + 1 < argc) {
      presses = std::atoi(argv[++i]);
    } else if (argument == "--team" && i + 1 < argc) {
      product.teamId = argv[++i];  // the signing team that the install requires
    } else {
      std::cerr << "usage: headless_installer [--presses N] [--team TEAM_ID]" << std::endl;
      return 2;
    }
  }

  PrintingView view;
  auto queue = std::make_shared<platform::ManualMainQueue>();
  auto controller = InstallerController::create(view, ControllerServices::system(queue, std::move(product)));
  view.watch(*controller);

  const auto waitUntilIdle = [&] {
    return queue->runUntil([&] { return !controller->isWorking(); }, std::chrono::minutes(10));
  };
  controller->fetchMetadata();
  if (!waitUntilIdle()) return 3;
  for (int press = 0;
       press < presses && controller->state().release && controller->state().phase != Phase::finished; ++press) {
    controller->primaryAction();
    if (!waitUntilIdle()) return 3;
  }
  view.notePhase();
  view.flushProgress();
  return 0;
}
