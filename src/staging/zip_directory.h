#pragma once
// A reader of a zip archive's directory: the end record (and its zip64 form),
// every entry of the central directory and the name in each entry's local
// header. It reads only what it needs, each piece checked against the
// archive's size, and refuses what it cannot read whole: an archive split over
// disks, an entry or a count that does not fit, a local header that is not
// where its entry says. It unpacks nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace morvane {

struct ZipMember {
  std::string name;       // the central directory's name, its bytes as they are
  std::string localName;  // the name in the member's local header
  std::uint16_t madeBy = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflated, ...
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
  std::uint64_t dataOffset = 0;  // the first byte of its data, after the local header
  std::uint32_t externalAttributes = 0;
  // The data of a stored link (its target), when the member is one and its
  // data is short enough to be a path.
  std::optional<std::string> storedLinkTarget;

  // The Unix mode, as the high 16 bits of the external attributes carry it.
  std::uint32_t unixMode() const { return externalAttributes >> 16; }
  bool isLink() const { return (unixMode() & 0170000u) == 0120000u; }
  // A folder: a name that ends in "/", or a folder's mode.
  bool isDirectory() const { return name.ends_with('/') || (unixMode() & 0170000u) == 0040000u; }
  bool operator==(const ZipMember&) const = default;
};

struct ZipDirectory {
  std::vector<ZipMember> members;  // in the central directory's order
  bool zip64 = false;              // the end record came in its zip64 form
};

// Why the directory could not be read: what was wrong, and where.
struct ZipReadFailure {
  std::string what;
  std::uint64_t offset = 0;
  bool operator==(const ZipReadFailure&) const = default;
};

using ZipDirectoryResult = platform::Result<ZipDirectory, ZipReadFailure>;

// The longest link target read from a stored link's data; a link whose data
// is longer is no path on macOS (PATH_MAX is 1024).
inline constexpr std::uint64_t kLongestLinkTarget = 1024;

// The archive held in memory.
ZipDirectoryResult readZipDirectory(std::string_view archive);
// The archive in a file, read piece by piece (never whole).
ZipDirectoryResult readZipDirectoryOfFile(const std::filesystem::path& archive);

}  // namespace morvane
