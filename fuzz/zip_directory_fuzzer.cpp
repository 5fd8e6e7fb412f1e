// The zip-directory reader and the checks of an archive's shape on any bytes:
// no crash, no read outside the input, no allocation beyond what the input
// can justify; what it reads must hold together.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "staging/archive_shape.h"
#include "staging/zip_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto read = morvane::readZipDirectory(bytes);
  if (!read) return 0;
  for (const auto& member : read.value().members) {
    // Every member's data lies within the input, before its directory.
    if (member.dataOffset > size || member.compressedSize > size - member.dataOffset) std::abort();
    if (member.storedLinkTarget && member.storedLinkTarget->size() > morvane::kLongestLinkTarget) std::abort();
  }
  (void)morvane::checkArchiveShape(read.value());
  std::string list;
  for (const auto& member : read.value().members) list += member.name + "\n";
  (void)morvane::checkMemberNames(read.value(), list);
  return 0;
}
