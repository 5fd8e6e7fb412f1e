#include "tools/run.h"

#include <cerrno>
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

RunResult launchFailure(const std::string& executable, int error) {
  return {-1, platform::spawnError(executable, error).localizedDescription};
}

}  // namespace

RunResult run(const std::string& executable, const std::vector<std::string>& arguments) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return launchFailure(executable, errno);
  const int readEnd = fds[0];
  const int writeEnd = fds[1];

  // The child gets the pipe's writing end as both stdout and stderr; dup2
  // clears close-on-exec on the copies, so only those survive the exec.
  SpawnFileActions fileActions;
  posix_spawn_file_actions_adddup2(&fileActions.actions, writeEnd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fileActions.actions, writeEnd, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that others opened without close-on-exec (libcurl's sockets
  // during a download) must not reach the tool either.
  posix_spawn_file_actions_addclosefrom_np(&fileActions.actions, STDERR_FILENO + 1);
#endif

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawnResult =
      posix_spawn(&pid, executable.c_str(), &fileActions.actions, nullptr, argv.data(), environ);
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
  while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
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

std::optional<std::string> plistValue(const std::string& inAppAt, const std::string& key) {
  return plistValue(inAppAt, key, run);
}

std::optional<std::string> plistValue(const std::string& inAppAt, const std::string& key,
                                      const ToolRunner& runner) {
  const RunResult result =
      runner("/usr/libexec/PlistBuddy", {"-c", "Print :" + key, inAppAt + "/Contents/Info.plist"});
  if (result.status != 0) return std::nullopt;
  std::string value = platform::trimmed(result.output);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace morvane
