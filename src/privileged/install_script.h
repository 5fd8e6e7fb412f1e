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

// Where root takes the new copy from: the downloaded archive with the digest
// and the size of the bytes written, and the name under which staging found
// the app at the archive's top level. `workFolderName` names root's folder
// beside the install path for this run, which holds the old copies once the
// privileged run has ended (heldCopiesFolder).
struct InstallSource {
  std::string archivePath;
  std::string archiveSha512Base64;
  std::int64_t archiveSizeBytes = 0;
  std::string appNameInArchive;  // "MORVANE.app"
  std::string workFolderName;    // ".MORVANE.<UUID>"
};

// What the install script and the privileged command write to their error
// output when they stop; the failure message shows it. The installer holds
// the texts (its messages) and hands them in. Each goes into the script in
// single quotes, so no text can change what bash does. A value the script
// knows only when it runs follows a text, or stands between `...Before` and
// `...After`.
struct ScriptTexts {
  std::string workFolderReplaced;        // root's folder is not the one it made
  std::string archiveChanged;            // the archive's digest is not the one taken while it downloaded
  std::string noApplication;             // no app under the name staging found
  std::string identityMismatch;          // the app carries another bundle identifier
  std::string signatureInvalid;          // codesign: unsigned, or changed after signing
  std::string otherSigner;               // codesign: signed by another team
  std::string signatureUncheckedBefore;  // codesign's status follows,
  std::string signatureUncheckedAfter;   // and then this
  std::string trashNotUsers;             // the Trash's path follows
  std::string installPathTaken;          // the install path follows
  std::string oldCopiesKept;             // the folder that keeps them follows
  std::string scriptChanged;             // the privileged command: the script is not the one written
  std::string unsafeMemberPath;          // root's unpacked tree is not the archive's member list, reached without a link
};

// `text` in single quotes for bash, every ' written as '\''.
std::string shellQuote(std::string_view text);

// How every name of root's folders beside the install path begins: "." +
// the app's name + ".".
std::string workFolderPrefix(const InstallTarget& target);

// A fresh name for root's folder beside the install path: workFolderPrefix
// and a random UUID.
std::string newWorkFolderName(const InstallTarget& target);

// The install script (its last line without a line feed). Run as root, it
// copies the archive into a folder only root can write, checks it there
// against the digest, the bundle identifier and, with a team, the code
// signature, and only then holds the old copies and puts the new one in
// place; when the new copy does not arrive, every old copy goes back. Once it
// has, the folder with the held copies becomes the user's, for
// moveHeldCopiesToTrash (held_copies.h).
std::string installScriptText(const InstallSource& source, const InstallTarget& target, const InstallUser& user,
                              const ScriptTexts& texts);

// The one line of AppleScript that runs the install script as administrator:
// root copies the script (a regular file of `installScriptSizeBytes`, read
// through what it opened) into a fresh folder of its own, runs the copy only
// if its SHA-512 (Base64) is `installScriptSha512Base64` (else it writes
// `texts.scriptChanged`), and removes the folder.
std::string privilegedRunCommand(const std::string& installScriptPath, const std::string& installScriptSha512Base64,
                                 std::int64_t installScriptSizeBytes, const ScriptTexts& texts);

}  // namespace morvane
