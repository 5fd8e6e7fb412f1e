#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "unit/checks/check_harness.h"

namespace morvane {
namespace {

using test_support::CheckCase;
using test_support::FakeTools;

class IdentityCheck : public test_support::CheckTest {};

TEST_P(IdentityCheck, PassesOnlyTheProductsIdentifier) { expectAsTheCaseSays(&checkIdentity); }

// A refusal keeps the identifier the app carries; none: none could be read.
CheckFailure found(std::optional<std::string> identifier) {
  return check_failure::IdentityMismatch{kTestBundleId, std::move(identifier)};
}

const std::vector<std::string> kReadsTheIdentifier{"PlistBuddy CFBundleIdentifier"};

INSTANTIATE_TEST_SUITE_P(
    Answers, IdentityCheck,
    ::testing::Values(
        CheckCase{"the product's", {{"CFBundleIdentifier", kTestBundleId}}, std::nullopt, kReadsTheIdentifier},
        CheckCase{"another", {{"CFBundleIdentifier", "com.example.other"}}, found("com.example.other"),
                  kReadsTheIdentifier},
        CheckCase{"a prefix of it", {{"CFBundleIdentifier", "com.morvane"}}, found("com.morvane"),
                  kReadsTheIdentifier},
        CheckCase{"differing in case", {{"CFBundleIdentifier", "com.Morvane.desktop"}}, found("com.Morvane.desktop"),
                  kReadsTheIdentifier},
        CheckCase{"no such key", {}, found(std::nullopt), kReadsTheIdentifier},
        CheckCase{"empty", {{"CFBundleIdentifier", " "}}, found(std::nullopt), kReadsTheIdentifier},
        CheckCase{"the tool not started",
                  {{"CFBundleIdentifier", kTestBundleId}},
                  found(std::nullopt),
                  kReadsTheIdentifier,
                  {{FakeTools::plistBuddy, RunResult{-1, "not started: the installer is ending"}}}}),
    test_support::CaseName{});

}  // namespace
}  // namespace morvane
