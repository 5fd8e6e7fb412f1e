#pragma once
// The SIGCHLD disposition that `run` relies on.

namespace morvane {

// Puts SIGCHLD back to its default disposition, without SA_NOCLDWAIT. An
// ignored SIGCHLD survives exec, so a parent can hand it on; while it holds,
// the system reaps every child itself and no wait can learn a tool's exit
// status. Call once when the program starts, before any tool runs.
void restoreDefaultChildSignal();

}  // namespace morvane
