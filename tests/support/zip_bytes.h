#pragma once
// Small zip archives made in memory, as a test needs them: folders, files and
// links with their Unix modes, stored or deflated, a local header that may
// name another path than its entry, and the zip64 form of the end record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane::test_support {

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t mode = 0100644;
  bool deflated = false;
  std::optional<std::string> localName;  // the local header's, when it differs
};

inline ZipEntry zipFolder(std::string name) { return {std::move(name), "", 040755, false, std::nullopt}; }
inline ZipEntry zipFile(std::string name, std::string data = "data\n") { return {std::move(name), std::move(data), 0100644, false, std::nullopt}; }
inline ZipEntry zipLink(std::string name, std::string target, bool deflated = false) {
  return {std::move(name), std::move(target), 0120755, deflated, std::nullopt};
}

namespace zip_detail {
inline std::uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char byte : data) c = table[(c ^ byte) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}
inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
// Deflate's stored blocks: valid deflated data that any inflater reads.
inline std::string deflateStored(const std::string& data) {
  std::string out;
  size_t at = 0;
  do {
    const size_t length = std::min<size_t>(data.size() - at, 0xffff);
    const bool last = at + length == data.size();
    out += static_cast<char>(last ? 1 : 0);
    put16(out, static_cast<std::uint32_t>(length));
    put16(out, static_cast<std::uint32_t>(~length & 0xffff));
    out += data.substr(at, length);
    at += length;
  } while (at < data.size());
  return out;
}
}  // namespace zip_detail

// The archive's bytes. With `zip64`, the end record's fields hold all ones
// and the zip64 end record and locator carry the values, and each entry's
// local header offset is in its zip64 extra field.
inline std::string zipOf(const std::vector<ZipEntry>& entries, bool zip64 = false) {
  using namespace zip_detail;
  std::string out, directory;
  for (const ZipEntry& entry : entries) {
    const std::string data = entry.deflated ? deflateStored(entry.data) : entry.data;
    const std::string& localName = entry.localName ? *entry.localName : entry.name;
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(entry.data);
    const std::uint16_t method = entry.deflated ? 8 : 0;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, method);
    put32(out, 0);  // time and date
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(entry.data.size()));
    put16(out, static_cast<std::uint32_t>(localName.size()));
    put16(out, 0);
    out += localName;
    out += data;

    put32(directory, 0x02014b50);
    put16(directory, 3 << 8 | 30);  // made on Unix
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(data.size()));
    put32(directory, static_cast<std::uint32_t>(entry.data.size()));
    put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    put16(directory, zip64 ? 12 : 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, entry.mode << 16);
    put32(directory, zip64 ? 0xffffffffu : offset);
    directory += entry.name;
    if (zip64) {
      put16(directory, 0x0001);
      put16(directory, 8);
      put64(directory, offset);
    }
  }
  const std::uint64_t directoryOffset = out.size();
  out += directory;
  if (zip64) {
    const std::uint64_t recordAt = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 3 << 8 | 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, directory.size());
    put64(out, directoryOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, recordAt);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(entries.size()));
  put16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(entries.size()));
  put32(out, zip64 ? 0xffffffffu : static_cast<std::uint32_t>(directory.size()));
  put32(out, zip64 ? 0xffffffffu : static_cast<std::uint32_t>(directoryOffset));
  put16(out, 0);
  return out;
}

// zipinfo -1's list of those entries: their names, one a line.
inline std::string zipListOf(const std::vector<ZipEntry>& entries) {
  std::string list;
  for (const ZipEntry& entry : entries) list += entry.name + "\n";
  return list;
}

}  // namespace morvane::test_support
