#pragma once
// The installer's state: the phase it is in and the values that go with it.
// The controller alone changes it; the presentation turns it into what the
// window shows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "manifest/offer.h"
#include "manifest/release.h"
#include "manifest/system_requirement.h"

namespace morvane {

// The transitions between phases are listed in docs/architecture.md
// ("Phases") and made by InstallerController alone.
enum class Phase : std::uint8_t {
  preparing,
  fetching,
  offered,
  unsupported,  // the release needs a newer system than this Mac's: offered, but nothing can start
  downloading,
  verifying,
  installing,
  finished,
  cancelled,
  failed
};

enum class Work { idle, working };
// A full bar while the phase runs, kept full if it fails; otherwise the bar
// follows the download or stays hidden.
enum class Bar { followsDownload, full };
// What pressing the primary button starts.
enum class PrimaryPress {
  fetch,
  download,
  retry,    // the download again with a release not in doubt, otherwise the fetch
  nothing,  // working; unsupported (the button is disabled); finished (it closes the window instead)
};

struct PhaseTraits {
  const char* name = nullptr;  // as the windowless installer prints it after "state: "
  Work work = Work::idle;
  Bar bar = Bar::followsDownload;
  PrimaryPress press = PrimaryPress::nothing;
};

// One row per phase; a phase without its row does not build (-Werror=switch).
constexpr PhaseTraits traitsOf(Phase phase) {
  switch (phase) {
    case Phase::preparing: return {"Preparing", Work::idle, Bar::followsDownload, PrimaryPress::fetch};
    case Phase::fetching: return {"Fetching", Work::working, Bar::followsDownload, PrimaryPress::nothing};
    case Phase::offered: return {"Offered", Work::idle, Bar::followsDownload, PrimaryPress::download};
    case Phase::unsupported: return {"Unsupported", Work::idle, Bar::followsDownload, PrimaryPress::nothing};
    case Phase::downloading: return {"Downloading", Work::working, Bar::followsDownload, PrimaryPress::nothing};
    case Phase::verifying: return {"Verifying", Work::working, Bar::full, PrimaryPress::nothing};
    case Phase::installing: return {"Installing", Work::working, Bar::full, PrimaryPress::nothing};
    case Phase::finished: return {"Finished", Work::idle, Bar::followsDownload, PrimaryPress::nothing};
    case Phase::cancelled: return {"Cancelled", Work::idle, Bar::followsDownload, PrimaryPress::download};
    case Phase::failed: return {"Failed", Work::idle, Bar::followsDownload, PrimaryPress::retry};
  }
  return {};  // no phase
}

// Every phase, in the enum's order.
inline constexpr std::array kAllPhases{Phase::preparing,  Phase::fetching,  Phase::offered,
                                       Phase::unsupported, Phase::downloading, Phase::verifying,
                                       Phase::installing,  Phase::finished,  Phase::cancelled,
                                       Phase::failed};

constexpr bool allPhasesListedInOrder() {
  for (std::size_t i = 0; i < kAllPhases.size(); ++i)
    if (kAllPhases[i] != static_cast<Phase>(i)) return false;
  // The value after the last one listed has no row: no phase follows it.
  return traitsOf(static_cast<Phase>(kAllPhases.size())).name == nullptr;
}
static_assert(allPhasesListedInOrder(), "kAllPhases lists every phase once, in the enum's order");

constexpr bool isWorking(Phase phase) { return traitsOf(phase).work == Work::working; }
inline const char* phaseName(Phase phase) { return traitsOf(phase).name; }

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
  // unsupported: what the release needs and what this Mac has.
  std::optional<UnmetSystem> unmetSystem;
  // The latest report of the current download, none before the first.
  std::optional<DownloadProgress> progress;
  // failed: the message; kept after a failure until the next offer or the end,
  // so that a retry still shows it and keeps the retry title.
  std::optional<std::string> failure;
  // The release's archive failed its verification (another digest, longer
  // than the size): a retry asks for the manifest again first.
  bool releaseInDoubt = false;
  // failed: the phase that failed, which decides whether the bar stays.
  Phase failedIn = Phase::preparing;
  // finished: the version installed, and the folder that keeps old copies
  // that could not go to the Trash, if any.
  std::string installedVersion;
  std::optional<std::string> oldCopiesFolder;
  bool operator==(const InstallerState&) const = default;
};

}  // namespace morvane
