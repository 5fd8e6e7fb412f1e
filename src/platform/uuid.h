#pragma once

#include <string>

namespace morvane::platform {

// A new random UUID in canonical form: 36 characters, upper-case hex, 8-4-4-4-12.
std::string randomUUIDString();

}  // namespace morvane::platform
