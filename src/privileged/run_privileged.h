#pragma once
// The privileged run: the install script run as administrator through
// osascript. Blocks the calling thread while the tool runs.

#include <string>
#include <variant>

#include "platform/error.h"
#include "platform/result.h"
#include "privileged/install_script.h"
#include "privileged/write_install_script.h"
#include "tools/run.h"

namespace morvane {

// Why the new copy is not installed and opened.
namespace privileged_failure {
struct NotPrepared {  // the install script (or the user it is for) could not be made ready
  platform::Error error;
};
struct Refused {};  // the administrator prompt was refused: nothing changed
struct Failed {     // the script (or opening the new copy) failed
  std::string output;  // the tool's output, trimmed
};
struct OldCopiesKept {  // the new copy is in place; old copies could not go to the Trash
  std::string folder;   // the folder that keeps them
};
}  // namespace privileged_failure

using PrivilegedFailure = std::variant<privileged_failure::NotPrepared, privileged_failure::Refused,
                                       privileged_failure::Failed, privileged_failure::OldCopiesKept>;
using PrivilegedResult = platform::Result<void, PrivilegedFailure>;

// What osascript starts with for the privileged run: PATH, and LANG when the
// installer has one (`lang`), so that its messages keep their encoding;
// nothing else of the installer's environment, which the user controls.
ToolEnvironment privilegedRunEnvironment(const char* lang);

// Runs `script` as administrator through osascript, with
// privilegedRunEnvironment: root runs its own copy of
// the file, and only when that copy is the text that was written (else it
// writes `texts.scriptChanged`). Blocks until
// the user has answered the administrator prompt and the script has ended. A
// refused prompt is Refused; any other failure is Failed.
PrivilegedResult runPrivileged(const InstallScript& script, const ScriptTexts& texts, const ToolRunner& run);

}  // namespace morvane
