// Sandbox stand-in for /usr/bin/osascript.
//
// Understands exactly these scripts, given as `osascript -e SCRIPT`:
//   tell application "NAME" to quit
//       Sends SIGTERM to every process of the caller's real user (root's
//       reaches everyone's) that is an executable of NAME.app/Contents/MacOS/
//       (its command line's first word; a process that only names such a
//       file in its arguments is none). Status 0, also when none runs: a Mac would
//       then start the app to ask it, which the quit log records as "launch".
//   if application "NAME" is running then tell application "NAME" to quit
//       The same when one runs; nothing when none does ("not running").
//   if application "NAME" is running then
//   ignoring application responses
//   tell application "NAME" to quit
//   end ignoring
//   end if
//       The same (the stand-in never waits for an app's answer; on a Mac
//       only this form does not).
//       Each quit appends "<real user ID>	<NAME>	<quit|launch|not running>"
//       to $MORVANE_QUIT_LOG or /var/log/morvane-sandbox/quit.log.
//   do shell script "TEXT" with administrator privileges
//       TEXT is an AppleScript string literal (\" and \\ escapes). Consent is
//       the sandbox's administrator answer, read on every run from
//       $MORVANE_ADMIN_ANSWER_FILE or /etc/morvane-sandbox/admin-answer:
//       "allow", "refuse", "allow-when PATH" (the prompt stays up until PATH
//       exists, as while a user types the password; then allow), or "ask"
//       (also when the file is missing). "ask"
//       shows the sandbox's consent window (允许/取消) on the requester's
//       display (DISPLAY from osascript's environment, else from that of the
//       program that ran it, as the system's prompt appears in the user's
//       session whatever environment osascript got) when the window can open, else asks on the terminal when there is one, and
//       refuses otherwise. A refusal
//       prints "0:N: execution error: User canceled. (-128)" and gives status
//       1. With consent TEXT runs under /bin/sh as root (real and effective
//       IDs, no supplementary groups) with PATH as the only variable, as the
//       system's privileged shell has no environment of the user's. When
//       /etc/morvane-sandbox/privileged-environment reads "inherit", the
//       worst case instead: TEXT runs under bash started as sh (macOS's
//       /bin/sh) with osascript's whole environment. Its standard output is
//       printed on success, and a non-zero status prints
//       "0:N: execution error: <its error output> (<status>)" and gives 1.
// Anything else is refused with a syntax error and status 1.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applescript_reader.h"

extern char** environ;

namespace {

constexpr int kFailure = 1;
constexpr const char* kDefaultAnswerFile = "/etc/morvane-sandbox/admin-answer";
constexpr const char* kEnvironmentFile = "/etc/morvane-sandbox/privileged-environment";
constexpr const char* kDefaultQuitLog = "/var/log/morvane-sandbox/quit.log";

enum class Consent { allow, refuse, ask, allowWhen };

struct Answer {
  Consent consent = Consent::ask;
  std::string waitFor;  // for allowWhen
};

std::string range(std::string_view script) { return "0:" + std::to_string(script.size()) + ": "; }

int executionError(std::string_view script, const std::string& message, const std::string& number) {
  std::cerr << range(script) << "execution error: " << message << " (" << number << ")\n";
  return kFailure;
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])) != 0) ++start;
  return text.substr(start);
}

