#pragma once
// The privileged run: the install script run as administrator through
// osascript. Blocks the calling thread while the tool runs.

#include <optional>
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
}  // namespace privileged_failure

using PrivilegedFailure =
    std::variant<privileged_failure::NotPrepared, privileged_failure::Refused, privileged_failure::Failed>;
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

// The folder that a failed run's output (`Failed::output`) names as keeping
// old copies: what follows the last `texts.oldCopiesKept`, to the end of its
// line, without osascript's " (status)" after it. None when it names none.
// Root names it whenever it could neither put the old copies back nor hand
// them over where it made its folder, also when the new copy is in place.
std::optional<std::string> oldCopiesKeptIn(const std::string& output, const ScriptTexts& texts);

}  // namespace morvane
