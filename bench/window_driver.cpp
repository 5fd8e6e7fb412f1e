// Drives the installer's real window and controller (or a bare window) and
// prints timings, for bench/run. Three modes:
//
//   bench_window bare     a plain 520 x 330 window; prints the seconds from
//                         process start to its first paint event, then exits
//   bench_window launch   the installer as the app starts it; prints the seconds
//                         from process start to the offer (the status after the
//                         manifest reply), and to the window's first paint
//   bench_window road     the installer; presses the primary button once it is
//                         offered and runs until the status reads "安装完成";
//                         prints the seconds from the press, and how many
//                         progress values reached the main thread per second
//   bench_window answer   the installer, asked over and over from another
//                         thread for what a screen reader reads (the window's
//                         accessible name and the status label's text, which
//                         the window answers on its main thread); once
//                         offered, 0.5 s of calm calls, then the press, then
//                         on until the status reads "已取消安装" (run it
//                         with the administrator prompt refused); prints the
//                         median calm call and the longest call begun between
//                         the press and the cancelled state, in seconds
//
// "Process start" is the instant that the caller writes into
// MORVANE_BENCH_T0 (seconds since the epoch, as bash's $EPOCHREALTIME gives
// it) just before starting the program, so that loading Qt counts as well.
// Without it, the time at the top of main is used.
//
// Output lines are "name value". A failure alert, or no offer at all, ends the
// program with status 1 and the message on stderr. Run it offscreen
// (QT_QPA_PLATFORM=offscreen) or on a display; the road needs the sandbox.

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "build_config.h"
#include "installer/installer_controller.h"
#include "installer/messages.h"
#include "platform/url_session.h"
#include "window/icon_view.h"
#include "window/installer_window.h"
#include "window/main_menu.h"
#include "window/qt_main_queue.h"
#include "window/waiting_tool_runner.h"

namespace morvane {
namespace {

using WallClock = std::chrono::system_clock;
using Clock = std::chrono::steady_clock;

// Wall time is only used against the caller's stamp; every interval inside the
// process is measured on the steady clock.
double secondsSinceStart(double fallbackStart) {
  const double now = std::chrono::duration<double>(WallClock::now().time_since_epoch()).count();
  if (const char* stamp = std::getenv("MORVANE_BENCH_T0"); stamp != nullptr && *stamp != '\0') {
    char* end = nullptr;
    const double start = std::strtod(stamp, &end);
    if (end != stamp) return now - start;
  }
  return now - fallbackStart;
}

double wallNow() { return std::chrono::duration<double>(WallClock::now().time_since_epoch()).count(); }

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Prints and leaves at once: what comes after the measured instant (tearing
// down Qt, joining the session) is no part of either figure.
[[noreturn]] void printAndExit(const std::string& lines, int status) {
  std::fputs(lines.c_str(), status == 0 ? stdout : stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

std::string line(const char* name, double value) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %.6f\n", name, value);
  return text;
}

bool isOfferStatus(std::string_view text) {
  // The update offer's text up to its first value.
  static const std::string update = [] {
    const std::string marked = messages::updateAvailable("\x01", "\x01");
    return marked.substr(0, marked.find('\x01'));
  }();
  return text.starts_with(messages::latestVersionPrefix) || text.starts_with(messages::installedPrefix) ||
         text.starts_with(update);
}

// A window of the installer's size that notes its first paint.
class BareWindow final : public QWidget {
 public:
  explicit BareWindow(double processStart)
      : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowCloseButtonHint),
        processStart_(processStart) {
    setFixedSize(520, 330);
    setWindowTitle(QStringLiteral("bench"));
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    printAndExit(line("first_paint", secondsSinceStart(processStart_)), 0);
  }

 private:
  double processStart_;
};

// Notes the first paint of a widget without changing its class.
class FirstPaint final : public QObject {
 public:
  explicit FirstPaint(double processStart) : processStart_(processStart) {}
  std::optional<double> seconds;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seconds) seconds = secondsSinceStart(processStart_);
    return QObject::eventFilter(watched, event);
  }

 private:
  double processStart_;
};

enum class Mode { launch, road, answer };

// Asks the window, from a thread of its own, what a screen reader would ask:
// each call is queued to the main thread, which reads the accessible name of
// the window and the text of its status label, and the thread waits for the
// answer before it asks again (2 ms later). Every call's start and length are
// kept.
class AnswerProbe {
 public:
  struct Call {
    Clock::time_point start;
    Clock::duration length;
  };

  explicit AnswerProbe(QWidget& window) : window_(window) {
    thread_ = std::thread([this] { ask(); });
  }
  ~AnswerProbe() { stop(); }

