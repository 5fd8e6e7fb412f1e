#include "installer/messages.h"

#include <variant>

#include "checks/app_checks.h"
#include "download/archive_download.h"
#include "manifest/fetch_manifest.h"
#include "privileged/run_privileged.h"
#include "staging/stage_archive.h"

namespace morvane::messages {

namespace {

// One function for each kind of failure, chosen by its type.
std::string textOf(const manifest_failure::TransferFailed& failure) { return fetchFailed(failure.error); }
std::string textOf(const manifest_failure::Unreadable&) { return manifestInvalid; }

std::string textOf(const DownloadFailure& failure) {
  switch (failure.kind) {
    case DownloadFailureKind::transfer:
      return downloadFailed(failure.error);
    case DownloadFailureKind::fileNotKept:
    case DownloadFailureKind::largerThanAnnounced:
      return downloadIncomplete;
  }
  return downloadIncomplete;
}

std::string textOf(const stage_failure::DigestMismatch&) { return downloadIncomplete; }
std::string textOf(const stage_failure::DirectoryNotMade& failure) { return stageDirectoryFailed(failure.error); }
std::string textOf(const stage_failure::UnsafeMemberPath&) { return unsafeMemberPath; }
std::string textOf(const stage_failure::UnpackFailed&) { return unpackFailed; }
std::string textOf(const stage_failure::NoApplication&) { return noApplication; }

std::string textOf(const check_failure::IdentityMismatch&) { return identityMismatch; }
std::string textOf(const check_failure::NeedsNewerMacOS& failure) {
  return appNeedsNewerMacOS(failure.required, failure.running);
}
std::string textOf(const check_failure::NoCodeForThisProcessor& failure) { return noCodeForThisProcessor(failure.held); }

std::string textOf(const privileged_failure::NotPrepared& failure) { return scriptFailed(failure.error); }
// Never an alert: the controller enters the cancelled phase for a refusal,
// whose status this is.
std::string textOf(const privileged_failure::Refused&) { return cancelledStatus; }
std::string textOf(const privileged_failure::Failed& failure) { return installFailed(failure.output); }

template <typename T>
inline constexpr bool isVariant = false;
template <typename... Kinds>
inline constexpr bool isVariant<std::variant<Kinds...>> = true;

}  // namespace

template <typename Failure>
std::string failureText(const Failure& failure) {
  if constexpr (isVariant<Failure>) {
    return std::visit([](const auto& kind) { return textOf(kind); }, failure);
  } else {
    return textOf(failure);
  }
}
template std::string failureText(const ManifestFailure&);
template std::string failureText(const DownloadFailure&);
template std::string failureText(const StageFailure&);
template std::string failureText(const CheckFailure&);
template std::string failureText(const PrivilegedFailure&);

ScriptTexts scriptTexts() {
  return ScriptTexts{
      .workFolderReplaced = workFolderReplaced,
      .archiveChanged = archiveChanged,
      .noApplication = noApplication,
      .identityMismatch = identityMismatch,
      .signatureInvalid = signatureInvalid,
      .otherSigner = otherSigner,
      .signatureUncheckedBefore = signatureUncheckedBefore,
      .signatureUncheckedAfter = signatureUncheckedAfter,
      .trashNotUsers = trashNotUsers,
      .installPathTaken = installPathTaken,
      .oldCopiesKept = oldCopiesKept,
      .scriptChanged = scriptChanged,
      .unsafeMemberPath = unsafeMemberPath,
  };
}

}  // namespace morvane::messages
