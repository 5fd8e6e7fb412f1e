#pragma once
// The name of root's folder that an install script was written with (its
// WORK_NAME line), which the installer chooses afresh for every install.

#include <sstream>
#include <string>

namespace morvane::test_support {

inline std::string workFolderNameOf(const std::string& scriptText) {
  const std::string prefix = "WORK_NAME='";
  std::istringstream lines(scriptText);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix) && line.ends_with("'")) return line.substr(prefix.size(), line.size() - prefix.size() - 1);
  }
  return {};
}

}  // namespace morvane::test_support