  // Stops asking (on the main thread: a call in flight is not waited for).
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    answer_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The calls begun within [from, to]; call after stop().
  std::vector<Call> callsBetween(Clock::time_point from, Clock::time_point to) const {
    std::vector<Call> picked;
    for (const Call& call : calls_) {
      if (call.start >= from && call.start <= to) picked.push_back(call);
    }
    return picked;
  }

 private:
  void ask() {
    for (;;) {
      const Clock::time_point start = Clock::now();
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        answered_ = false;
      }
      QMetaObject::invokeMethod(
          &window_,
          [this] {
            // What a screen reader's first questions read: the window and the status.
            if (QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&window_)) {
              QString read = window->text(QAccessible::Name);
              for (int i = 0; i < window->childCount(); ++i) {
                if (QAccessibleInterface* child = window->child(i)) read += child->text(QAccessible::Name);
              }
            }
            {
              std::lock_guard lock(mutex_);
              answered_ = true;
            }
            answer_.notify_all();
          },
          Qt::QueuedConnection);
      {
        std::unique_lock lock(mutex_);
        answer_.wait(lock, [this] { return answered_ || stopping_; });
        if (!answered_) return;
      }
      calls_.push_back({start, Clock::now() - start});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  QWidget& window_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable answer_;
  bool answered_ = false;
  bool stopping_ = false;
  std::vector<Call> calls_;  // the probe's thread only, until it is joined
};

// Passes everything on to the real window and watches the states go by.
class WatchingView final : public ViewSurface {
 public:
  WatchingView(InstallerWindow& window, Mode mode, double processStart, const FirstPaint& paint)
      : window_(window), mode_(mode), processStart_(processStart), paint_(paint) {}

  void showWindow() override { window_.showWindow(); }

  void setStatusText(const std::string& text) override {
    window_.setStatusText(text);
    if (!offered_ && isOfferStatus(text)) {
      offered_ = true;
      onOffered();
    } else if (text == messages::verifying && !downloadEnded_) {
      downloadEnded_ = Clock::now();
    } else if (text == messages::installing && !stageEnded_) {
      stageEnded_ = Clock::now();
    } else if (text == messages::finishedStatus && pressed_) {
      onFinished();
    } else if (text == messages::cancelledStatus && pressed_ && mode_ == Mode::answer) {
      onCancelled();
    }
  }

  void setDetailText(const std::string& text) override { window_.setDetailText(text); }
  void setProgressVisible(bool visible) override { window_.setProgressVisible(visible); }

  void setProgressValue(double percent) override {
    window_.setProgressValue(percent);
    if (pressed_ && !downloadEnded_) progressTimes_.push_back(Clock::now());
  }

  void setButtonTitle(const std::string& title) override { window_.setButtonTitle(title); }
  void setButtonEnabled(bool enabled) override { window_.setButtonEnabled(enabled); }
  void setButtonAction(ButtonAction action) override { window_.setButtonAction(action); }
  void startSpinner() override { window_.startSpinner(); }
  void stopSpinner() override { window_.stopSpinner(); }

  // Nobody would dismiss a modal alert here: a failure ends the run.
  void runAlert(const std::string& messageText, const std::string& informativeText) override {
    printAndExit("failed: " + messageText + " / " + informativeText + "\n", 1);
  }

  void terminate() override { window_.terminate(); }

  void noteFetchStart() { fetchStart_ = Clock::now(); }

 private:
  void onOffered() {
    if (mode_ == Mode::launch) {
      std::string out = line("offered", secondsSinceStart(processStart_));
      out += line("fetch_to_offer", seconds(Clock::now() - fetchStart_));
      if (paint_.seconds) out += line("first_paint", *paint_.seconds);
      printAndExit(out, 0);
    }
    std::chrono::milliseconds calm{0};
    if (mode_ == Mode::answer) {
      calmFrom_ = Clock::now();
      probe_ = std::make_unique<AnswerProbe>(window_);
      calm = std::chrono::milliseconds(500);
    }
    // Pressed on a later turn of the event loop, as a person's click would
    // come: the reply's handler has returned by then.
    QTimer::singleShot(calm, &window_, [this] {
      pressed_ = Clock::now();
      window_.actionButton()->click();
    });
  }

  // The call in flight when the cancelled state came is answered once the
  // controller returns; it still counts, so the probe stops a little later.
  void onCancelled() {
    const Clock::time_point cancelled = Clock::now();
    QTimer::singleShot(100, &window_, [this, cancelled] {
      probe_->stop();
      std::vector<AnswerProbe::Call> calm = probe_->callsBetween(calmFrom_, *pressed_);
      const std::vector<AnswerProbe::Call> working = probe_->callsBetween(*pressed_, cancelled);
      if (calm.empty() || working.empty()) printAndExit("failed: the probe made no calls\n", 1);
      std::sort(calm.begin(), calm.end(), [](const auto& a, const auto& b) { return a.length < b.length; });
      const auto longest = std::max_element(working.begin(), working.end(),
                                            [](const auto& a, const auto& b) { return a.length < b.length; });
      std::string out = line("calm_call", seconds(calm[calm.size() / 2].length));
      out += line("longest_unanswered", seconds(longest->length));
      out += line("calls", static_cast<double>(working.size()));
      printAndExit(out, 0);
    });
  }

