/*
 * Looks up the real user's passwd entry and returns its ids and home folder, or an error.
 */
#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace morvane::platform {

Result<Account> currentAccount() {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int status = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // The entry's strings did not fit: a 16384-byte buffer doubles six times, to 1048576, before
    // ERANGE is returned.
    if (status == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return errorFromErrno(status);
    // No matching entry still gives status 0; an empty or relative home counts as not found too.
    if (found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir != '/') return errorFromErrno(ENOENT);
    return Account{static_cast<std::uint32_t>(entry.pw_uid), static_cast<std::uint32_t>(entry.pw_gid), entry.pw_dir};
  }
}

}  // namespace morvane::platform
