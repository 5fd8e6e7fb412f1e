#include "privileged/run_privileged.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "privileged/install_script.h"

namespace morvane {
namespace {

// A refused administrator prompt is AppleScript's error -128, which osascript
// writes as the end of its error line, "(-128)", after a text in the user's
// language. When the script itself fails, osascript ends that line with the
// script's exit status instead, so "-128" or "cancel" anywhere else (the stage
// folder's UUID, a folder's name, the script's own output) is no refusal.
bool isRefusal(std::string_view trimmedOutput) {
  const auto lastBreak = trimmedOutput.find_last_of('\n');
  const std::string_view lastLine =
      lastBreak == std::string_view::npos ? trimmedOutput : trimmedOutput.substr(lastBreak + 1);
  return lastLine.ends_with("(-128)");
}

}  // namespace

ToolEnvironment privilegedRunEnvironment(const char* lang) {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  if (lang != nullptr && *lang != '\0') environment.push_back(std::string("LANG=") + lang);
  return environment;
}

PrivilegedResult runPrivileged(const InstallScript& script, const ScriptTexts& texts, const ToolRunner& run) {
  const RunResult result =
      run("/usr/bin/osascript", {"-e", privilegedRunCommand(script.path.string(), script.sha512Base64, script.sizeBytes, texts)},
          privilegedRunEnvironment(std::getenv("LANG")));
  std::string output = platform::trimmed(result.output);
  if (result.status == 0) return {};
  if (isRefusal(output)) return PrivilegedFailure(privileged_failure::Refused{});
  return PrivilegedFailure(privileged_failure::Failed{std::move(output)});
}

std::optional<std::string> oldCopiesKeptIn(const std::string& output, const ScriptTexts& texts) {
  if (texts.oldCopiesKept.empty()) return std::nullopt;
  const auto at = output.rfind(texts.oldCopiesKept);
  if (at == std::string::npos) return std::nullopt;
  std::string folder = output.substr(at + texts.oldCopiesKept.size());
  folder = folder.substr(0, folder.find('\n'));
  // osascript ends its error line with the script's status: " (1)".
  const auto open = folder.rfind(" (");
  if (open != std::string::npos && folder.size() > open + 3 && folder.back() == ')' &&
      folder.find_first_not_of("0123456789", open + 2) == folder.size() - 1) {
    folder.erase(open);
  }
  if (folder.empty()) return std::nullopt;
  return folder;
}

}  // namespace morvane
