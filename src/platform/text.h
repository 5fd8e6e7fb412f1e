#pragma once
// Text helpers shared by the parser, the tool runner and the install step.
// All texts are UTF-8.

#include <string>
#include <string_view>

namespace morvane::platform {

bool isValidUTF8(std::string_view bytes);

// Removes Unicode white space and line breaks (tab, LF, VT, FF, CR, NEL, the
// space separators, LS, PS) from both ends. Invalid UTF-8 is returned as it is.
std::string trimmed(std::string_view text);

// `text` with the ASCII letters A-Z in lower case; every other byte as it is.
std::string asciiLowercase(std::string_view text);

}  // namespace morvane::platform

namespace morvane::platform {

// Unicode canonical equivalence (equal after canonical decomposition); for
// ASCII texts this is byte equality.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace morvane::platform
