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
#include <vector>

#include "manifest/release.h"
#include "platform/result.h"
#include "tools/machine.h"
#include "tools/run.h"

namespace morvane {

// What each check is given: the app as staging found it, what the product
// and the manifest expect of it, the runner for its tools (which may be
// refusing to start a tool because the installer is ending), and the facts
// of this Mac, each asked of its tool through that runner when a check asks.
struct CheckedApp {
  std::filesystem::path app;
  std::string bundleId;  // the identifier the app must carry
  Release release;       // what the manifest announced: the version, say
  ToolRunner run;

  // A top-level string of the app's Info.plist (PlistBuddy).
  std::optional<std::string> info(const std::string& key) const {
    return plistValue(app.string(), key, run).asOptional();
  }
  std::optional<std::string> macOSVersion() const { return morvane::macOSVersion(run); }
  std::optional<Processor> processor() const { return morvane::processor(run); }
};

// Why a check refused the app: one type per check, carrying what its message
// needs and what the check found, for a support request.
namespace check_failure {
struct IdentityMismatch {  // no bundle identifier, or another one
  std::string expected;
  std::optional<std::string> found;  // none: no identifier could be read
  bool operator==(const IdentityMismatch&) const = default;
};
struct NeedsNewerMacOS {  // LSMinimumSystemVersion above the running macOS
  std::string required;   // as the app writes it
  std::string running;    // as sw_vers gives it
  bool operator==(const NeedsNewerMacOS&) const = default;
};
struct NoCodeForThisProcessor {  // the executable holds nothing this Mac runs
  Processor processor;           // this Mac's
  std::vector<std::string> held;  // the architectures it holds, in its order (arm64, x86_64h, ...)
  bool operator==(const NoCodeForThisProcessor&) const = default;
};
}  // namespace check_failure

using CheckFailure = std::variant<check_failure::IdentityMismatch, check_failure::NeedsNewerMacOS,
                                  check_failure::NoCodeForThisProcessor>;
using CheckResult = platform::Result<void, CheckFailure>;

// The app's CFBundleIdentifier is the product's.
CheckResult checkIdentity(const CheckedApp& app);
// The app's LSMinimumSystemVersion is not above the running macOS version;
// no refusal without the key, for a value that is not a dotted number, or
// when the running version is unknown.
CheckResult checkSystemVersion(const CheckedApp& app);
// The main executable (Contents/MacOS/<CFBundleExecutable>) holds code this
// Mac runs: on Apple silicon arm64, arm64e or x86_64 (macOS offers to install
// Rosetta for it), on an Intel Mac x86_64. No refusal for an executable that
// is not Mach-O (a script), that cannot be read or whose header is damaged
// (macOS says so itself when it opens it), or when the processor is unknown.
CheckResult checkProcessor(const CheckedApp& app);

struct AppCheck {
  const char* name;  // for the tests
  CheckResult (*check)(const CheckedApp& app);
};

// In the order they run.
inline constexpr AppCheck kAppChecks[] = {
    {"identity", &checkIdentity},
    {"system version", &checkSystemVersion},
    {"processor", &checkProcessor},
};

}  // namespace morvane
