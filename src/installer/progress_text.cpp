/*
 * Converts bytes to mebibytes by integer division: 1048575 gives 0, 1048576 gives 1.
 */
#include "installer/progress_text.h"

namespace morvane {

std::int64_t wholeMebibytes(std::int64_t bytes) {
  constexpr std::int64_t mebibyte = 1048576;
  return bytes / mebibyte;
}

}  // namespace morvane
