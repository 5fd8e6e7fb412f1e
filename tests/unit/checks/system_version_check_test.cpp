#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"
#include "unit/checks/check_harness.h"

namespace morvane {
namespace {

using test_support::CheckCase;
using test_support::FakeTools;

class SystemVersionCheck : public test_support::CheckTest {};

TEST_P(SystemVersionCheck, PassesWhatThisMacsVersionRuns) { expectAsTheCaseSays(&checkSystemVersion); }

CheckFailure needs(const char* required, const char* running) {
  return check_failure::NeedsNewerMacOS{required, running};
}
std::map<std::string, std::string> minimum(const char* version) { return {{"LSMinimumSystemVersion", version}}; }
std::map<std::string, RunResult> thisMac(RunResult answer) { return {{FakeTools::swVers, answer}}; }

const std::vector<std::string> kKeyOnly{"PlistBuddy LSMinimumSystemVersion"};
const std::vector<std::string> kKeyAndVersion{"PlistBuddy LSMinimumSystemVersion", "/usr/bin/sw_vers -productVersion"};

// This Mac: macOS 14.4 unless the case says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Versions, SystemVersionCheck,
    ::testing::Values(
        CheckCase{"no key", {}, std::nullopt, kKeyOnly},
        CheckCase{"an older major", minimum("12.0"), std::nullopt, kKeyAndVersion},
        CheckCase{"the same", minimum("14.4"), std::nullopt, kKeyAndVersion},
        CheckCase{"the same with a zero field more", minimum("14.4.0"), std::nullopt, kKeyAndVersion},
        CheckCase{"the major alone", minimum("14"), std::nullopt, kKeyAndVersion},
        CheckCase{"a later minor", minimum("14.5"), needs("14.5", "14.4"), kKeyAndVersion},
        CheckCase{"a later patch", minimum("14.4.1"), needs("14.4.1", "14.4"), kKeyAndVersion},
        CheckCase{"a later major, numerically", minimum("26.1"), needs("26.1", "14.4"), kKeyAndVersion},
        CheckCase{"a minor of two digits below", minimum("10.15"), std::nullopt, kKeyAndVersion,
                  thisMac({0, "10.15.7\n"})},
        CheckCase{"the next major on 10.15.7", minimum("11"), needs("11", "10.15.7"), kKeyAndVersion,
                  thisMac({0, "10.15.7\n"})},
        CheckCase{"on an older Mac", minimum("14.4"), needs("14.4", "13.6"), kKeyAndVersion, thisMac({0, "13.6\n"})},
        CheckCase{"not a number", minimum("fourteen"), std::nullopt, kKeyOnly},
        CheckCase{"a dotted word", minimum("14.x"), std::nullopt, kKeyOnly},
        CheckCase{"an empty field", minimum("14..1"), std::nullopt, kKeyOnly},
        CheckCase{"sw_vers not started", minimum("99"), std::nullopt, kKeyAndVersion,
                  thisMac({-1, "not started: the installer is ending"})},
        CheckCase{"sw_vers with no version", minimum("99"), std::nullopt, kKeyAndVersion, thisMac({0, "\n"})},
        CheckCase{"PlistBuddy failing", minimum("99"), std::nullopt, kKeyOnly,
                  {{FakeTools::plistBuddy, RunResult{1, "Error Reading File"}}}}),
    test_support::CaseName{});

}  // namespace
}  // namespace morvane
