#pragma once

#include <cstdint>
#include <string>

namespace morvane {

// "正在下载 <version>… <written> / <expected> MB", both counts in whole
// mebibytes, truncated toward zero.
std::string progressText(const std::string& version, std::int64_t written, std::int64_t expected);

}  // namespace morvane
