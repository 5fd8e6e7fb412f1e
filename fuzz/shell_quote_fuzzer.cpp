// shellQuote against the real bash: every byte string without NUL comes back
// unchanged.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "privileged/install_script.h"
#include "tools/run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  // The output travels back as UTF-8 text; compare as hex so any bytes survive.
  const morvane::RunResult result =
      morvane::run("/bin/bash", {"-c", "printf %s " + morvane::shellQuote(text) + " | od -An -v -tx1 | tr -d ' \\n'"});
  static const char hex[] = "0123456789abcdef";
  std::string expected;
  for (unsigned char c : text) {
    expected += hex[c >> 4];
    expected += hex[c & 15];
  }
  if (result.status != 0 || result.output != expected) std::abort();
  return 0;
}
