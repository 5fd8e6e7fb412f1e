#include "tools/run.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/text.h"

extern char** environ;

namespace morvane {
namespace {

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

RunResult launchFailure(const std::string& executable, int error) {
  return {-1, platform::spawnError(executable, error).localizedDescription};
}

// A pipe with close-on-exec on both ends; 0 or the error. pipe2 does this in
// one step but macOS lacks it. The moment between pipe and fcntl leaks the
// ends to no tool: every spawn of ours closes the child's descriptors above 2.
int closeOnExecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return error;
    }
  }
  return 0;
}

// How the descriptors above 2 that the installer holds without close-on-exec
// (libcurl's sockets, those of other libraries) are kept from the tool.
enum class DescriptorClosing {
  systemCall,      // one request that closes them all: Apple platforms, glibc 2.34+
  oneCloseEach,    // a close action for each, listed just before the spawn
};

#if defined(__APPLE__) || \
    (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
constexpr DescriptorClosing platformClosing = DescriptorClosing::systemCall;
#else
constexpr DescriptorClosing platformClosing = DescriptorClosing::oneCloseEach;
#endif

// Adds a close action for every descriptor above 2 that is open without
// close-on-exec now. Only descriptors below the limit of open files are
// looked at, and one that another thread opens after the listing is missed:
// the installer runs its tools on the main thread while no transfer starts.
int addCloseForEachInherited(posix_spawn_file_actions_t& actions) {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int end = limit < 0 || limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
  for (int fd = STDERR_FILENO + 1; fd < end; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1 || (flags & FD_CLOEXEC) != 0) continue;
    if (const int error = posix_spawn_file_actions_addclose(&actions, fd); error != 0) return error;
  }
  return 0;
}

// The child keeps standard input and gets `writeEnd` as standard output and
// error; no other descriptor of ours reaches it. 0 or the error.
int keepOnlyStandardDescriptors(DescriptorClosing closing, int writeEnd, SpawnFileActions& fileActions,
                                SpawnAttributes& attributes) {
  posix_spawn_file_actions_t& actions = fileActions.actions;
  // dup2 clears close-on-exec on the copies.
  if (const int error = posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO)) return error;
  if (const int error = posix_spawn_file_actions_adddup2(&actions, writeEnd, STDERR_FILENO)) return error;
  if (closing == DescriptorClosing::oneCloseEach) return addCloseForEachInherited(actions);
#if defined(__APPLE__)
  // Closes at exec every descriptor that no file action names: the two dup2
  // copies stay, standard input is named so that it stays too.
  if (const int error = posix_spawn_file_actions_addinherit_np(&actions, STDIN_FILENO)) return error;
  return posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)attributes;
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
  (void)attributes;
  return addCloseForEachInherited(actions);
#endif
}

RunResult runTool(const std::string& executable, const std::vector<std::string>& arguments,
                  const ToolEnvironment& environment, DescriptorClosing closing) {
  int fds[2];
  if (const int error = closeOnExecPipe(fds); error != 0) return launchFailure(executable, error);
  const int readEnd = fds[0];
  const int writeEnd = fds[1];

  SpawnFileActions fileActions;
  SpawnAttributes attributes;
  if (const int error = keepOnlyStandardDescriptors(closing, writeEnd, fileActions, attributes); error != 0) {
    close(writeEnd);
    close(readEnd);
    return launchFailure(executable, error);
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    envp.reserve(environment->size() + 1);
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  const int spawnResult = posix_spawn(&pid, executable.c_str(), &fileActions.actions, &attributes.attributes,
                                      argv.data(), environment ? envp.data() : environ);
  close(writeEnd);
  if (spawnResult != 0) {
    close(readEnd);
    return launchFailure(executable, spawnResult);
  }

  // Read everything first: a tool that fills the pipe would otherwise block
  // forever while we wait for it to exit.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(readEnd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  close(readEnd);

  int waitStatus = 0;
  pid_t waited = 0;
  while ((waited = waitpid(pid, &waitStatus, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) {
    // The tool's outcome is unknown (ECHILD: SIGCHLD is ignored and the system
    // reaped it), and unknown is no success.
    return {-1, platform::errorFromErrno(errno).localizedDescription};
  }
  std::int32_t status = 0;
  if (WIFEXITED(waitStatus)) {
    status = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    status = WTERMSIG(waitStatus);  // as the tool's termination status reports a signal
  }

  if (!platform::isValidUTF8(bytes)) bytes.clear();
  return {status, std::move(bytes)};
}

}  // namespace

RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
              const ToolEnvironment& environment) {
  return runTool(executable, arguments, environment, platformClosing);
}

RunResult runClosingEachInheritedDescriptor(const std::string& executable,
                                            const std::vector<std::string>& arguments) {
  return runTool(executable, arguments, std::nullopt, DescriptorClosing::oneCloseEach);
}

platform::Result<std::string, ToolFailure> plistValue(const std::string& inAppAt, const std::string& key,
                                                      const ToolRunner& runner) {
  const RunResult result =
      runner("/usr/libexec/PlistBuddy", {"-c", "Print :" + key, inAppAt + "/Contents/Info.plist"}, std::nullopt);
  std::string value = platform::trimmed(result.output);
  if (result.status != 0 || value.empty()) return ToolFailure{result.status, result.output};
  return value;
}

}  // namespace morvane
