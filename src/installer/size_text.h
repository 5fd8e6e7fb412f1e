#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvane {

// " · N MB", N the size in mebibytes rounded half up; empty when the size is absent.
std::string sizeText(std::optional<std::int64_t> sizeBytes);

}  // namespace morvane
