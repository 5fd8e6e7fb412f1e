#pragma once

#include <cstdint>

namespace morvane {

// `sizeBytes` in mebibytes rounded half up, without overflow for any size:
// the number of the offer's size text (messages::sizeSuffix).
std::int64_t roundedMebibytes(std::int64_t sizeBytes);

}  // namespace morvane
