#pragma once
// Whole folder trees of the user's: a move across volumes that keeps what a
// Finder copy keeps, and a comparison. Links are never followed.

#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/result.h"

namespace morvane {

// Moves `item` (a folder, a file or a link, with everything below it) into
// the folder `into` (never through a link) as `newName`, across volumes: a
// copy that keeps what a Finder copy keeps, then the original's removal. The
// copy keeps contents, extended attributes (a resource fork, the code
// signature's), modes, modification and access times (as they were before
// the copy read them), links as links, and hard links (two names of one file
// in the tree stay one file); not owners: the copy is the user's. On a Mac
// copyfile(3) copies each entry (COPYFILE_ALL); elsewhere the same with POSIX
// calls and the extended attributes' own. Whatever cannot be kept (an
// attribute the destination will not take, an entry that cannot be read, a
// FIFO or a device), and a folder of the original that the user could not
// empty, fails the copy before the original is touched: what the copy made
// is removed, never left in part. EEXIST when, and only when, the name is
// taken in `into`: an EEXIST from below the top or from the original's
// removal is given as EIO.
platform::Result<void> moveTreeAcrossVolumes(const std::filesystem::path& item, const std::filesystem::path& into,
                                             const std::string& newName);

// Whether the trees at `a` and `b` hold the same: the same names, each of the
// same kind, files with the same bytes, links with the same target. Modes,
// owners, times and extended attributes are not compared.
bool sameTree(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace morvane
