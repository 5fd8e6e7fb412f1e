#include "installer/messages.h"

#include "checks/app_checks.h"
#include "download/archive_download.h"
#include "manifest/fetch_manifest.h"
#include "privileged/run_privileged.h"
#include "staging/stage_archive.h"

namespace morvane::messages {

std::string failureText(const manifest_failure::TransferFailed& failure) { return fetchFailed(failure.error); }
std::string failureText(const manifest_failure::Unreadable&) { return manifestInvalid; }

std::string failureText(const DownloadFailure& failure) {
  switch (failure.kind) {
    case DownloadFailureKind::transfer:
      return downloadFailed(failure.error);
    case DownloadFailureKind::fileNotKept:
    case DownloadFailureKind::largerThanAnnounced:
      return downloadIncomplete;
  }
  return downloadIncomplete;
}

std::string failureText(const stage_failure::DigestMismatch&) { return downloadIncomplete; }
std::string failureText(const stage_failure::DirectoryNotMade& failure) { return stageDirectoryFailed(failure.error); }
std::string failureText(const stage_failure::UnsafeMemberPath&) { return unsafeMemberPath; }
std::string failureText(const stage_failure::UnpackFailed&) { return unpackFailed; }
std::string failureText(const stage_failure::NoApplication&) { return noApplication; }

std::string failureText(const check_failure::IdentityMismatch&) { return identityMismatch; }

std::string failureText(const privileged_failure::NotPrepared& failure) { return scriptFailed(failure.error); }
// Never an alert: the controller enters the cancelled phase for a refusal,
// whose status this is.
std::string failureText(const privileged_failure::Refused&) { return cancelledStatus; }
std::string failureText(const privileged_failure::Failed& failure) { return installFailed(failure.output); }
std::string failureText(const privileged_failure::OldCopiesKept& failure) {
  return installFailed(oldCopiesKept + failure.folder);
}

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
  };
}

}  // namespace morvane::messages
