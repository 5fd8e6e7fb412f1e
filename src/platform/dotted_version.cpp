#include "platform/dotted_version.h"

#include <algorithm>
#include <limits>

namespace morvane::platform {

std::optional<std::vector<std::uint32_t>> dottedVersion(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::vector<std::uint32_t> fields;
  std::size_t i = 0;
  for (;;) {
    if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;  // an empty field
    std::uint64_t field = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      field = field * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (field > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    fields.push_back(static_cast<std::uint32_t>(field));
    if (i == text.size()) return fields;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
}

std::strong_ordering compareDottedVersions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const std::size_t fields = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < fields; ++i) {
    const std::uint32_t left = i < a.size() ? a[i] : 0;
    const std::uint32_t right = i < b.size() ? b[i] : 0;
    if (left != right) return left <=> right;
  }
  return std::strong_ordering::equal;
}

}  // namespace morvane::platform
