// Prints what the installer hands to the privileged run, so that the
// command-line road of bench/run and the sandbox tests install with the very
// same script and command:
//   bench_install_script script ARCHIVE SHA512_BASE64 APP_NAME [TEAM_ID]
//       the install script for the archive (the app at its top level named
//       APP_NAME), for the user running this program
//   bench_install_script command SCRIPT
//       the AppleScript line that runs SCRIPT as administrator, with the
//       digest of the file as it is now

#include <iostream>
#include <string_view>

#include "build_config.h"
#include "privileged/install_script.h"
#include "installer/messages.h"
#include "installer/product.h"
#include "platform/digest.h"
#include "platform/user.h"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "script" && (argc == 5 || argc == 6)) {
    const auto account = morvane::platform::currentAccount();
    if (!account) {
      std::cerr << "no password database entry for this user: " << account.error().localizedDescription << "\n";
      return 1;
    }
    morvane::Product product = morvane::Product::servedFrom(morvane::kUpdateOrigin, morvane::kBundleId);
    product.teamId = argc == 6 ? argv[5] : morvane::kTeamId;
    std::cout << morvane::installScriptText({argv[2], argv[3], argv[4]}, product.installTarget(),
                                            {account.value().uid, account.value().gid, account.value().home},
                                            morvane::messages::scriptTexts());
    return 0;
  }
  if (mode == "command" && argc == 3) {
    const auto digest = morvane::platform::sha512Base64(argv[2]);
    if (!digest) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 1;
    }
    std::cout << morvane::privilegedRunCommand(argv[2], *digest, morvane::messages::scriptTexts());
    return 0;
  }
  std::cerr << "usage: bench_install_script script ARCHIVE SHA512_BASE64 APP_NAME [TEAM_ID]\n"
               "       bench_install_script command SCRIPT\n";
  return 2;
}
