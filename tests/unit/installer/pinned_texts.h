#pragma once
// The table of messages_test.cpp, for the other tests that read it (the docs
// test): every text the user can see, as the product gives it and as it is
// pinned.

#include <string>
#include <vector>

namespace morvane::test_support {

struct Pin {
  // The declaration of messages.h the row pins: a text's or a format's name,
  // "scriptTexts" (a field handed to the install script), "failureText" (the
  // text a kind of failure shows); empty for the second tables.
  std::string declared;
  std::string actual;    // what the product gives
  std::string expected;  // character for character
  // The values a format was given in its row (its string literals), which are
  // no part of the format's own wording.
  std::vector<std::string> values = {};
  // Where the row stands, for a failure that names the line to change; none
  // for a row that another row's text makes.
  const char* file = nullptr;
  int line = 0;
};

const std::vector<Pin>& pinnedTexts();

}  // namespace morvane::test_support