  void onFinished() {
    const Clock::time_point end = Clock::now();
    std::string out = line("road", seconds(end - *pressed_));
    if (downloadEnded_) out += line("download", seconds(*downloadEnded_ - *pressed_));
    if (downloadEnded_ && stageEnded_) out += line("verify_and_unpack", seconds(*stageEnded_ - *downloadEnded_));
    if (stageEnded_) out += line("install", seconds(end - *stageEnded_));
    // The busiest second: the most values within any one-second window.
    std::size_t busiest = 0;
    for (std::size_t first = 0, last = 0; last < progressTimes_.size(); ++last) {
      while (progressTimes_[last] - progressTimes_[first] >= std::chrono::seconds(1)) ++first;
      busiest = std::max(busiest, last - first + 1);
    }
    out += line("progress_values", static_cast<double>(progressTimes_.size()));
    out += line("progress_busiest_second", static_cast<double>(busiest));
    if (progressTimes_.size() >= 2) {
      const double span = seconds(progressTimes_.back() - progressTimes_.front());
      if (span > 0) out += line("progress_per_second", static_cast<double>(progressTimes_.size() - 1) / span);
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    // A normal exit: the peak memory is read when the process ends.
    QCoreApplication::exit(0);
  }

  InstallerWindow& window_;
  const Mode mode_;
  const double processStart_;
  const FirstPaint& paint_;
  bool offered_ = false;
  Clock::time_point fetchStart_{};
  std::optional<Clock::time_point> pressed_;
  std::optional<Clock::time_point> downloadEnded_;
  std::optional<Clock::time_point> stageEnded_;
  std::vector<Clock::time_point> progressTimes_;
  Clock::time_point calmFrom_{};
  std::unique_ptr<AnswerProbe> probe_;
};

int runInstaller(QApplication& app, Mode mode, double processStart) {
  // The same order as the app: menu, then on the loop's first turn the window,
  // the controller, show, fetch.
  QApplication::setWindowIcon(applicationIcon());
  QApplication::setQuitOnLastWindowClosed(true);
  const MainMenu menu = buildMainMenu();

  FirstPaint paint(processStart);
  std::unique_ptr<InstallerWindow> window;
  std::unique_ptr<WatchingView> view;
  std::shared_ptr<InstallerController> controller;

  QTimer::singleShot(0, &app, [&] {
    Product product = Product::servedFrom(kUpdateOrigin, kBundleId);
    window = std::make_unique<InstallerWindow>(product.appName, QApplication::windowIcon());
    window->addAction(menu.quit);
    window->installEventFilter(&paint);
    view = std::make_unique<WatchingView>(*window, mode, processStart, paint);

    auto queue = std::make_shared<QtMainQueue>();
    ControllerServices services = ControllerServices::system(queue, std::move(product));
    services.run = waitingToolRunner(std::move(services.run), queue);
    controller = InstallerController::create(*view, std::move(services));
    window->setButtonTarget(controller);
    view->showWindow();
    view->noteFetchStart();
    controller->fetchMetadata();
  });

  // A road of a 1 GiB archive takes seconds; no state for this long is a hang.
  QTimer::singleShot(std::chrono::minutes(5), &app,
                     [] { printAndExit("failed: no offer or no end within 5 minutes\n", 1); });

  const int status = QApplication::exec();
  controller.reset();
  return status;
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
  const double processStart = morvane::wallNow();
  const std::string_view mode = argc == 2 ? std::string_view(argv[1]) : std::string_view();
  if (mode != "bare" && mode != "launch" && mode != "road" && mode != "answer") {
    std::fprintf(stderr, "usage: %s bare|launch|road|answer\n", argv[0]);
    return 2;
  }
  // As the app's main does (the bare window has no session to make).
  if (mode != "bare") morvane::platform::UrlSession::shared();
  QApplication app(argc, argv);
  if (mode == "bare") {
    morvane::BareWindow window(processStart);
    window.show();
    window.raise();
    window.activateWindow();
    return QApplication::exec();
  }
  const morvane::Mode run = mode == "launch" ? morvane::Mode::launch
                            : mode == "road"   ? morvane::Mode::road
                                               : morvane::Mode::answer;
  return morvane::runInstaller(app, run, processStart);
}
