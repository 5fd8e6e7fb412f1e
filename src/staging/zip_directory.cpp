#include "staging/zip_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvane {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralEntry = 0x02014b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kZip64EndRecordSize = 56;
constexpr std::uint64_t kZip64LocatorSize = 20;
constexpr std::uint64_t kCentralEntrySize = 46;
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint64_t kLongestComment = 0xffff;

// Where the bytes come from: a size, and reads of a range inside it.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly `length` bytes at `offset`, which the caller has checked
  // against size(); false when they cannot be read.
  virtual bool read(std::uint64_t offset, std::uint64_t length, std::string& into) const = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::uint64_t length, std::string& into) const override {
    if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
    into.assign(bytes_.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
    return true;
  }

 private:
  std::string_view bytes_;
};

class FileSource final : public Source {
 public:
  FileSource(int descriptor, std::uint64_t size) : descriptor_(descriptor), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::uint64_t length, std::string& into) const override {
    if (offset > size_ || length > size_ - offset) return false;
    into.resize(static_cast<size_t>(length));
    std::uint64_t done = 0;
    while (done < length) {
      const ssize_t got = pread(descriptor_, into.data() + done, static_cast<size_t>(length - done),
                                static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  int descriptor_;
  std::uint64_t size_;
};

// Little-endian fields of a piece that was read whole.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const { return bytes_.size(); }
  std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8); }
  std::uint32_t u32(std::uint64_t at) const {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  }
  std::uint64_t u64(std::uint64_t at) const {
    return static_cast<std::uint64_t>(u32(at)) | static_cast<std::uint64_t>(u32(at + 4)) << 32;
  }
  std::string_view bytes(std::uint64_t at, std::uint64_t length) const {
    return bytes_.substr(static_cast<size_t>(at), static_cast<size_t>(length));
  }

 private:
  std::uint32_t byte(std::uint64_t at) const { return static_cast<unsigned char>(bytes_[static_cast<size_t>(at)]); }
  std::string_view bytes_;
};

ZipReadFailure failure(std::string what, std::uint64_t offset) { return ZipReadFailure{std::move(what), offset}; }

// A range [offset, offset + length) that lies inside [0, limit).
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

struct EndOfDirectory {
  std::uint64_t entries = 0;
  std::uint64_t directorySize = 0;
  std::uint64_t directoryOffset = 0;
  std::uint64_t directoryEnd = 0;  // where the central directory must end: the first end record
  bool zip64 = false;
};

// The zip64 end record that the locator before the end record at `position`
// points at, and its values.
platform::Result<EndOfDirectory, ZipReadFailure> readZip64End(const Source& source, std::uint64_t position) {
  if (position < kZip64LocatorSize) return failure("no zip64 locator before the end record", position);
  std::string locatorBytes;
  const std::uint64_t locatorAt = position - kZip64LocatorSize;
  if (!source.read(locatorAt, kZip64LocatorSize, locatorBytes)) return failure("cannot read the zip64 locator", locatorAt);
  const Fields locator(locatorBytes);
  if (locator.u32(0) != kZip64Locator) return failure("no zip64 locator before the end record", locatorAt);
  if (locator.u32(4) != 0 || locator.u32(16) != 1) return failure("an archive split over disks", locatorAt);
  const std::uint64_t recordAt = locator.u64(8);
  if (!fits(recordAt, kZip64EndRecordSize, locatorAt)) return failure("the zip64 end record is out of place", locatorAt);
  std::string recordBytes;
  if (!source.read(recordAt, kZip64EndRecordSize, recordBytes)) return failure("cannot read the zip64 end record", recordAt);
  const Fields record(recordBytes);
  if (record.u32(0) != kZip64EndRecord) return failure("no zip64 end record where its locator says", recordAt);
  // The record's size counts what follows its first 12 bytes; its extensible
  // data must end at the locator.
  if (record.u64(4) != locatorAt - recordAt - 12) return failure("the zip64 end record's size is wrong", recordAt);
  if (record.u32(16) != 0 || record.u32(20) != 0) return failure("an archive split over disks", recordAt);
  if (record.u64(24) != record.u64(32)) return failure("the counts of entries differ", recordAt);
  return EndOfDirectory{record.u64(32), record.u64(40), record.u64(48), recordAt, true};
}

