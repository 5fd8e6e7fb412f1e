// Any bytes into the blockmap reader and the plan made from what it reads:
// no crash, no unbounded memory; a blockmap read is well formed and adds up
// to the size asked for; every plan writes the new archive whole, in order,
// copying only from inside the old file and only blocks the old one has.
//
// The first byte chooses how the rest is read: an even byte gzips the rest
// first (so the JSON reader sees most inputs), an odd one hands the rest over
// as the fetched file.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "download/blockmap.h"

namespace {

using morvane::Blockmap;
using morvane::BlockPiece;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::byte> gzip(const std::uint8_t* data, std::size_t size) {
  z_stream stream{};
  check(deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::vector<std::byte> out(deflateBound(&stream, static_cast<uLong>(size)) + 64);
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  check(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void checkPlan(const Blockmap& previous, std::uint64_t previousFileSize, const Blockmap& next) {
  // Where each (checksum, size) of the old file starts, when it lies inside it.
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::uint64_t>> oldBlocks;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < previous.sizes.size(); ++i) {
    if (offset + previous.sizes[i] > previousFileSize) break;
    oldBlocks[{previous.checksums[i], previous.sizes[i]}].push_back(offset);
    offset += previous.sizes[i];
  }
  const auto plan = morvane::planDifferential(previous, previousFileSize, next);
  std::uint64_t written = 0;
  for (const BlockPiece& piece : plan) {
    check(piece.length > 0);
    if (piece.from == BlockPiece::From::remote) {
      check(piece.offset == written);
    } else {
      check(piece.offset <= previousFileSize && piece.length <= previousFileSize - piece.offset);
    }
    written += piece.length;
  }
  check(written == next.total());
  // Block by block: each copied block is one the old file has where it is copied from.
  std::size_t p = 0;
  std::uint64_t intoPiece = 0;
  for (std::size_t i = 0; i < next.sizes.size(); ++i) {
    check(p < plan.size());
    const BlockPiece& piece = plan[p];
    if (piece.from == BlockPiece::From::oldArchive) {
      const auto found = oldBlocks.find({next.checksums[i], next.sizes[i]});
      check(found != oldBlocks.end() && found->second.front() == piece.offset + intoPiece);
    }
    intoPiece += next.sizes[i];
    check(intoPiece <= piece.length);
    if (intoPiece == piece.length) {
      ++p;
      intoPiece = 0;
    }
  }
  check(p == plan.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool raw = (data[0] & 1) != 0;
  const std::vector<std::byte> gz =
      raw ? std::vector<std::byte>(reinterpret_cast<const std::byte*>(data + 1),
                                   reinterpret_cast<const std::byte*>(data + size))
          : gzip(data + 1, size - 1);

  // First with a size that is likely wrong: the failure says what the blocks
  // add up to, and that is then the size asked for.
  auto first = morvane::parseBlockmap(gz, morvane::defaultBlockmapLimit, 1);
  std::uint64_t expected = 1;
  if (!first.ok()) {
    const auto* notAddingUp = std::get_if<morvane::blockmap_failure::DoesNotAddUp>(&first.error());
    if (!notAddingUp) return 0;
    check(notAddingUp->expected == 1 && notAddingUp->total != 1);
    if (notAddingUp->total == UINT64_MAX) return 0;  // past 64 bits: no size to ask for
    expected = notAddingUp->total;
  }
  const auto read = morvane::parseBlockmap(gz, morvane::defaultBlockmapLimit, expected);
  check(read.ok());
  const Blockmap& map = read.value();
  check(map.checksums.size() == map.sizes.size() && map.sizes.size() <= morvane::maximumBlockCount);
  for (std::size_t i = 0; i < map.sizes.size(); ++i) {
    check(map.sizes[i] > 0);
    check(!map.checksums[i].empty() && map.checksums[i].size() <= morvane::maximumChecksumLength);
  }
  check(map.total() == expected);

  // The map against itself, against itself in a shorter old file, and
  // against its second half as the old one.
  checkPlan(map, expected, map);
  checkPlan(map, expected / 2, map);
  Blockmap half;
  half.checksums.assign(map.checksums.begin() + static_cast<std::ptrdiff_t>(map.checksums.size() / 2),
                        map.checksums.end());
  half.sizes.assign(map.sizes.begin() + static_cast<std::ptrdiff_t>(map.sizes.size() / 2), map.sizes.end());
  checkPlan(half, half.total(), map);
  checkPlan(map, expected, half);
  return 0;
}
