#include "download/blockmap.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>
#include <zlib.h>

namespace morvane {
namespace {

using json = nlohmann::json;

constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) { return b > kMaximum - a ? kMaximum : a + b; }

enum class InflateOutcome { done, notGzip, tooLarge };

// The JSON text of `gz`, one gzip member or several in a row, at most `bound`
// bytes of it.
InflateOutcome inflateGzip(std::span<const std::byte> gz, std::uint64_t bound, std::string& out) {
  if (gz.size() < 2 || gz[0] != std::byte{0x1f} || gz[1] != std::byte{0x8b}) return InflateOutcome::notGzip;
  z_stream stream{};
  // 16 + window bits: a gzip wrapper and nothing else.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return InflateOutcome::notGzip;
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  std::size_t consumed = 0;
  constexpr std::size_t kChunk = 64 * 1024;
  bool memberEnded = false;
  for (;;) {
    if (stream.avail_in == 0 && consumed < gz.size()) {
      const std::size_t take = std::min<std::size_t>(gz.size() - consumed, UINT_MAX);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(gz.data() + consumed));
      stream.avail_in = static_cast<uInt>(take);
      consumed += take;
    }
    if (memberEnded) {
      // Another member may follow; nothing else may.
      if (stream.avail_in == 0) return InflateOutcome::done;
      if (inflateReset(&stream) != Z_OK) return InflateOutcome::notGzip;
      memberEnded = false;
    }
    // One byte more than the bound may be written, to tell "exactly the
    // bound" from "more". Here out.size() <= bound (more returned below),
    // and the bound lies far below the 64-bit maximum.
    const std::uint64_t room = bound + 1 - out.size();
    const std::size_t grow = static_cast<std::size_t>(std::min<std::uint64_t>(room, kChunk));
    const std::size_t before = out.size();
    out.resize(before + grow);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(grow);
    const int status = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + (grow - stream.avail_out));
    if (out.size() > bound) return InflateOutcome::tooLarge;
    if (status == Z_STREAM_END) {
      memberEnded = true;
      continue;
    }
    if (status == Z_OK) continue;
    // Z_BUF_ERROR with input left to give is only a full output buffer.
    if (status == Z_BUF_ERROR && (stream.avail_in > 0 || consumed < gz.size())) continue;
    // Cut short (no progress possible without more input), or corrupt.
    return InflateOutcome::notGzip;
  }
}

// Reads the blockmap's JSON as a stream of parser events and keeps only what
// the first file entry says, refusing anything of another shape at the event
// where it shows. Values under keys of no meaning here, and every file entry
// after the first, are skipped whole.
class BlockmapReader {
 public:
  using string_t = json::string_t;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using binary_t = json::binary_t;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }

  bool number_unsigned(number_unsigned_t value) {
    if (skipping_) return skipScalar();
    switch (state_) {
      case State::expectOffset:
        if (value != 0) return false;
        state_ = State::inFile;
        return true;
      case State::inSizes:
        if (value == 0 || map_.sizes.size() >= maximumBlockCount) return false;
        map_.sizes.push_back(value);
        return true;
      default:
        return false;
    }
  }

  bool string(string_t& value) {
    if (skipping_) return skipScalar();
    switch (state_) {
      case State::expectVersion:
        if (value != "1" && value != "2") return false;
        state_ = State::inRoot;
        return true;
      case State::expectName:
        state_ = State::inFile;
        return true;
      case State::inChecksums:
        if (value.empty() || value.size() > maximumChecksumLength ||
            map_.checksums.size() >= maximumBlockCount) {
          return false;
        }
        map_.checksums.push_back(std::move(value));
        return true;
      default:
        return false;
    }
  }

  bool start_object(std::size_t) {
    if (skipping_) return skipOpen();
    switch (state_) {
      case State::expectRoot:
        state_ = State::inRoot;
        return true;
      case State::inFiles:
        if (filesSeen_++ == 0) {
          state_ = State::inFile;
        } else {
          skipping_ = true;
          skipDepth_ = 1;
        }
        return true;
      default:
        return false;
    }
  }

  bool key(string_t& name) {
    if (skipping_) return true;
    auto take = [&](bool& seen, State next) {
      if (seen) return false;
      seen = true;
      state_ = next;
      return true;
    };
    switch (state_) {
      case State::inRoot:
        if (name == "version") return take(seen_.version, State::expectVersion);
        if (name == "files") return take(seen_.files, State::expectFiles);
        break;
      case State::inFile:
        if (name == "name") return take(seen_.name, State::expectName);
        if (name == "offset") return take(seen_.offset, State::expectOffset);
        if (name == "checksums") return take(seen_.checksums, State::expectChecksums);
        if (name == "sizes") return take(seen_.sizes, State::expectSizes);
        break;
      default:
        return false;
    }
    // A key of no meaning here: its value is skipped.
    skipping_ = true;
    skipDepth_ = 0;
    return true;
  }

  bool end_object() {
    if (skipping_) return skipClose();
    switch (state_) {
      case State::inRoot:
        if (!seen_.version || !seen_.files || filesSeen_ == 0) return false;
        state_ = State::finished;
        return true;
      case State::inFile:
        if (!seen_.checksums || !seen_.sizes) return false;
        state_ = State::inFiles;
        return true;
      default:
        return false;
    }
  }

  bool start_array(std::size_t) {
    if (skipping_) return skipOpen();
    switch (state_) {
      case State::expectFiles:
        state_ = State::inFiles;
        return true;
      case State::expectChecksums:
        state_ = State::inChecksums;
        return true;
      case State::expectSizes:
        state_ = State::inSizes;
        return true;
      default:
        return false;
    }
  }

  bool end_array() {
    if (skipping_) return skipClose();
    switch (state_) {
      case State::inFiles:
        state_ = State::inRoot;
        return true;
      case State::inChecksums:
      case State::inSizes:
        state_ = State::inFile;
        return true;
      default:
        return false;
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool finished() const { return state_ == State::finished; }
  Blockmap& map() { return map_; }

 private:
  enum class State {
    expectRoot,
    inRoot,
    expectVersion,
    expectFiles,
    inFiles,
    inFile,
    expectName,
    expectOffset,
    expectChecksums,
    inChecksums,
    expectSizes,
    inSizes,
    finished,
  };

  // A value of a kind that no place of ours takes is refused, unless skipped.
  bool scalar() { return skipping_ ? skipScalar() : false; }
  bool skipScalar() {
    if (skipDepth_ == 0) skipping_ = false;
    return true;
  }
  bool skipOpen() {
    ++skipDepth_;
    return true;
  }
  bool skipClose() {
    if (--skipDepth_ == 0) skipping_ = false;
    return true;
  }

  State state_ = State::expectRoot;
  bool skipping_ = false;
  std::size_t skipDepth_ = 0;  // open objects and arrays inside the skipped value
  std::size_t filesSeen_ = 0;
  struct {
    bool version = false, files = false, name = false, offset = false, checksums = false, sizes = false;
  } seen_;
  Blockmap map_;
};

}  // namespace

