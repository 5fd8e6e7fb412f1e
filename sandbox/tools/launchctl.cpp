// Sandbox stand-in for /bin/launchctl.
//
//   launchctl asuser UID COMMAND [ARGUMENT...]
// Runs COMMAND in the per-user context of UID, as macOS does for root: the
// process keeps the caller's identity (root stays root; `sudo -u` after it
// changes that). Here there is one context for everyone, so it runs COMMAND
// as it is. Needs root, as on macOS; UID must be a number. Status: COMMAND's,
// as it replaces this process; 1 for anything else.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[1]) != "asuser") {
    std::cerr << "usage: launchctl asuser UID COMMAND [ARGUMENT...]\n"
                 "(this sandbox's launchctl knows only asuser)\n";
    return 1;
  }
  char* end = nullptr;
  errno = 0;
  const long uid = std::strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || errno != 0 || uid < 0) {
    std::cerr << "launchctl asuser: not a user ID: " << argv[2] << "\n";
    return 1;
  }
  if (geteuid() != 0) {
    std::cerr << "launchctl asuser: this subcommand requires root privileges\n";
    return 1;
  }
  execv(argv[3], argv + 3);
  std::cerr << "launchctl asuser: " << argv[3] << ": " << std::strerror(errno) << "\n";
  return 1;
}
