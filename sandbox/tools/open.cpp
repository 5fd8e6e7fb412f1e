// Sandbox stand-in for /usr/bin/open.
//
//   open BUNDLE.app
// Starts BUNDLE/Contents/MacOS/<CFBundleExecutable> detached (own session,
// standard streams on /dev/null, so it never holds a caller's pipe open) and
// appends "<local time>\t<absolute bundle path>\t<pid>\t<real user ID>" to
// the open log:
// $MORVANE_OPEN_LOG, or /var/log/morvane-sandbox/open.log. Status 0 once the
// executable has started; a missing bundle or executable gives status 1.
// An executable that is Mach-O (sandbox/make-app --architectures), which
// Linux cannot run, stands for the program beside it, <executable>.sandbox-run:
// that one is started in its place, as macOS would start the Mach-O's code.
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Turns a bundle path into the path of its executable, starts that in a separate session and
// records the start. The name comes from the bundle's Info.plist, or from the bundle's own name
// when the plist gives none. A pipe tells the parent whether exec worked, so a failed start is
// reported and not logged. A failed log write gives a warning but leaves the status at 0.
constexpr int kFailure = 1;
constexpr const char* kDefaultLog = "/var/log/morvane-sandbox/open.log";

// None covers an absent or unparsable plist, a root that is not a dictionary, and a missing,
// non-string or empty entry.
std::optional<std::string> bundleExecutable(const fs::path& bundle) {
  std::ifstream file(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!file) return std::nullopt;
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  plist_t root = nullptr;
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> name;
  plist_t node = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "CFBundleExecutable") : nullptr;
  if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
    char* text = nullptr;
    // The text is an allocated copy that the caller must free, whereas node belongs to root and
    // goes with it.
    plist_get_string_val(node, &text);
    if (text != nullptr && *text != '\0') name = text;
    std::free(text);
  }
  plist_free(root);
  return name;
}

// The program that runs for `executable`: itself, or for a Mach-O file the
// one beside it that make-app wrote.
fs::path programFor(const fs::path& executable) {
  std::ifstream file(executable, std::ios::binary);
  unsigned char magic[4] = {};
  if (!file.read(reinterpret_cast<char*>(magic), 4)) return executable;
  const unsigned word = unsigned(magic[0]) << 24 | unsigned(magic[1]) << 16 | unsigned(magic[2]) << 8 | magic[3];
  switch (word) {
    case 0xFEEDFACE: case 0xFEEDFACF: case 0xCEFAEDFE: case 0xCFFAEDFE:
    case 0xCAFEBABE: case 0xCAFEBABF: case 0xBEBAFECA: case 0xBFBAFECA:
      return executable.string() + ".sandbox-run";
    default:
      return executable;
  }
}

// Starts `executable` in a session of its own; returns its pid or the errno
// of the failed exec.
pid_t startDetached(const fs::path& executable, int& error) {
  int report[2];
  // This pipe reports the outcome of exec. O_CLOEXEC closes the child's write end when exec
  // succeeds, so the parent reads end of file; after a failure the child writes errno instead.
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    error = errno;
    return -1;
  }
  if (pid == 0) {
    close(report[0]);
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      // If the caller had closed a standard stream, open may itself return 0, 1 or 2, and closing
      // that would undo the redirection.
      if (null > STDERR_FILENO) close(null);
    }
    if (chdir("/") != 0) {
      // Keep the inherited folder.
    }
    const std::string path = executable.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execv(path.c_str(), argv);
    const int failure = errno;
    if (write(report[1], &failure, sizeof failure) < 0) {
      // Nothing more can be reported.
    }
    _exit(127);
  }
  // The parent's own write end has to be closed, or the read below would never see end of file
  // after a successful exec.
  close(report[1]);
  int failure = 0;
  const ssize_t got = read(report[0], &failure, sizeof failure);
  close(report[0]);
  // For a missing executable the child sends ENOENT, so a whole int arrives and the child, about
  // to exit, is reaped. Zero bytes mean exec succeeded.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    waitpid(pid, nullptr, 0);
    error = failure;
    return -1;
  }
  return pid;
}

void appendToLog(const fs::path& bundle, pid_t pid) {
  const char* configured = std::getenv("MORVANE_OPEN_LOG");
  const fs::path log = configured != nullptr && *configured != '\0' ? configured : kDefaultLog;
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::ofstream out(log, std::ios::app);
  out << stamp << '\t' << bundle.string() << '\t' << pid << '\t' << getuid() << '\n';
  if (!out) std::cerr << "open: cannot write the open log " << log.string() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::cerr << "Usage: open <application bundle>\n(this sandbox's open starts application bundles only)\n";
    return kFailure;
  }
  std::error_code ec;
  const fs::path bundle = fs::absolute(argv[1], ec).lexically_normal();
  if (ec || !fs::exists(bundle, ec)) {
    std::cerr << "The file " << bundle.string() << " does not exist.\n";
    return kFailure;
  }
  const fs::path clean = bundle.has_filename() ? bundle : bundle.parent_path();
  const std::optional<std::string> name = bundleExecutable(clean);
  const fs::path executable = clean / "Contents" / "MacOS" / name.value_or(clean.stem().string());
  int error = 0;
  const pid_t pid = startDetached(programFor(executable), error);
  if (pid < 0) {
    std::cerr << "The application " << clean.string() << " cannot be opened: " << executable.string() << ": "
              << std::strerror(error) << "\n";
    return kFailure;
  }
  appendToLog(clean, pid);
  return 0;
}