platform::Result<EndOfDirectory, ZipReadFailure> readEnd(const Source& source) {
  const std::uint64_t size = source.size();
  if (size < kEndRecordSize) return failure("too short for an end record", 0);
  const std::uint64_t tailStart = size - std::min(size, kEndRecordSize + kLongestComment);
  std::string tail;
  if (!source.read(tailStart, size - tailStart, tail)) return failure("cannot read the end of the archive", tailStart);
  const Fields t(tail);
  // The last end record whose comment ends within the archive.
  std::optional<std::uint64_t> found;
  for (std::uint64_t at = t.size() - kEndRecordSize + 1; at-- > 0;) {
    if (t.u32(at) == kEndRecord && fits(at + kEndRecordSize, t.u16(at + 20), t.size())) {
      found = at;
      break;
    }
  }
  if (!found) return failure("no end record", size);
  const std::uint64_t at = *found;
  const std::uint64_t position = tailStart + at;
  const std::uint16_t disk = t.u16(at + 4), directoryDisk = t.u16(at + 6);
  const std::uint16_t onDisk = t.u16(at + 8), entries = t.u16(at + 10);
  const std::uint32_t directorySize = t.u32(at + 12), directoryOffset = t.u32(at + 16);

  EndOfDirectory end{entries, directorySize, directoryOffset, position, false};
  const bool needsZip64 = disk == 0xffff || directoryDisk == 0xffff || onDisk == 0xffff || entries == 0xffff ||
                          directorySize == 0xffffffff || directoryOffset == 0xffffffff;
  const auto zip64 = readZip64End(source, position);
  if (needsZip64) {
    if (!zip64) return zip64.error();
    return zip64.value();
  }
  if (disk != 0 || directoryDisk != 0) return failure("an archive split over disks", position);
  if (onDisk != entries) return failure("the counts of entries differ", position);
  // A zip64 record that a tool wrote without need: the central directory
  // ends where it begins, and it must say what the end record says.
  if (zip64) {
    const EndOfDirectory& wide = zip64.value();
    if (wide.entries != entries || wide.directorySize != directorySize || wide.directoryOffset != directoryOffset) {
      return failure("the end record and the zip64 end record differ", position);
    }
    return wide;
  }
  return end;
}

// The zip64 extra field of a central entry: the 64-bit values of those
// fields that hold all ones, in their order.
std::optional<ZipReadFailure> readZip64Extra(const Fields& extra, ZipMember& member, bool sizes32[2], bool& offset32,
                                             bool& disk16, std::uint64_t entryAt) {
  std::uint64_t at = 0;
  bool seen = false;
  while (at + 4 <= extra.size()) {
    const std::uint16_t id = extra.u16(at), length = extra.u16(at + 2);
    if (!fits(at + 4, length, extra.size())) return failure("an extra field runs past its entry", entryAt);
    if (id == 0x0001 && !seen) {
      seen = true;
      std::uint64_t field = at + 4;
      const std::uint64_t end = at + 4 + length;
      const auto take = [&](std::uint64_t& value) {
        if (field + 8 > end) return false;
        value = extra.u64(field);
        field += 8;
        return true;
      };
      if (sizes32[0] && !take(member.uncompressedSize)) return failure("a short zip64 field", entryAt);
      if (sizes32[1] && !take(member.compressedSize)) return failure("a short zip64 field", entryAt);
      if (offset32 && !take(member.localHeaderOffset)) return failure("a short zip64 field", entryAt);
      if (disk16) {
        if (field + 4 > end) return failure("a short zip64 field", entryAt);
        if (extra.u32(field) != 0) return failure("an archive split over disks", entryAt);
      }
      sizes32[0] = sizes32[1] = offset32 = disk16 = false;
    }
    at += 4 + length;
  }
  return std::nullopt;
}

