#include "installer/size_text.h"

namespace morvane {

std::int64_t roundedMebibytes(std::int64_t sizeBytes) {
  // (size + 524288) / 1048576 with truncating division. In 64 bits the sum
  // overflows above 9223372036854251519; 128-bit arithmetic gives the same
  // result wherever the 64-bit formula is defined, and a sound one beyond.
  const __int128 rounded = (static_cast<__int128>(sizeBytes) + 524288) / 1048576;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace morvane
