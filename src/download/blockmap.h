#pragma once
// A release archive's blockmap: the archive cut into content-defined blocks,
// each with a checksum and a size, published beside the zip. Two archives
// that share most of their content share most of their blocks, so an update
// can take those from the archive it has and fetch only the rest.
//
// The file is gzip of JSON:
//   {"version": "1" | "2",
//    "files": [{"name": "file", "offset": 0,
//               "checksums": ["…", …], "sizes": [32768, …]}]}
// Both versions have this shape. The first entry of `files` describes the
// archive from its first byte (its offset, when given, is 0); any further
// entries are read as JSON and otherwise ignored. Keys of no meaning here are
// skipped, wherever they stand; a key that comes twice is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace morvane {

// One file's content-defined blocks, in order.
struct Blockmap {
  std::vector<std::string> checksums;  // as written, compared as strings
  std::vector<std::uint64_t> sizes;    // each > 0, as many as checksums
  std::uint64_t total() const;         // sum of sizes (saturates at the maximum)

  bool operator==(const Blockmap&) const = default;
};

// What no blockmap of a real archive comes near, and what a hostile one can
// make the installer hold at most: blocks (a 150 MB archive has a few
// thousand), a checksum's length, and the inflated JSON per byte of the
// limit on the fetched file (JSON of checksums and sizes shrinks to about
// half in gzip), with an absolute ceiling.
inline constexpr std::size_t maximumBlockCount = std::size_t{1} << 20;
inline constexpr std::size_t maximumChecksumLength = 128;
inline constexpr std::uint64_t inflatedBytesPerLimitByte = 16;
inline constexpr std::uint64_t maximumInflatedBytes = 64 * 1024 * 1024;
// The limit when the manifest gives no blockMapSize.
inline constexpr std::uint64_t defaultBlockmapLimit = 16 * 1024 * 1024;

// The limit on the blockmap file for a release whose manifest gives
// `blockMapSize` (Release::blockMapSize): that size, never more than
// maximumInflatedBytes (no blockmap of a real archive comes near it, and a
// download of the file can stop there); defaultBlockmapLimit without one.
std::uint64_t blockmapLimit(std::optional<std::int64_t> blockMapSize);

// Why a blockmap is of no use: any of these means the whole archive is
// downloaded instead.
namespace blockmap_failure {
// The fetched file is longer than `limit`, or its inflated JSON longer than
// its bound (`inflated`).
struct TooLarge {
  std::uint64_t limit;  // the bound that was passed
  bool inflated;
  bool operator==(const TooLarge&) const = default;
};
// Not gzip, or a gzip stream that is cut short or corrupt.
struct NotGzip {
  bool operator==(const NotGzip&) const = default;
};
// Not JSON, or JSON of another shape: another version, no file entry, a
// checksum that is not a string (or empty, or too long), a size that is not
// a positive whole number, counts that differ, more blocks than the bound, a
// file entry that does not start at offset 0.
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};
// The blocks add up to `total` (the maximum when the sum does not fit in 64
// bits), not to the archive's size.
struct DoesNotAddUp {
  std::uint64_t total;
  std::uint64_t expected;
  bool operator==(const DoesNotAddUp&) const = default;
};
}  // namespace blockmap_failure

using BlockmapFailure = std::variant<blockmap_failure::TooLarge, blockmap_failure::NotGzip,
                                     blockmap_failure::Unreadable, blockmap_failure::DoesNotAddUp>;

// `gz`: the blockmap file's bytes as fetched. `limit`: blockMapSize when the
// manifest gives it, else defaultBlockmapLimit; a longer file is refused,
// and its inflated JSON may be at most inflatedBytesPerLimitByte times as
// long (never more than maximumInflatedBytes). `expectedSize`: the archive's
// size, which the blocks must add up to exactly. Memory stays within those
// bounds whatever the bytes are.
platform::Result<Blockmap, BlockmapFailure> parseBlockmap(std::span<const std::byte> gz, std::uint64_t limit,
                                                          std::uint64_t expectedSize);

// A run of the new archive's bytes and where they come from.
struct BlockPiece {
  enum class From { oldArchive, remote } from;
  std::uint64_t offset;  // in the old archive (oldArchive) or in the new one (remote)
  std::uint64_t length;

  bool operator==(const BlockPiece&) const = default;
};

// How to write the new archive in order: each block of `next` whose checksum
// and size `previous` also has is copied from the old archive (from that
// block's offset there; the first such block when several match), the rest
// is fetched. A block of `previous` that would reach past `previousFileSize`
// (or past the 64-bit range) is never copied from. Adjacent pieces of the
// same source whose offsets are contiguous are merged into one. The pieces'
// lengths add up to next.total(), and the remote ones' offsets are those of
// their blocks in the new archive. Both maps have as many sizes as checksums,
// as parseBlockmap gives them.
std::vector<BlockPiece> planDifferential(const Blockmap& previous, std::uint64_t previousFileSize,
                                         const Blockmap& next);

}  // namespace morvane
