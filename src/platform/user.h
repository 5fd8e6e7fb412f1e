#pragma once
// The account this process runs as, from the password database (never from
// the environment, which a privileged child does not share).

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace morvane::platform {

struct Account {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;  // the account's primary group
  std::string home;
};

// The entry of the real user ID; the lookup's error when there is none.
Result<Account> currentAccount();

}  // namespace morvane::platform
