/*
 * Resets the process-wide SIGCHLD action, so that waitpid in the tool runner can read exit
 * statuses.
 */
#include "tools/child_signal.h"

#include <csignal>

namespace morvane {

void restoreDefaultChildSignal() {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  defaultAction.sa_flags = 0;
  ::sigaction(SIGCHLD, &defaultAction, nullptr);
}

}  // namespace morvane
