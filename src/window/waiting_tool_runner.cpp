#include "window/waiting_tool_runner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace morvane {
namespace {

RunResult runWhileWaiting(const ToolRunner& runner, QtMainQueue& queue, const std::string& executable,
                          const std::vector<std::string>& arguments, const ToolEnvironment& environment) {
  const QtMainQueue::Hold hold(queue);
  QEventLoop loop;
  std::optional<RunResult> result;  // written by the tool's thread, read after joining it
  std::thread tool;
  try {
    tool = std::thread([&] {
      result = runner(executable, arguments, environment);
      // Queued, so that the loop is left on its own thread; an end that comes
      // before the loop runs is delivered once it does.
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the tool runs here, and the window waits with it.
    RunResult here = runner(executable, arguments, environment);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return here;
  }
  // Returns early only when the whole application is quitting; the join then
  // waits for the tool without an event loop.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  tool.join();
  // The keys and clicks that came while the tool ran, now that it has ended
  // and before the caller goes on: an Escape or a press on 取消 reaches the
  // controller before the step's next tool, which it then does not start.
  // The queue is still held, so what they ask of the controller waits for
  // the step as the other requests do.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return std::move(*result);
}

}  // namespace

ToolRunner waitingToolRunner(ToolRunner runner, std::shared_ptr<QtMainQueue> queue) {
  return [runner = std::move(runner), queue = std::move(queue)](const std::string& executable,
                                                                const std::vector<std::string>& arguments,
                                                                const ToolEnvironment& environment) {
    return runWhileWaiting(runner, *queue, executable, arguments, environment);
  };
}

}  // namespace morvane
