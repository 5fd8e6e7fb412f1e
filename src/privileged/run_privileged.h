#pragma once
// The privileged run: the install script run as administrator through
// osascript. Blocks the calling thread while the tool runs.

#include <string>

#include "privileged/install_script.h"
#include "privileged/write_install_script.h"
#include "tools/run.h"

namespace morvane {

enum class PrivilegedRunOutcome { finished, cancelled, failed };

struct PrivilegedRun {
  PrivilegedRunOutcome outcome;
  std::string output;  // the tool's output, trimmed; what a failure shows
};

// What osascript starts with for the privileged run: PATH, and LANG when the
// installer has one (`lang`), so that its messages keep their encoding;
// nothing else of the installer's environment, which the user controls.
ToolEnvironment privilegedRunEnvironment(const char* lang);

// Runs `script` as administrator through osascript, with
// privilegedRunEnvironment: root runs its own copy of
// the file, and only when that copy is the text that was written (else it
// writes `texts.scriptChanged`). Blocks until
// the user has answered the administrator prompt and the script has ended. A
// refused prompt is cancelled; any other failure is failed.
PrivilegedRun runPrivileged(const InstallScript& script, const ScriptTexts& texts, const ToolRunner& run);

}  // namespace morvane
