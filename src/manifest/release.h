#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvane {

// The latest release as the manifest describes it. Built once, never changed.
struct Release {
  std::string version;
  std::string zipURL;   // downloadBase with zipName appended as one path component
  std::string zipName;  // as the manifest writes it
  std::optional<std::int64_t> sizeBytes;
  std::optional<std::string> sha512Base64;
  // The length of the archive's blockmap (served at zipURL + ".blockmap") as
  // the zip's own item gives it; none when it gives none or not a number.
  std::optional<std::int64_t> blockMapSize;

  bool operator==(const Release&) const = default;
};

}  // namespace morvane
