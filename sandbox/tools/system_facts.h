#pragma once
// The sandbox's Mac, as sw_vers and sysctl report it: a setting file each in
// /etc/morvane-sandbox (or in $MORVANE_SYSTEM_FACTS, for the stand-ins' own
// tests), its first line the value; a missing or empty file gives the
// default, a Mac on which every release of the tests runs.
//
//   macos-version   14.4     what sw_vers -productVersion says
//   darwin-release  23.4.0   what sysctl -n kern.osrelease says
//   processor       arm64    arm64 (Apple silicon) or intel

#include <cstdlib>
#include <fstream>
#include <string>

namespace sandbox {

inline std::string systemFact(const std::string& name, const std::string& byDefault) {
  const char* folder = std::getenv("MORVANE_SYSTEM_FACTS");
  std::ifstream file(std::string(folder != nullptr && *folder != '\0' ? folder : "/etc/morvane-sandbox") + "/" + name);
  std::string line;
  if (!file || !std::getline(file, line)) return byDefault;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
  return line.empty() ? byDefault : line;
}

}  // namespace sandbox
