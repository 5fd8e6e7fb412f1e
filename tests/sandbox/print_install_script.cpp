// Prints what the installer hands to osascript, for the sandbox tests:
//   print_install_script script STAGED_APP   the install script's text
//   print_install_script command SCRIPT      the privileged-run AppleScript line
#include <iostream>
#include <string_view>

#include "build_config.h"
#include "install/install_script.h"
#include "installer/product.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "script") {
    std::cout << morvane::installScriptText(
        argv[2], morvane::Product::servedFrom(morvane::kUpdateOrigin, morvane::kBundleId).installTarget());
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "command") {
    std::cout << morvane::privilegedRunCommand(argv[2]);
    return 0;
  }
  std::cerr << "usage: print_install_script script STAGED_APP | command SCRIPT_PATH\n";
  return 2;
}
