#include "installer/presentation.h"

#include "installer/messages.h"

namespace morvane {
namespace {

std::string offerTitle(OfferKind kind) {
  switch (kind) {
    case OfferKind::install:
      return messages::install;
    case OfferKind::update:
      return messages::update;
    case OfferKind::reinstall:
      return messages::reinstall;
  }
  return messages::install;
}

// While a download, a check or an install runs, and after a refused prompt,
// the button keeps the title that started it.
std::string startingTitle(const InstallerState& state) {
  // A failure kept in the state outranks the offer, so a retried update reads "重试" while it
  // downloads, not "更新".
  return state.failure ? messages::retry : offerTitle(state.offer.kind);
}

std::string versionOf(const InstallerState& state) { return state.release ? state.release->version : std::string(); }

double percentOf(const InstallerState& state) {
  // No report yet means an empty bar, and also keeps the division below from reading a missing
  // value.
  if (!state.progress) return 0;
  // Relies on expected being above zero. 52428800 of 209715200 bytes gives 25; the result is not
  // clamped, so written beyond expected gives more than 100.
  return static_cast<double>(state.progress->written) / static_cast<double>(state.progress->expected) * 100.0;
}

// The archive checked or installed: the bar full, the spinner on, the button
// disabled with the title that started it.
Presentation workingWithAFullBar(const InstallerState& state, std::string status, std::string detail) {
  Presentation p;
  p.status = std::move(status);
  p.detail = std::move(detail);
  p.buttonTitle = startingTitle(state);
  p.buttonEnabled = false;
  p.progressVisible = true;
  p.progressValue = 100;
  p.spinnerRunning = true;
  return p;
}

}  // namespace

// Has the name and signature that GoogleTest looks up beside a type to print its values.
void PrintTo(const Presentation& p, std::ostream* os) {
  *os << "{status \"" << p.status << "\", detail \"" << p.detail << "\", button \"" << p.buttonTitle << "\" "
      << (p.buttonEnabled ? "enabled" : "disabled") << " "
      << (p.buttonAction == ButtonAction::primaryAction ? "primary" : "close") << ", bar "
      << (p.progressVisible ? "shown " : "hidden ") << p.progressValue << ", spinner "
      << (p.spinnerRunning ? "on" : "off") << "}";
}

Presentation present(const InstallerState& state) {
  Presentation p;
  switch (state.phase) {
    case Phase::preparing:
      p.status = messages::preparing;
      p.detail = messages::initialDetail;
      p.buttonTitle = messages::install;
      break;
    case Phase::fetching:
      p.status = messages::fetching;
      p.detail = state.failure ? *state.failure : messages::initialDetail;
      p.buttonTitle = messages::install;
      p.buttonEnabled = false;
      p.spinnerRunning = true;
      break;
    case Phase::offered: {
      const Release& release = *state.release;
      switch (state.offer.kind) {
        case OfferKind::install:
          p.status = messages::latestVersionPrefix + release.version;
          p.detail = release.zipName + messages::sizeSuffix(release.sizeBytes);
          break;
        case OfferKind::update:
          p.status = messages::updateAvailable(state.offer.installedVersion.value_or(""), release.version);
          p.detail = release.zipName + messages::sizeSuffix(release.sizeBytes);
          break;
        case OfferKind::reinstall:
          p.status = messages::installedPrefix + release.version;
          p.detail = messages::reinstallNote;
          break;
      }
      p.buttonTitle = offerTitle(state.offer.kind);
      break;
    }
    case Phase::unsupported:
      // The release as an install would offer it, what it needs instead of
      // its archive, and a button that cannot start it; the cancel button
      // closes the window.
      p.status = messages::latestVersionPrefix + versionOf(state);
      p.detail = state.unmetSystem ? messages::systemTooOld(state.unmetSystem->neededMacOS, state.unmetSystem->thisMacOS)
                                   : std::string();
      p.buttonTitle = offerTitle(state.offer.kind);
      p.buttonEnabled = false;
      break;
    case Phase::downloading:
      p.status = state.progress ? messages::downloadProgress(versionOf(state), state.progress->written,
                                                            state.progress->expected)
                                : messages::downloading(versionOf(state));
      p.detail = state.release ? state.release->zipName : std::string();
      p.buttonTitle = startingTitle(state);
      p.buttonEnabled = false;
      p.progressVisible = true;
      p.progressValue = percentOf(state);
      p.spinnerRunning = true;
      break;
    case Phase::verifying:
      p = workingWithAFullBar(state, messages::verifying, state.release ? state.release->zipName : std::string());
      break;
    case Phase::installing:
      p = workingWithAFullBar(state, messages::installing, messages::needsAdmin);
      break;
    case Phase::finished:
      p.status = messages::finishedStatus;
      p.detail = messages::finishedDetail(state.appName, state.installedVersion);
      if (state.oldCopiesFolder) p.detail += messages::oldCopiesStayIn(*state.oldCopiesFolder);
      p.buttonTitle = messages::done;
      p.buttonAction = ButtonAction::closeWindow;
      p.progressValue = 100;
      break;
    case Phase::cancelled:
      p.status = messages::cancelledStatus;
      p.detail = messages::cancelledDetail;
      p.buttonTitle = startingTitle(state);
      p.progressValue = 100;
      break;
    case Phase::failed:
      p.status = messages::notFinished;
      p.detail = state.failure.value_or("");
      p.buttonTitle = messages::retry;
      // A failed check or install leaves the full bar; a failed download hides
      // it at the value it reached.
      if (traitsOf(state.failedIn).bar == Bar::full) {
        p.progressVisible = true;
        p.progressValue = 100;
      } else if (state.failedIn == Phase::downloading) {
        p.progressValue = percentOf(state);
      }
      break;
  }
  return p;
}

}  // namespace morvane