std::uint64_t Blockmap::total() const {
  std::uint64_t sum = 0;
  for (std::uint64_t size : sizes) sum = saturatingSum(sum, size);
  return sum;
}

std::uint64_t blockmapLimit(std::optional<std::int64_t> blockMapSize) {
  if (!blockMapSize) return defaultBlockmapLimit;
  if (*blockMapSize <= 0) return 0;
  return std::min(static_cast<std::uint64_t>(*blockMapSize), maximumInflatedBytes);
}

platform::Result<Blockmap, BlockmapFailure> parseBlockmap(std::span<const std::byte> gz, std::uint64_t limit,
                                                          std::uint64_t expectedSize) {
  if (gz.size() > limit) return BlockmapFailure{blockmap_failure::TooLarge{limit, false}};
  const std::uint64_t inflatedBound =
      limit > maximumInflatedBytes / inflatedBytesPerLimitByte ? maximumInflatedBytes
                                                               : limit * inflatedBytesPerLimitByte;
  std::string text;
  switch (inflateGzip(gz, inflatedBound, text)) {
    case InflateOutcome::done:
      break;
    case InflateOutcome::notGzip:
      return BlockmapFailure{blockmap_failure::NotGzip{}};
    case InflateOutcome::tooLarge:
      return BlockmapFailure{blockmap_failure::TooLarge{limit, true}};
  }

  BlockmapReader reader;
  // Strict: one JSON value and nothing after it. Parse errors reach the
  // reader, which stops there; nothing is thrown for them.
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &reader, json::input_format_t::json, true);
  } catch (const json::exception&) {
    parsed = false;
  }
  if (!parsed || !reader.finished()) return BlockmapFailure{blockmap_failure::Unreadable{}};
  Blockmap& map = reader.map();
  if (map.checksums.size() != map.sizes.size()) return BlockmapFailure{blockmap_failure::Unreadable{}};
  const std::uint64_t total = map.total();
  if (total != expectedSize) return BlockmapFailure{blockmap_failure::DoesNotAddUp{total, expectedSize}};
  return std::move(map);
}

std::vector<BlockPiece> planDifferential(const Blockmap& previous, std::uint64_t previousFileSize,
                                         const Blockmap& next) {
  // Where each (checksum, size) of the old archive starts, the first one of
  // each kept; blocks that do not lie wholly inside the old file are left out.
  struct Key {
    std::string_view checksum;
    std::uint64_t size;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<std::string_view>{}(key.checksum) ^ (std::hash<std::uint64_t>{}(key.size) * 31);
    }
  };
  std::unordered_map<Key, std::uint64_t, KeyHash> oldOffsets;
  assert(previous.checksums.size() == previous.sizes.size() && next.checksums.size() == next.sizes.size());
  const std::size_t oldCount = previous.sizes.size();
  oldOffsets.reserve(oldCount);
  std::uint64_t oldOffset = 0;
  for (std::size_t i = 0; i < oldCount; ++i) {
    const std::uint64_t size = previous.sizes[i];
    if (size > previousFileSize || oldOffset > previousFileSize - size) break;
    if (size > 0) oldOffsets.try_emplace(Key{previous.checksums[i], size}, oldOffset);
    oldOffset += size;
  }

  std::vector<BlockPiece> pieces;
  const std::size_t nextCount = next.sizes.size();
  std::uint64_t newOffset = 0;
  for (std::size_t i = 0; i < nextCount; ++i) {
    const std::uint64_t size = next.sizes[i];
    if (size == 0) continue;
    if (size > kMaximum - newOffset) break;  // no byte of the archive lies past the 64-bit range
    const auto found = oldOffsets.find(Key{next.checksums[i], size});
    const BlockPiece piece = found != oldOffsets.end()
                                 ? BlockPiece{BlockPiece::From::oldArchive, found->second, size}
                                 : BlockPiece{BlockPiece::From::remote, newOffset, size};
    if (!pieces.empty() && pieces.back().from == piece.from &&
        pieces.back().offset + pieces.back().length == piece.offset &&
        pieces.back().length <= kMaximum - piece.length) {
      pieces.back().length += piece.length;
    } else {
      pieces.push_back(piece);
    }
    newOffset += size;
  }
  return pieces;
}

}  // namespace morvane
