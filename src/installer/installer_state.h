#pragma once
// The installer's state: the phase it is in and the values that go with it.
// The controller alone changes it; the presentation turns it into what the
// window shows.

#include <cstdint>
#include <optional>
#include <string>

#include "manifest/offer.h"
#include "manifest/release.h"

namespace morvane {

// preparing -> fetching -> offered | failed
// failed (no release) -> fetching
// offered | failed (with a release) | cancelled -> downloading -> verifying | failed
// verifying -> installing | failed
// installing -> finished | cancelled | failed
enum class Phase { preparing, fetching, offered, downloading, verifying, installing, finished, cancelled, failed };

const char* phaseName(Phase phase);

struct DownloadProgress {
  std::int64_t written = 0;
  std::int64_t expected = 0;  // above zero
  bool operator==(const DownloadProgress&) const = default;
};

struct InstallerState {
  Phase phase = Phase::preparing;
  std::string appName;
  // From offered on.
  std::optional<Release> release;
  Offer offer;
  // The latest report of the current download, none before the first.
  std::optional<DownloadProgress> progress;
  // failed: the message; kept after a failure until the next offer or the end,
  // so that a retry still shows it and keeps the retry title.
  std::optional<std::string> failure;
  // failed: the phase that failed, which decides whether the bar stays.
  Phase failedIn = Phase::preparing;
  // finished: the version installed.
  std::string installedVersion;
  bool operator==(const InstallerState&) const = default;
};

}  // namespace morvane
