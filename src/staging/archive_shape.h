#pragma once
// Our own checks of an archive's shape, whatever the unpacking tool makes of
// it: before the unpack, from the archive's directory as zip_directory.h reads
// it; after the unpack, on the tree it left. Each refusal says what it found.

#include <filesystem>
#include <string_view>

#include "platform/result.h"
#include "staging/stage_archive.h"
#include "staging/zip_directory.h"

namespace morvane {

using ShapeResult = platform::Result<void, stage_failure::UnsafeMemberPath>;

// zipinfo's list (`zipinfo -1`, one name a line) is exactly the names of the
// central directory, in its order.
ShapeResult checkMemberNames(const ZipDirectory& directory, std::string_view memberList);

// Before anything is unpacked: every name relative, without "..", "\" or a
// local header naming another path; no member below a link member, in
// whichever order they come; no stored link whose target is absolute or
// leads out of the top-level folder it lies in (the bundle). A compressed
// link's target is checked on disk, by checkUnpackedTree.
ShapeResult checkArchiveShape(const ZipDirectory& directory);

// After the unpack into `directory`: the tree is exactly the member list
// (folders that member paths imply count as members; what the archive holds
// under "__MACOSX/" may be there or not, as the tool keeps it), each of its
// kind (folder, file, link), walked without following a link; and no link
// on disk leads out of its bundle, through the others as they stand.
ShapeResult checkUnpackedTree(const std::filesystem::path& directory, const ZipDirectory& archive);

}  // namespace morvane
