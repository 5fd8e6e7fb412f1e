#pragma once
// The old copies that root's script held, moved into the user's Trash by the
// installer, as the user, once the privileged run has ended well.

#include <ctime>
#include <filesystem>
#include <string>

#include "platform/result.h"
#include "privileged/install_script.h"

namespace morvane {

// The old copies that could not go to the Trash: the folder that keeps them.
struct HeldCopiesKept {
  std::string folder;
};

using HeldCopiesResult = platform::Result<void, HeldCopiesKept>;

// Moves each held copy of `workFolder` (root's folder, handed over to the
// user) into `trash` as "<name>.<YYYYMMDDhhmmss>.app", or "-2" ... "-20"
// before ".app" when the name is taken, with the local time `now`: the
// current copy under the app's name, the legacy one under the legacy name.
// A rename where the Trash is on the same volume, else a copy that keeps
// what a Finder copy keeps (copyTreeWhole: extended attributes, modes,
// times, hard links, links as links) and leaves nothing half made: a copy
// that cannot keep all of it is removed and the old copy stays held. The emptied folders are removed; a folder that was
// never made (nothing was held) is no failure. Runs as the user: nothing of
// it has root's rights.
HeldCopiesResult moveHeldCopiesToTrash(const InstallTarget& target, const std::filesystem::path& workFolder,
                                       const std::filesystem::path& trash, std::time_t now);

// The same for every folder of root's that has been handed over to the user
// beside the install path (a real folder of the user's named as
// newWorkFolderName names them): this install's, and any that an earlier
// install left when the installer did not live to move its copies (it was
// ended during the privileged run). The first folder that keeps a copy, or
// none.
HeldCopiesResult moveHandedOverCopiesToTrash(const InstallTarget& target, const std::filesystem::path& trash,
                                             std::time_t now);

}  // namespace morvane
