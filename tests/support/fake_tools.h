#pragma once
// The macOS tools the installer runs, answered from a small table and
// every call recorded. By default nothing is installed, the archive holds
// MORVANE.app as a real app is, unpacking makes the archive's entries and
// stages MORVANE.app with the Info.plist of the tests' release (the test
// product's identifier, the version the tests' manifests announce, a minimum
// macOS version this Mac meets; a universal executable), this Mac is Apple
// silicon with macOS 14.4, and the administrator says yes. Any other tool
// fails the test with its command line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/test_product.h"
#include "support/zip_bytes.h"
#include "tools/run.h"

namespace morvane::test_support {

class FakeTools {
 public:
  static constexpr const char* plistBuddy = "/usr/libexec/PlistBuddy";
  static constexpr const char* ditto = "/usr/bin/ditto";
  static constexpr const char* osascript = "/usr/bin/osascript";
  static constexpr const char* zipinfo = "/usr/bin/zipinfo";
  static constexpr const char* open = "/usr/bin/open";
  static constexpr const char* swVers = "/usr/bin/sw_vers";
  static constexpr const char* sysctl = "/usr/sbin/sysctl";
  using Answer = std::function<RunResult(const std::vector<std::string>& arguments)>;

  // PlistBuddy: "<bundle>:<key>" -> value; anything else does not exist.
  std::map<std::string, std::string> plist;
  // The Info.plist that the default unpacking gives the staged app, as
  // sandbox/make-app writes it: key -> value. PlistBuddy answers each key
  // staged here; a key erased from it does not exist.
  std::map<std::string, std::string> stagedInfo{
      {"CFBundleExecutable", "MORVANE"},
      {"CFBundleIdentifier", kTestBundleId},
      {"CFBundleName", "MORVANE"},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleShortVersionString", kTestVersion},
      {"CFBundleVersion", kTestVersion},
      {"LSMinimumSystemVersion", "12.0"},
  };
  // The staged executable (Contents/MacOS/MORVANE): a universal header for
  // x86_64 and arm64, as a release built for both processors starts.
  std::string stagedExecutable{
      "\xCA\xFE\xBA\xBE\x00\x00\x00\x02"
      "\x01\x00\x00\x07\x00\x00\x00\x03\x00\x00\x40\x00\x00\x01\x00\x00\x00\x00\x00\x0E"
      "\x01\x00\x00\x0C\x00\x00\x00\x00\x00\x01\x40\x00\x00\x01\x00\x00\x00\x00\x00\x0E",
      48};
  // sw_vers -productVersion, sysctl -n kern.osrelease, sysctl -n
  // hw.optional.arm64: this Mac's answers.
  RunResult macOSVersion{0, "14.4\n"};
  RunResult darwinRelease{0, "23.4.0\n"};
  RunResult arm64{0, "1\n"};
  // The archive a test delivers (archiveBytes()): its entries, which zipinfo
  // lists and the default unpacking makes. setArchive keeps the three together.
  std::vector<ZipEntry> archiveEntries{zipFolder("MORVANE.app/"), zipFolder("MORVANE.app/Contents/"),
                                       zipFolder("MORVANE.app/Contents/MacOS/"),
                                       zipFile("MORVANE.app/Contents/MacOS/MORVANE", stagedExecutable)};
  std::string archiveBytes() const { return zipOf(archiveEntries); }
  void setArchive(std::vector<ZipEntry> entries) {
    archiveEntries = std::move(entries);
    memberList = {0, zipListOf(archiveEntries)};
  }
  // ditto: unpacks into the stage folder and gives its status.
  std::function<int(const std::filesystem::path& stageDirectory)> unpack = [this](const std::filesystem::path& dir) {
    makeEntries(dir);
    if (std::filesystem::is_directory(dir / "MORVANE.app" / "Contents")) stageApp(dir, Executable::whereUnpacked);
    return 0;
  };
  // zipinfo -1: the archive's member names, one a line.
  RunResult memberList{0, zipListOf(archiveEntries)};
  // osascript: the privileged run's status and output.
  RunResult privilegedRun{0, ""};
  // The environment osascript was given, as the last privileged run had it.
  ToolEnvironment privilegedEnvironment;
  // open: the installed copy opened as the user.
  RunResult opened{0, ""};
  // The table: tool -> its answer. A test replaces a row (the sandbox's
  // stand-ins, say) or erases one that must not run.
  std::map<std::string, Answer> answers{
      {plistBuddy, [this](const std::vector<std::string>& arguments) { return readPlist(arguments); }},
      {ditto, [this](const std::vector<std::string>& arguments) { return RunResult{unpack(arguments.at(3)), ""}; }},
      {zipinfo, [this](const std::vector<std::string>&) { return memberList; }},
      {osascript, [this](const std::vector<std::string>&) { return privilegedRun; }},
      {open, [this](const std::vector<std::string>&) { return opened; }},
      {swVers, [this](const std::vector<std::string>& arguments) { return readSwVers(arguments); }},
      {sysctl, [this](const std::vector<std::string>& arguments) { return readSysctl(arguments); }},
  };
  // Every call: the tool followed by its arguments.
  std::vector<std::vector<std::string>> calls;

