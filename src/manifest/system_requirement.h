#pragma once
// Whether this Mac's system is new enough for a release, before anything of
// it is downloaded: the manifest's minimumSystemVersion is a Darwin release,
// compared with the running kernel's (kern.osrelease), as the manifest's
// other readers compare it.

#include <optional>
#include <string>

#include "manifest/release.h"
#include "tools/run.h"

namespace morvane {

// What the window says of a release this Mac's system is too old for.
struct UnmetSystem {
  std::string neededMacOS;  // the macOS major of the release's Darwin minimum: "14", "10.15"
  std::string thisMacOS;    // as sw_vers gives it ("13.6"); the Darwin release's major if it gives nothing
  bool operator==(const UnmetSystem&) const = default;
};

// None when the release runs here: no minimum, one that is not a dotted
// number (the release is offered, as the other readers do), the running
// release unknown, or at least the minimum. The tools run only as far as
// the answer needs: sysctl for a minimum, sw_vers for a release refused.
std::optional<UnmetSystem> unmetSystem(const Release& release, const ToolRunner& run);

}  // namespace morvane
