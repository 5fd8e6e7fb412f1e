#include "privileged/held_copies.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "platform/files.h"
#include "privileged/trees.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A real folder (not a link) of this process's user.
bool isOwnFolder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

std::string timeStamp(std::time_t now) {
  std::tm local {};
  ::localtime_r(&now, &local);
  std::array<char, 32> text {};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y%m%d%H%M%S", &local);
  return std::string(text.data(), length);
}

// Moves `held` into `trash` under the first free name; false when it stays.
// Across volumes the copy keeps what a Finder copy keeps, or is not made.
bool moveToTrash(const fs::path& held, const fs::path& trash, const std::string& name, const std::string& stamp) {
  for (int n = 1; n <= 20; ++n) {
    const std::string candidate = name + "." + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".app";
    auto moved = platform::renameItem(held, trash / candidate);
    if (!moved && moved.error().domain == platform::ErrorDomain::posix && moved.error().code == EXDEV) {
      moved = moveTreeAcrossVolumes(held, trash, candidate);
    }
    if (moved) return true;
    // Taken (also meanwhile): the next name. Anything else: it stays held.
    if (moved.error().domain != platform::ErrorDomain::posix || moved.error().code != EEXIST) return false;
  }
  return false;
}

}  // namespace

HeldCopiesResult moveHandedOverCopiesToTrash(const InstallTarget& target, const fs::path& trash, std::time_t now) {
  const fs::path folder = fs::path(target.installPath).parent_path();
  const auto names = platform::contentsOfDirectory(folder);
  if (!names) return {};
  const std::string prefix = workFolderPrefix(target);
  std::optional<HeldCopiesKept> kept;
  for (const std::string& name : names.value()) {
    if (!name.starts_with(prefix) || !isOwnFolder(folder / name)) continue;
    HeldCopiesResult moved = moveHeldCopiesToTrash(target, folder / name, trash, now);
    if (!moved && !kept) kept = moved.error();
  }
  if (kept) return *kept;
  return {};
}

HeldCopiesResult moveHeldCopiesToTrash(const InstallTarget& target, const fs::path& workFolder, const fs::path& trash,
                                       std::time_t now) {
  if (!present(workFolder)) return {};
  const fs::path held = workFolder / "held";
  const std::string stamp = timeStamp(now);
  struct Slot {
    fs::path copy;
    const std::string& name;
  };
  const std::array<Slot, 2> slots = {
      Slot{held / "app" / fs::path(target.installPath).filename(), target.appName},
      Slot{held / "legacy" / fs::path(target.legacyInstallPath).filename(), target.legacyAppName},
  };
  bool kept = false;
  for (const Slot& slot : slots) {
    if (!present(slot.copy)) continue;
    // The Trash as a real folder of the user's, as root checked it; one that
    // is not any more keeps the copy where it is.
    if (!isOwnFolder(trash) || !moveToTrash(slot.copy, trash, slot.name, stamp)) kept = true;
  }
  if (kept) return HeldCopiesKept{held.string()};
  for (const fs::path& folder : {held / "app", held / "legacy", held, workFolder}) ::rmdir(folder.c_str());
  return {};
}

}  // namespace morvane