// The processes that run from NAME.app/Contents/MacOS/ (the first word of
// the command line, as a Mac starts an app: its executable's path) and that
// a request of this process's real user reaches: its own, or everyone's for
// root.
std::vector<pid_t> runningFrom(const std::string& application) {
  const std::string marker = application + ".app/Contents/MacOS/";
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = getpid();
  const uid_t caller = getuid();
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 1 || pid == self) continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    struct stat owner {};
    if (stat(folder.c_str(), &owner) != 0 || (caller != 0 && owner.st_uid != caller)) continue;
    std::ifstream file(folder + "/cmdline", std::ios::binary);
    std::string commandLine{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::string first = commandLine.substr(0, commandLine.find('\0'));
    if (first.find(marker) != std::string::npos) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

void recordQuit(const std::string& application, const char* outcome) {
  const char* configured = std::getenv("MORVANE_QUIT_LOG");
  std::ofstream log(configured != nullptr && *configured != '\0' ? configured : kDefaultQuitLog, std::ios::app);
  log << getuid() << '\t' << application << '\t' << outcome << '\n';
}

int quit(const std::string& application, bool onlyIfRunning) {
  const std::vector<pid_t> running = runningFrom(application);
  if (running.empty()) {
    recordQuit(application, onlyIfRunning ? "not running" : "launch");
    return 0;
  }
  for (const pid_t pid : running) kill(pid, SIGTERM);
  recordQuit(application, "quit");
  return 0;
}

Answer configuredAnswer() {
  const char* configured = std::getenv("MORVANE_ADMIN_ANSWER_FILE");
  std::ifstream file(configured != nullptr && *configured != '\0' ? configured : kDefaultAnswerFile);
  std::string answer;
  if (file) std::getline(file, answer);
  answer = trimmed(answer);
  if (answer == "allow") return {Consent::allow, {}};
  if (answer == "refuse") return {Consent::refuse, {}};
  constexpr std::string_view allowWhen = "allow-when ";
  if (answer.starts_with(allowWhen)) return {Consent::allowWhen, trimmed(answer.substr(allowWhen.size()))};
  return {Consent::ask, {}};
}

// The prompt held open until `path` exists (at most ten minutes): allow then.
Consent allowOnceThere(const std::string& path) {
  for (int waited = 0; waited < 12000; ++waited) {
    if (access(path.c_str(), F_OK) == 0) return Consent::allow;
    usleep(50 * 1000);
  }
  return Consent::refuse;
}

bool askOnTerminal(const std::string& command) {
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  const std::string question =
      "osascript wants administrator privileges to run:\n  " + command + "\nAllow? [y/N] ";
  bool allowed = false;
  if (write(tty, question.data(), question.size()) == static_cast<ssize_t>(question.size())) {
    char reply[16] = {};
    const ssize_t got = read(tty, reply, sizeof reply - 1);
    allowed = got > 0 && (reply[0] == 'y' || reply[0] == 'Y');
  }
  close(tty);
  return allowed;
}

// The program that asks in a window: the consent tool built next to this one,
// named at build time (the build folder is visible inside the sandbox).
#ifdef MORVANE_CONSENT_PROGRAM
constexpr const char* kConsentProgram = MORVANE_CONSENT_PROGRAM;

// The name of the program that ran osascript, as the prompt names it.
std::string requesterName() {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(getppid()) + "/exe";
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return "osascript";
  const std::string path(target, static_cast<size_t>(length));
  return path.substr(path.find_last_of('/') + 1);
}

// Asks in the consent window. None when no window could be shown (no display,
// no consent tool, or it did not start or ended abnormally).
// The environment of the program that ran osascript: NAME=value entries.
std::vector<std::string> requesterEnvironment() {
  std::ifstream file("/proc/" + std::to_string(getppid()) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  std::string entry;
  while (std::getline(file, entry, '\0')) entries.push_back(entry);
  return entries;
}

std::optional<Consent> askInWindow(const std::string& command) {
  // The window opens where the requester's does.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  const char* ownDisplay = std::getenv("DISPLAY");
  if (ownDisplay == nullptr || *ownDisplay == '\0') environment = requesterEnvironment();
  bool hasDisplay = false;
  for (const auto& entry : environment) hasDisplay = hasDisplay || (entry.starts_with("DISPLAY=") && entry.size() > 8);
  if (!hasDisplay) return std::nullopt;
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (access(kConsentProgram, X_OK) != 0) return std::nullopt;
  const std::string requester = requesterName();
  const char* arguments[] = {kConsentProgram, "--requester", requester.c_str(), "--command", command.c_str(), nullptr};
  // The window is the user's, in the user's session, as the system's prompt
  // is no program of the requester's: it runs with the real IDs (set-user-ID
  // root, osascript would hand it root's, and Qt refuses to run so).
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Its output (Qt's warnings) is no part of osascript's.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null < 0 || dup2(null, fd) < 0) _exit(127);
      if (null != fd) close(null);
    }
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0) _exit(127);
    execve(kConsentProgram, const_cast<char* const*>(arguments), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  switch (WEXITSTATUS(status)) {
    case 0: return Consent::allow;
    case 1: return Consent::refuse;
    default: return std::nullopt;
  }
}
#else
// Built without the window: there is nothing to ask in.
std::optional<Consent> askInWindow(const std::string&) { return std::nullopt; }
#endif

struct Finished {
  int status = 0;
  std::string out;
  std::string err;
};

bool inheritsEnvironment() {
  std::ifstream file(kEnvironmentFile);
  std::string mode;
  if (file) std::getline(file, mode);
  return trimmed(mode) == "inherit";
}

std::optional<Finished> runShell(const std::string& command) {
  const bool inherit = inheritsEnvironment();
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (inherit) {
      execle("/bin/bash", "sh", "-c", command.c_str(), static_cast<char*>(nullptr), environ);
      _exit(127);
    }
    const char* environment[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", nullptr};
    execle("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr), environment);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Finished result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

int doShellScript(std::string_view script, const std::string& command) {
  const Answer answer = configuredAnswer();
  Consent consent = answer.consent;
  if (consent == Consent::allowWhen) consent = allowOnceThere(answer.waitFor);
  if (consent == Consent::ask) {
    const std::optional<Consent> inWindow = askInWindow(command);
    consent = inWindow ? *inWindow : (askOnTerminal(command) ? Consent::allow : Consent::refuse);
  }
  if (consent == Consent::refuse) return executionError(script, "User canceled.", "-128");
  // Installed set-user-ID root for a user's sandbox: the effective ID alone
  // would be dropped by the shell, so every ID becomes root's.
  if (setgroups(0, nullptr) != 0 && geteuid() != 0) {
    return executionError(script, "The sandbox cannot grant administrator privileges: not running as root.", "-60007");
  }
  if (setgid(0) != 0 || setuid(0) != 0) {
    return executionError(script, "The sandbox cannot grant administrator privileges: not running as root.", "-60007");
  }
  const std::optional<Finished> finished = runShell(command);
  if (!finished) return executionError(script, std::string("Cannot start /bin/sh: ") + std::strerror(errno), "-10810");
  if (finished->status != 0) {
    std::string message = trimmed(finished->err);
    if (message.empty()) message = "The command exited with a non-zero status.";
    return executionError(script, message, std::to_string(finished->status));
  }
  std::string output = finished->out;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  if (!output.empty()) std::cout << output << "\n";
  return 0;
}

int refuse(std::string_view script) {
  std::cerr << range(script)
            << "syntax error: this sandbox's osascript runs only 'tell application \"NAME\" to quit', "
               "'if application \"NAME\" is running then tell application \"NAME\" to quit' (also as a block "
               "inside 'ignoring application responses') and "
               "'do shell script \"TEXT\" with administrator privileges'. (-2741)\n";
  return kFailure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-e") {
    std::cerr << "usage: osascript -e statement\n(this sandbox's osascript takes exactly one -e statement)\n";
    return kFailure;
  }
  const std::string_view script = argv[2];

  if (const auto statement = applescript::readStatement(script)) {
    if (statement->kind == applescript::Statement::Kind::quitApplication) return quit(statement->text, false);
    if (statement->kind == applescript::Statement::Kind::quitApplicationIfRunning) return quit(statement->text, true);
    return doShellScript(script, statement->text);
  }
  return refuse(script);
}
