#pragma once
// What the user is told when a check refuses the app: a row for each kind of
// CheckFailure, with the name of its text in messages.h and the text,
// character for character. messages_test.cpp reads these rows as its own
// (the text's pin and the kind's), the docs test asks docs/faults.md for the
// text and app_checks_test.cpp asks the end-to-end scenarios for a refusal
// that shows it. A kind without its row stops the build (the static_assert);
// one without its text in messages.h stops it at the row.

#include <array>
#include <string>
#include <variant>

#include "checks/app_checks.h"
#include "installer/messages.h"

namespace morvane::test_support {

struct CheckKind {
  CheckFailure failure;  // with findings of its own, which the text never shows
  const char* name;      // of the text in messages.h
  std::string text;      // as messages.h has it
  std::string expected;
};

#define MORVANE_CHECK_KIND(failure, text, expected) CheckKind{failure, #text, messages::text, expected}

inline const auto kCheckKinds = std::to_array<CheckKind>({
    MORVANE_CHECK_KIND((check_failure::IdentityMismatch{"com.morvane.desktop", "com.example.other"}), identityMismatch,
                       "安装包的标识不匹配，已中止。"),
});
static_assert(std::tuple_size_v<decltype(kCheckKinds)> == std::variant_size_v<CheckFailure>,
              "a kind of CheckFailure has no row");

#undef MORVANE_CHECK_KIND

}  // namespace morvane::test_support
