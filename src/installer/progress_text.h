#pragma once

#include <cstdint>

namespace morvane {

// Whole mebibytes in `bytes`, truncated toward zero: the counts of the
// download's progress text (messages::downloadProgress).
std::int64_t wholeMebibytes(std::int64_t bytes);

}  // namespace morvane
