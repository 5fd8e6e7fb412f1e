// Prints what the installer hands to the privileged run, so that the
// command-line road of bench/run and the sandbox tests install with the very
// same script and command, and does what the installer does after it:
//   bench_install_script script ARCHIVE SHA512_BASE64 APP_NAME [TEAM_ID]
//       the install script for the archive as it is now (the app at its top
//       level named APP_NAME), for the user running this program, with a
//       fresh name for root's folder
//   bench_install_script command SCRIPT
//       the AppleScript line that runs SCRIPT as administrator, with the
//       digest and the length of the file as it is now
//   bench_install_script retire
//       after a script has run: moves the old copies it held into the user's
//       Trash, as the installer does; prints the folder that keeps them and
//       exits 1 when some stay

#include <sys/stat.h>

#include <ctime>
#include <iostream>
#include <string_view>

#include "build_config.h"
#include "installer/messages.h"
#include "installer/product.h"
#include "platform/digest.h"
#include "platform/user.h"
#include "privileged/held_copies.h"
#include "privileged/install_script.h"

namespace {

std::optional<std::int64_t> sizeOf(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  morvane::Product product = morvane::Product::servedFrom(morvane::kUpdateOrigin, morvane::kBundleId);
  const auto account = morvane::platform::currentAccount();
  if (!account) {
    std::cerr << "no password database entry for this user: " << account.error().localizedDescription << "\n";
    return 1;
  }
  if (mode == "script" && (argc == 5 || argc == 6)) {
    const auto size = sizeOf(argv[2]);
    if (!size) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 1;
    }
    product.teamId = argc == 6 ? argv[5] : morvane::kTeamId;
    const morvane::InstallSource source{argv[2], argv[3], *size, argv[4],
                                        morvane::newWorkFolderName(product.installTarget())};
    std::cout << morvane::installScriptText(source, product.installTarget(),
                                            {account.value().uid, account.value().gid, account.value().home},
                                            morvane::messages::scriptTexts());
    return 0;
  }
  if (mode == "command" && argc == 3) {
    const auto digest = morvane::platform::sha512Base64(argv[2]);
    const auto size = sizeOf(argv[2]);
    if (!digest || !size) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 1;
    }
    std::cout << morvane::privilegedRunCommand(argv[2], *digest, *size, morvane::messages::scriptTexts());
    return 0;
  }
  if (mode == "retire" && argc == 2) {
    const auto retired = morvane::moveHandedOverCopiesToTrash(
        product.installTarget(), std::filesystem::path(account.value().home) / ".Trash", std::time(nullptr));
    if (!retired) {
      std::cout << retired.error().folder << "\n";
      return 1;
    }
    return 0;
  }
  std::cerr << "usage: bench_install_script script ARCHIVE SHA512_BASE64 APP_NAME [TEAM_ID]\n"
               "       bench_install_script command SCRIPT\n"
               "       bench_install_script retire\n";
  return 2;
}
