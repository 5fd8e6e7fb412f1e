#pragma once
// A tool runner for the thread of the window. Each call runs the tool through
// the given runner on a thread of its own and, until the tool has ended, keeps
// the calling thread in an event loop that takes no user input: the window
// goes on painting, its timers (the spinner) and accessibility requests are
// served, and keys and clicks wait until the call has returned. The main
// queue is held meanwhile, so nothing posted to it (the controller's work)
// runs inside the call. Like the runner it wraps, a call returns once the
// tool has ended.
//
// Call it on the thread that runs the Qt event loop and owns `queue`. The
// wrapped runner runs on another thread and must touch no widget.

#include <memory>

#include "tools/run.h"
#include "window/qt_main_queue.h"

namespace morvane {

ToolRunner waitingToolRunner(ToolRunner runner, std::shared_ptr<QtMainQueue> queue);

}  // namespace morvane
