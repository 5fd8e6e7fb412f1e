// Sandbox stand-in for /usr/bin/sw_vers.
//
//   sw_vers                  ProductName, ProductVersion, BuildVersion, a line each
//   sw_vers -productName     macOS
//   sw_vers -productVersion  the sandbox's macOS version (system_facts.h:
//                            macos-version, default 14.4)
//   sw_vers -buildVersion    a build number of the sandbox's own
// As on macOS 11 and later, SYSTEM_VERSION_COMPAT=1 in the environment makes
// a version of 11 or above read as 10.16. Anything else: usage, status 1.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "system_facts.h"

namespace {

std::string productVersion() {
  const std::string version = sandbox::systemFact("macos-version", "14.4");
  const char* compat = std::getenv("SYSTEM_VERSION_COMPAT");
  if (compat != nullptr && std::string_view(compat) == "1" && std::atoi(version.c_str()) >= 11) return "10.16";
  return version;
}

constexpr const char* kBuild = "23E000";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    std::cout << "ProductName:\t\tmacOS\nProductVersion:\t\t" << productVersion() << "\nBuildVersion:\t\t" << kBuild
              << "\n";
    return 0;
  }
  const std::string_view option = argv[1];
  if (argc == 2 && option == "-productName") {
    std::cout << "macOS\n";
  } else if (argc == 2 && option == "-productVersion") {
    std::cout << productVersion() << "\n";
  } else if (argc == 2 && option == "-buildVersion") {
    std::cout << kBuild << "\n";
  } else {
    std::cerr << "usage: sw_vers [-productName|-productVersion|-buildVersion]\n"
                 "(this sandbox's sw_vers knows nothing else)\n";
    return 1;
  }
  return 0;
}
