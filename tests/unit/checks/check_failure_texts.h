#pragma once
// What the user is told when a check refuses the app: a row for each kind of
// CheckFailure, with the name of its text in messages.h and the text,
// character for character. messages_test.cpp reads these rows as its own
// (the text's pin and the kind's), the docs test asks docs/faults.md and the
// list to check on a Mac (docs/macos.md) for the text and the end-to-end
// scenarios for a refusal that shows it with as many values as it takes. A
// constant and a format are pinned the same way: a format's row gives its
// values, which the failure carries too. A kind without its row stops the
// build (the static_assert); one without its text in messages.h stops it at
// the row.

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "checks/app_checks.h"
#include "installer/messages.h"

namespace morvane::test_support {

struct CheckKind {
  CheckFailure failure;  // with findings of its own, which a constant text never shows
  const char* name;      // of the text in messages.h
  std::string text;      // as messages.h gives it: a constant, or a format with the row's values
  std::string expected;
  // The row's values (its arguments' string literals), which the docs cut out
  // of a format: no part of its wording.
  std::vector<std::string> values;
  std::size_t arguments;  // the text's parameters: none for a constant
  const char* file;       // where the row stands
  int line;
};

// How many values a text takes: a constant none, a format its parameters.
template <typename... Parameters>
constexpr std::size_t argumentsOf(std::string (*)(Parameters...)) {
  return sizeof...(Parameters);
}
constexpr std::size_t argumentsOf(const char*) { return 0; }

// The one form of a row, for a constant (no arguments: `()`) and a format
// alike: the failure, the text's name, its arguments, the text as it reads.
// The failure must carry the arguments' values: its text is the row's.
#define MORVANE_CHECK_KIND(failure, text, arguments, expected) \
  CheckKind{failure, #text, messagesText(messages::text MORVANE_CHECK_ARGUMENTS arguments), expected, \
            literalsOf(#arguments), argumentsOf(messages::text), __FILE__, __LINE__}
#define MORVANE_CHECK_ARGUMENTS(...) __VA_OPT__((__VA_ARGS__))

// A constant as it is, a format's value as it is.
inline std::string messagesText(const std::string& text) { return text; }

// The string literals of a row's arguments.
inline std::vector<std::string> literalsOf(std::string_view arguments) {
  std::vector<std::string> literals;
  for (std::size_t open = arguments.find('"'); open != std::string_view::npos; open = arguments.find('"', open)) {
    const std::size_t close = arguments.find('"', open + 1);
    if (close == std::string_view::npos) break;
    literals.emplace_back(arguments.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return literals;
}

inline const auto kCheckKinds = std::to_array<CheckKind>({
    MORVANE_CHECK_KIND((check_failure::IdentityMismatch{"com.morvane.desktop", "com.example.other"}), identityMismatch,
                       (), "安装包的标识不匹配，已中止。"),
    MORVANE_CHECK_KIND((check_failure::NeedsNewerMacOS{"14.4", "13.6"}), appNeedsNewerMacOS, ("14.4", "13.6"),
                       "这个版本需要 macOS 14.4 或更高版本，这台 Mac 是 macOS 13.6，已中止。"),
    MORVANE_CHECK_KIND((check_failure::NoCodeForThisProcessor{Processor::intel, {"arm64"}}), noCodeForThisProcessor,
                       (std::vector<std::string>{"arm64"}), "这个版本不能在这台 Mac 的处理器上运行（它只含 arm64），已中止。"),
});
static_assert(std::tuple_size_v<decltype(kCheckKinds)> == std::variant_size_v<CheckFailure>,
              "a kind of CheckFailure has no row");

#undef MORVANE_CHECK_KIND
#undef MORVANE_CHECK_ARGUMENTS

}  // namespace morvane::test_support