  FakeTools() = default;
  FakeTools(const FakeTools&) = delete;  // the answers hold `this`
  FakeTools& operator=(const FakeTools&) = delete;

  ToolRunner runner() {
    return [this](const std::string& tool, const std::vector<std::string>& arguments,
                  const ToolEnvironment& environment) -> RunResult {
      if (tool == osascript) privilegedEnvironment = environment;
      std::vector<std::string> call{tool};
      call.insert(call.end(), arguments.begin(), arguments.end());
      calls.push_back(call);
      const auto answer = answers.find(tool);
      if (answer != answers.end()) return answer->second(arguments);
      std::string line;
      for (const auto& word : call) line += (line.empty() ? "" : " ") + word;
      ADD_FAILURE() << "unexpected tool: " << line;
      return {-1, "unexpected tool: " + line};
    };
  }

  // The tools called, in order, without their arguments.
  std::vector<std::string> toolsCalled() const {
    std::vector<std::string> tools;
    for (const auto& call : calls) tools.push_back(call.front());
    return tools;
  }

  // The archive's entries in the stage folder: folders, files with their
  // data, links with their targets.
  void makeEntries(const std::filesystem::path& dir) const {
    for (const auto& entry : archiveEntries) {
      const auto path = dir / entry.name;
      if ((entry.mode & 0170000u) == 0120000u) {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_symlink(entry.data, path);
      } else if (entry.name.ends_with('/')) {
        std::filesystem::create_directories(path);
      } else {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << entry.data;
      }
    }
  }

  // What the default unpacking leaves: MORVANE.app with stagedInfo and, under
  // the name stagedInfo gives, stagedExecutable: always, or (the default
  // unpacking's) only where the archive's entries made that file.
  enum class Executable { always, whereUnpacked };
  void stageApp(const std::filesystem::path& dir, Executable executable = Executable::always) {
    for (const auto& [key, value] : stagedInfo) plist[(dir / "MORVANE.app").string() + ":" + key] = value;
    const auto name = stagedInfo.find("CFBundleExecutable");
    if (name == stagedInfo.end()) return;
    const auto file = dir / "MORVANE.app" / "Contents" / "MacOS" / name->second;
    if (executable == Executable::whereUnpacked && !std::filesystem::is_regular_file(file)) return;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << stagedExecutable;
  }

 private:
  RunResult readSwVers(const std::vector<std::string>& arguments) {
    if (arguments == std::vector<std::string>{"-productVersion"}) return macOSVersion;
    return unknownArguments(swVers, arguments);
  }
  RunResult readSysctl(const std::vector<std::string>& arguments) {
    if (arguments == std::vector<std::string>{"-n", "kern.osrelease"}) return darwinRelease;
    if (arguments == std::vector<std::string>{"-n", "hw.optional.arm64"}) return arm64;
    return unknownArguments(sysctl, arguments);
  }
  static RunResult unknownArguments(const std::string& tool, const std::vector<std::string>& arguments) {
    std::string line = tool;
    for (const auto& word : arguments) line += " " + word;
    ADD_FAILURE() << "a call the fake does not answer: " << line;
    return {-1, "unexpected call: " + line};
  }

  // PlistBuddy -c "Print :<key>" <bundle>/Contents/Info.plist
  RunResult readPlist(const std::vector<std::string>& arguments) {
    const std::string suffix = "/Contents/Info.plist";
    const std::string& file = arguments.at(2);
    const std::string bundle = file.ends_with(suffix) ? file.substr(0, file.size() - suffix.size()) : file;
    const auto found = plist.find(bundle + ":" + arguments.at(1).substr(std::string("Print :").size()));
    if (found == plist.end()) return {1, "Print: Entry, Does Not Exist"};
    return {0, found->second + "\n"};
  }
};

}  // namespace morvane::test_support
