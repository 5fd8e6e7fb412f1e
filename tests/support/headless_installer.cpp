// The installer's whole road without a window, for fault tests inside the
// sandbox: the controller with its real services and a view that prints every
// change. It presses the primary button whenever the installer is idle and a
// release is on offer, up to --presses times (default 1), dismisses alerts at
// once, and ends at the first idle state after the last press. The last line
// is "state: <Offered|Finished|Cancelled|Failed>".
//
//   headless_installer [--presses N] [--no-fetch-retry]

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
  std::string status;
  bool terminated = false;

  void showWindow() override {}
  void setStatusText(const std::string& text) override {
    if (text.rfind("正在下载 ", 0) == 0 && text.find(" MB") != std::string::npos) {
      lastProgress_ = text;  // progress lines are many; print only the last one
    } else {
      flushProgress();
      std::cout << "status: " << text << std::endl;
    }
    status = text;
  }
  void setDetailText(const std::string& text) override {
    flushProgress();
    std::cout << "detail: " << text << std::endl;
  }
  void setProgressVisible(bool) override {}
  void setProgressValue(double) override {}
  void setButtonTitle(const std::string& title) override { std::cout << "button: " << title << std::endl; }
  void setButtonEnabled(bool) override {}
  void setButtonAction(ButtonAction) override {}
  void startSpinner() override {}
  void stopSpinner() override {}
  void runAlert(const std::string& messageText, const std::string& informativeText) override {
    flushProgress();
    std::cout << "alert: " << messageText << " | " << informativeText << std::endl;
  }
  void terminate() override { terminated = true; }

  void flushProgress() {
    if (lastProgress_.empty()) return;
    std::cout << "status: " << lastProgress_ << std::endl;
    lastProgress_.clear();
  }

 private:
  std::string lastProgress_;
};

// The idle phase the run ended in, as the fault rows name it.
std::string stateName(Phase phase) {
  switch (phase) {
    case Phase::finished:
      return "Finished";
    case Phase::cancelled:
      return "Cancelled";
    case Phase::failed:
      return "Failed";
    default:
      return "Offered";
  }
}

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

  const auto waitUntilIdle = [&] {
    return queue->runUntil([&] { return !controller->isWorking(); }, std::chrono::minutes(10));
  };
  controller->fetchMetadata();
  if (!waitUntilIdle()) return 3;
  for (int press = 0; press < presses && controller->release() && !controller->finished(); ++press) {
    controller->primaryAction();
    if (!waitUntilIdle()) return 3;
  }
  view.flushProgress();
  std::cout << "state: " << stateName(controller->phase()) << std::endl;
  return 0;
}
