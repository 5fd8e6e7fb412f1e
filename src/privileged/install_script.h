#pragma once

#include <cstdint>
#include <string>
#include <string_view>


namespace morvane {

// What the install script puts in place and what it retires.
struct InstallTarget {
  std::string appName;            // the bundle's name without ".app"; also the running app's name
  std::string legacyAppName;      // the name that older releases installed under
  std::string installPath;        // where the new copy goes
  std::string legacyInstallPath;  // an older copy, moved to the Trash when present
  std::string bundleId;           // the identifier the new copy must carry
  // The Developer ID team that must have signed the new copy; empty: the
  // signature is not checked.
  std::string teamId;
};

// Whose Trash receives the old copies and who owns the new one: the user
// running the installer, as the password database gives it (the root shell's
// environment is not the user's).
struct InstallUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;
};

// Where root takes the new copy from: the downloaded archive and the digest
// taken as it was written, and the name under which staging found the app at
// the archive's top level.
struct InstallSource {
  std::string archivePath;
  std::string archiveSha512Base64;
  std::string appNameInArchive;  // "MORVANE.app"
};

// `text` in single quotes for bash, every ' written as '\''.
std::string shellQuote(std::string_view text);

// The install script (its last line without a line feed). Run as root, it
// copies the archive into a folder only root can write, checks it there
// against the digest, the bundle identifier and, with a team, the code
// signature, and only then retires the old copies and puts the new one in
// place; when the new copy does not arrive, every old copy goes back.
std::string installScriptText(const InstallSource& source, const InstallTarget& target, const InstallUser& user);

// The one line of AppleScript that runs the install script as administrator:
// root copies the script into a fresh folder of its own, runs the copy only if
// its SHA-512 (Base64) is `installScriptSha512Base64`, and removes the folder.
std::string privilegedRunCommand(const std::string& installScriptPath, const std::string& installScriptSha512Base64);

}  // namespace morvane
