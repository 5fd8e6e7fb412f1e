#pragma once
// A tool runner for the thread of the window. Each call runs the tool through
// the given runner on a thread of its own and, until the tool has ended, keeps
// the calling thread in an event loop that takes no user input: the window
// goes on painting, its timers (the spinner) and accessibility requests are
// served, and keys and clicks wait until the tool has ended; they are handed
// to the window then, before the call returns, so that the caller learns of a
// cancel before it starts another tool. The main queue is held for the whole
// call, so nothing posted to it (the controller's work) runs inside it; what
// the window asks of the controller meanwhile (a press, a close, a quit) the
// controller holds until its step has returned. Like the runner it wraps, a
// call returns once the tool has ended.
//
// Call it on the thread that runs the Qt event loop and owns `queue`. The
// wrapped runner runs on another thread and must touch no widget.

#include <memory>

#include "tools/run.h"
#include "window/qt_main_queue.h"

namespace morvane {

ToolRunner waitingToolRunner(ToolRunner runner, std::shared_ptr<QtMainQueue> queue);

}  // namespace morvane
