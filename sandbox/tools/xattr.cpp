// Sandbox stand-in for /usr/bin/xattr.
//
// macOS attribute names map onto Linux's user namespace: com.apple.quarantine
// is stored as user.com.apple.quarantine. Supported forms:
//   xattr -d [-r] [-s] NAME PATH...   remove NAME (with -r also below each
//                                PATH; -s: a link itself, which is what this
//                                stand-in always acts on)
//   xattr -p NAME PATH           print NAME's value
//   xattr -w NAME VALUE PATH     set NAME
// Symbolic links are never followed and never carry user attributes on Linux.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kFailure = 1;

std::string linuxName(const std::string& name) { return "user." + name; }

bool isSymlink(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Removes the attribute from one path; a missing attribute is an error only
// when `reportMissing` (a single, non-recursive target).
bool removeOne(const fs::path& path, const std::string& name, bool reportMissing) {
  if (isSymlink(path)) return true;
  if (lremovexattr(path.c_str(), linuxName(name).c_str()) == 0) return true;
  if (errno == ENODATA) {
    if (reportMissing) std::cerr << "xattr: " << path.string() << ": No such xattr: " << name << "\n";
    return !reportMissing;
  }
  std::cerr << "xattr: " << path.string() << ": " << std::strerror(errno) << "\n";
  return false;
}

int remove(const std::string& name, const std::vector<std::string>& paths, bool recursive) {
  bool ok = true;
  for (const std::string& target : paths) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
      std::cerr << "xattr: No such file: " << target << "\n";
      ok = false;
      continue;
    }
    ok = removeOne(target, name, !recursive) && ok;
    if (!recursive || isSymlink(target) || !fs::is_directory(target, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      ok = removeOne(it->path(), name, false) && ok;
    }
    if (ec) {
      std::cerr << "xattr: " << target << ": " << ec.message() << "\n";
      ok = false;
    }
  }
  return ok ? 0 : kFailure;
}

int print(const std::string& name, const std::string& path) {
  std::vector<char> value(4096);
  const ssize_t size = lgetxattr(path.c_str(), linuxName(name).c_str(), value.data(), value.size());
  if (size < 0) {
    if (errno == ENODATA) {
      std::cerr << "xattr: " << path << ": No such xattr: " << name << "\n";
    } else {
      std::cerr << "xattr: " << path << ": " << std::strerror(errno) << "\n";
    }
    return kFailure;
  }
  std::cout.write(value.data(), size);
  std::cout << "\n";
  return 0;
}

int write(const std::string& name, const std::string& value, const std::string& path) {
  if (lsetxattr(path.c_str(), linuxName(name).c_str(), value.data(), value.size(), 0) != 0) {
    std::cerr << "xattr: " << path << ": " << std::strerror(errno) << "\n";
    return kFailure;
  }
  return 0;
}

int usage() {
  std::cerr << "usage: xattr -d [-r] attr_name file [file ...]\n"
               "       xattr -p attr_name file\n"
               "       xattr -w attr_name attr_value file\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool remove_ = false;
  bool recursive = false;
  bool print_ = false;
  bool write_ = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    for (const char* flag = argv[i] + 1; *flag != '\0'; ++flag) {
      switch (*flag) {
        case 'd': remove_ = true; break;
        case 'r': recursive = true; break;
        case 's': break;
        case 'p': print_ = true; break;
        case 'w': write_ = true; break;
        default:
          std::cerr << "xattr: unsupported option -" << *flag << "\n";
          return usage();
      }
    }
  }
  const std::vector<std::string> rest(argv + i, argv + argc);
  if (remove_ + print_ + write_ != 1) return usage();
  if (remove_ && rest.size() >= 2) return remove(rest[0], {rest.begin() + 1, rest.end()}, recursive);
  if (print_ && !recursive && rest.size() == 2) return print(rest[0], rest[1]);
  if (write_ && !recursive && rest.size() == 3) return write(rest[0], rest[1], rest[2]);
  return usage();
}
