// Sandbox stand-in for /usr/sbin/sysctl.
//
//   sysctl -n NAME...   each value on a line of its own
//   sysctl NAME...      each as "NAME: value"
// Names: kern.osrelease (system_facts.h: darwin-release, default 23.4.0),
// kern.ostype (Darwin), hw.optional.arm64 (1 when processor is arm64, the
// default; an Intel Mac has no such name). An unknown name: "sysctl: unknown
// oid 'NAME'" on standard error, and status 1 once every name was read.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "system_facts.h"

namespace {

std::optional<std::string> valueOf(std::string_view name) {
  if (name == "kern.osrelease") return sandbox::systemFact("darwin-release", "23.4.0");
  if (name == "kern.ostype") return "Darwin";
  if (name == "hw.optional.arm64") {
    const std::string processor = sandbox::systemFact("processor", "arm64");
    if (processor == "arm64") return "1";
    if (processor != "intel") {
      std::cerr << "sysctl: the sandbox's processor is neither arm64 nor intel: " << processor << "\n";
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool valuesOnly = false;
  if (argc > 1 && std::string_view(argv[1]) == "-n") {
    valuesOnly = true;
    first = 2;
  }
  if (first >= argc) {
    std::cerr << "usage: sysctl [-n] name ...\n(this sandbox's sysctl reads names alone)\n";
    return 1;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name.starts_with("-") || name.find('=') != std::string_view::npos) {
      std::cerr << "sysctl: this sandbox's sysctl neither takes " << name << " nor sets values\n";
      return 1;
    }
    const auto value = valueOf(name);
    if (!value) {
      std::cerr << "sysctl: unknown oid '" << name << "'\n";
      status = 1;
      continue;
    }
    if (valuesOnly) {
      std::cout << *value << "\n";
    } else {
      std::cout << name << ": " << *value << "\n";
    }
  }
  return status;
}
