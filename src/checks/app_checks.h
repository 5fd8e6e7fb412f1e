#pragma once
// The checks of the unpacked app, made after staging has found it and before
// the administrator is asked for anything. Each check is a function of the
// app, answered with success or one failure; `kAppChecks` lists them in the
// order they run, and the first failure ends the install. A failure's
// message is in installer/messages.h: one without a message does not compile.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "manifest/release.h"
#include "platform/result.h"
#include "tools/run.h"

namespace morvane {

// What each check is given: the app as staging found it, what the product
// and the manifest expect of it, and the runner for its tools (which may be
// refusing to start a tool because the installer is ending).
struct CheckedApp {
  std::filesystem::path app;
  std::string bundleId;  // the identifier the app must carry
  Release release;       // what the manifest announced: the version, say
  ToolRunner run;
};

// Why a check refused the app: one type per check, carrying what its message
// needs and what the check found, for a support request.
namespace check_failure {
struct IdentityMismatch {  // no bundle identifier, or another one
  std::string expected;
  std::optional<std::string> found;  // none: no identifier could be read
  bool operator==(const IdentityMismatch&) const = default;
};
}  // namespace check_failure

using CheckFailure = std::variant<check_failure::IdentityMismatch>;
using CheckResult = platform::Result<void, CheckFailure>;

// The app's CFBundleIdentifier is the product's.
CheckResult checkIdentity(const CheckedApp& app);

struct AppCheck {
  const char* name;  // for the tests
  CheckResult (*check)(const CheckedApp& app);
};

// In the order they run.
inline constexpr AppCheck kAppChecks[] = {
    {"identity", &checkIdentity},
};

}  // namespace morvane