ZipDirectoryResult read(const Source& source) {
  const auto endRead = readEnd(source);
  if (!endRead) return endRead.error();
  const EndOfDirectory& end = endRead.value();
  if (!fits(end.directoryOffset, end.directorySize, end.directoryEnd) ||
      end.directoryOffset + end.directorySize != end.directoryEnd) {
    return failure("the central directory does not end where the end record begins", end.directoryOffset);
  }
  // Each entry takes at least its fixed part: a count that cannot fit lies.
  if (end.entries > end.directorySize / kCentralEntrySize) {
    return failure("more entries counted than the central directory can hold", end.directoryEnd);
  }
  std::string directoryBytes;
  if (!source.read(end.directoryOffset, end.directorySize, directoryBytes)) {
    return failure("cannot read the central directory", end.directoryOffset);
  }
  const Fields directory(directoryBytes);

  ZipDirectory result;
  result.zip64 = end.zip64;
  result.members.reserve(static_cast<size_t>(end.entries));
  std::uint64_t at = 0;
  std::string local;
  for (std::uint64_t index = 0; index < end.entries; ++index) {
    const std::uint64_t entryAt = end.directoryOffset + at;
    if (!fits(at, kCentralEntrySize, directory.size()) || directory.u32(at) != kCentralEntry) {
      return failure("no central directory entry where one is counted", entryAt);
    }
    ZipMember member;
    member.madeBy = directory.u16(at + 4);
    member.flags = directory.u16(at + 8);
    member.method = directory.u16(at + 10);
    const std::uint32_t compressed = directory.u32(at + 20), uncompressed = directory.u32(at + 24);
    const std::uint16_t nameLength = directory.u16(at + 28), extraLength = directory.u16(at + 30);
    const std::uint16_t commentLength = directory.u16(at + 32), diskStart = directory.u16(at + 34);
    member.externalAttributes = directory.u32(at + 38);
    const std::uint32_t localOffset = directory.u32(at + 42);
    const std::uint64_t variable = static_cast<std::uint64_t>(nameLength) + extraLength + commentLength;
    if (!fits(at + kCentralEntrySize, variable, directory.size())) return failure("an entry runs past the central directory", entryAt);
    member.name = std::string(directory.bytes(at + kCentralEntrySize, nameLength));
    member.compressedSize = compressed;
    member.uncompressedSize = uncompressed;
    member.localHeaderOffset = localOffset;
    bool sizes32[2] = {uncompressed == 0xffffffff, compressed == 0xffffffff};
    bool offset32 = localOffset == 0xffffffff;
    bool disk16 = diskStart == 0xffff;
    if (const auto bad = readZip64Extra(Fields(directory.bytes(at + kCentralEntrySize + nameLength, extraLength)),
                                        member, sizes32, offset32, disk16, entryAt)) {
      return *bad;
    }
    if (sizes32[0] || sizes32[1] || offset32 || disk16) return failure("a zip64 value without its extra field", entryAt);
    if (diskStart != 0 && diskStart != 0xffff) return failure("an archive split over disks", entryAt);
    at += kCentralEntrySize + variable;

    // The local header, wholly before the central directory, and its data.
    // One read takes the header with a name as long as the entry's, which it
    // usually is; another read takes a name of another length.
    const std::uint64_t guess =
        std::min<std::uint64_t>(kLocalHeaderSize + nameLength, end.directoryOffset - std::min(end.directoryOffset, member.localHeaderOffset));
    if (guess < kLocalHeaderSize || !source.read(member.localHeaderOffset, guess, local) ||
        Fields(local).u32(0) != kLocalHeader) {
      return failure("no local header where the entry says", member.localHeaderOffset);
    }
    const Fields header(local);
    const std::uint64_t localNameLength = header.u16(26), localExtraLength = header.u16(28);
    const std::uint64_t nameAt = member.localHeaderOffset + kLocalHeaderSize;
    if (!fits(nameAt, localNameLength + localExtraLength, end.directoryOffset)) {
      return failure("a local header runs into the central directory", member.localHeaderOffset);
    }
    if (kLocalHeaderSize + localNameLength <= local.size()) {
      member.localName = local.substr(kLocalHeaderSize, static_cast<size_t>(localNameLength));
    } else if (!source.read(nameAt, localNameLength, member.localName)) {
      return failure("cannot read a local header's name", nameAt);
    }
    member.dataOffset = nameAt + localNameLength + localExtraLength;
    if (!fits(member.dataOffset, member.compressedSize, end.directoryOffset)) {
      return failure("a member's data runs into the central directory", member.localHeaderOffset);
    }
    if (member.isLink() && member.method == 0 && (member.flags & 1) == 0 &&
        member.compressedSize == member.uncompressedSize && member.compressedSize <= kLongestLinkTarget) {
      std::string target;
      if (!source.read(member.dataOffset, member.compressedSize, target)) {
        return failure("cannot read a link's target", member.dataOffset);
      }
      member.storedLinkTarget = std::move(target);
    }
    result.members.push_back(std::move(member));
  }
  if (at != directory.size()) return failure("the central directory holds more than its entries", end.directoryOffset + at);
  return result;
}

}  // namespace

ZipDirectoryResult readZipDirectory(std::string_view archive) { return read(MemorySource(archive)); }

ZipDirectoryResult readZipDirectoryOfFile(const std::filesystem::path& archive) {
  const int descriptor = open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return failure(std::string("cannot open the archive: ") + std::strerror(errno), 0);
  struct stat info {};
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    return failure("the archive is not a regular file", 0);
  }
  auto result = read(FileSource(descriptor, static_cast<std::uint64_t>(info.st_size)));
  close(descriptor);
  return result;
}

}  // namespace morvane
