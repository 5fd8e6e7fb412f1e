#pragma once
// Versions written as dotted numbers ("14.4", "10.15.7", "23.4.0"), compared
// field by field as numbers, a missing field counting as 0: 10.15 < 10.15.7 <
// 11 < 14.4 < 26.1, and 14 equals 14.0.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace morvane::platform {

// The fields of `text`, trimmed of white space: one or more runs of ASCII
// digits parted by single dots. None for anything else ("", "14.", "v14",
// "14.4 beta", a field beyond 32 bits).
std::optional<std::vector<std::uint32_t>> dottedVersion(std::string_view text);

std::strong_ordering compareDottedVersions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

}  // namespace morvane::platform
