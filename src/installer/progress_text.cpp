#include "installer/progress_text.h"

namespace morvane {

std::string progressText(const std::string& version, std::int64_t written, std::int64_t expected) {
  constexpr std::int64_t mebibyte = 1048576;
  return "正在下载 " + version + "… " + std::to_string(written / mebibyte) + " / " +
         std::to_string(expected / mebibyte) + " MB";
}

}  // namespace morvane
