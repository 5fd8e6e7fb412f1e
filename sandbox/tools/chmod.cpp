// Sandbox stand-in for /bin/chmod.
//
//   chmod -N FILE...
//       Removes each FILE's access control list, as macOS's chmod does: here
//       the POSIX ACLs (system.posix_acl_access and, of a folder,
//       system.posix_acl_default), of the file a link points to, as chmod
//       follows one. A FILE that is not there: "chmod: FILE: No such file or
//       directory", status 1 once all are done; a FILE without an ACL is
//       left as it is.
//   chmod anything else
//       The system's own chmod, which sandbox/enter keeps at
//       /run/morvane-sandbox/system/chmod, runs in place of this one
//       with the same arguments (Linux's chmod has no -N).
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

namespace {

constexpr const char* kSystemChmod = "/run/morvane-sandbox/system/chmod";

bool noSuchAttribute(int error) { return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP; }

int removeAccessControlLists(int count, char** paths) {
  int status = 0;
  for (int i = 0; i < count; ++i) {
    const char* path = paths[i];
    struct stat info {};
    if (::stat(path, &info) != 0) {
      std::cerr << "chmod: " << path << ": " << std::strerror(errno) << "\n";
      status = 1;
      continue;
    }
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
      if (::removexattr(path, name) != 0 && !noSuchAttribute(errno)) {
        std::cerr << "chmod: " << path << ": " << std::strerror(errno) << "\n";
        status = 1;
      }
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "-N") {
    if (argc == 2) {
      std::cerr << "usage: chmod -N file ...\n";
      return 1;
    }
    return removeAccessControlLists(argc - 2, argv + 2);
  }
  argv[0] = const_cast<char*>(kSystemChmod);
  ::execv(kSystemChmod, argv);
  std::cerr << "chmod: cannot run " << kSystemChmod << ": " << std::strerror(errno) << "\n";
  return 1;
}
