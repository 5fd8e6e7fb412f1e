// Sandbox stand-in for /usr/bin/sudo.
//
//   sudo -u '#UID' COMMAND [ARGUMENT...]
// Run by root: becomes the user UID of the password database (its primary
// group and its supplementary groups; real and effective IDs), sets HOME,
// USER and LOGNAME to that user's, and runs COMMAND (an absolute path) in
// place of itself. Anyone but root is refused, as sudo asks them for a
// password that no one here can type. Status: COMMAND's; 1 otherwise.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[1]) != "-u" || argv[2][0] != '#' || argv[3][0] != '/') {
    std::cerr << "usage: sudo -u '#UID' /ABSOLUTE/COMMAND [ARGUMENT...]\n"
                 "(this sandbox's sudo knows only that form)\n";
    return 1;
  }
  char* end = nullptr;
  errno = 0;
  const long uid = std::strtol(argv[2] + 1, &end, 10);
  if (argv[2][1] == '\0' || *end != '\0' || errno != 0 || uid < 0) {
    std::cerr << "sudo: not a user ID: " << argv[2] << "\n";
    return 1;
  }
  if (getuid() != 0) {
    std::cerr << "sudo: a password is required\n";
    return 1;
  }
  const passwd* user = getpwuid(static_cast<uid_t>(uid));
  if (user == nullptr) {
    std::cerr << "sudo: unknown user " << argv[2] << "\n";
    return 1;
  }
  const std::string name = user->pw_name, home = user->pw_dir;
  const gid_t group = user->pw_gid;
  if (initgroups(name.c_str(), group) != 0 || setgid(group) != 0 || setuid(static_cast<uid_t>(uid)) != 0) {
    std::cerr << "sudo: cannot become " << name << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  setenv("HOME", home.c_str(), 1);
  setenv("USER", name.c_str(), 1);
  setenv("LOGNAME", name.c_str(), 1);
  execv(argv[3], argv + 3);
  std::cerr << "sudo: " << argv[3] << ": " << std::strerror(errno) << "\n";
  return 1;
}
