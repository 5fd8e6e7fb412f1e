// Prints the install script that the installer writes for a staged bundle, so
// that the command-line road of bench/run installs with the very same script.
//
//   bench_install_script STAGED.app

#include <cstdio>

#include "build_config.h"
#include "install/install_script.h"
#include "installer/product.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STAGED.app\n", argv[0]);
    return 2;
  }
  const std::string text = morvane::installScriptText(
      argv[1], morvane::Product::servedFrom(morvane::kUpdateOrigin, morvane::kBundleId).installTarget());
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
