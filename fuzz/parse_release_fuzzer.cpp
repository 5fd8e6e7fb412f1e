// Any bytes into the manifest parser: no crash, every field trimmed, and the
// archive URL always below the download base, without dot segments.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/parse_release.h"
#include "platform/text.h"

namespace {

const std::string kBase = "https://updates.example/updates/";

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto release = morvane::parseRelease(text, kBase);
  if (!release) return 0;
  check(!release->version.empty() && morvane::platform::trimmed(release->version) == release->version);
  check(!release->zipName.empty() && morvane::platform::trimmed(release->zipName) == release->zipName);
  if (release->sha512Base64) {
    check(morvane::platform::trimmed(*release->sha512Base64) == *release->sha512Base64);
  }
  check(release->zipURL.compare(0, kBase.size(), kBase) == 0);
  // Below the base: "/" separates segments, none of which is a dot segment,
  // and nothing starts a query or a fragment.
  const std::string_view path = std::string_view(release->zipURL).substr(kBase.size());
  check(!path.empty() && path.find_first_of("?#\\ ") == std::string_view::npos);
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    check(segment != "." && segment != "..");
    if (end == path.size()) break;
    start = end + 1;
  }
  if (release->sizeBytes) check(*release->sizeBytes >= 0);
  return 0;
}
