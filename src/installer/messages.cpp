#include "installer/messages.h"

namespace morvane::messages {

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
