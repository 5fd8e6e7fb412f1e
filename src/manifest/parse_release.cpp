#include "manifest/parse_release.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "platform/text.h"

namespace morvane {
namespace {

// Bound on one search, in the regex engine's steps (on the order of a
// millisecond each). A manifest line of the size pattern's shape can make the
// backtracking search quadratic: a few hundred kilobytes of blank lines take
// minutes, and the window would hang meanwhile. A search that runs out finds
// nothing, as a search without a match would; real manifests need a few steps.
constexpr int32_t kSearchStepLimit = 3000;

// Group 1 of the first match of `pattern` anywhere in `text`, trimmed.
// Patterns run with multi-line anchors and nothing else: case-sensitive,
// `\s` and `\d` in their Unicode meaning.
std::optional<std::string> firstCapture(const char* pattern, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_MULTILINE, status));
  if (U_FAILURE(status) || !compiled) return std::nullopt;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
  if (U_FAILURE(status) || !matcher) return std::nullopt;
  matcher->setTimeLimit(kSearchStepLimit, status);
  if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  if (matcher->groupCount() < 1) return std::nullopt;
  icu::UnicodeString group = matcher->group(1, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string utf8;
  group.toUTF8String(utf8);
  return platform::trimmed(utf8);
}

// Optional sign, then ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> toInt64(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate toward the negative side, which holds one more value than the positive.
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == min) return std::nullopt;
  return -value;
}

bool isPathSegmentByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string appendingPathComponent(const std::string& base, std::string_view component) {
  std::string url = base;
  if (url.empty() || url.back() != '/') url += '/';
  static const char hex[] = "0123456789ABCDEF";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(component.find('/', start), component.size());
    const std::string_view segment = component.substr(start, end - start);
    // "." and ".." would move out of the base path once a client resolves dot segments.
    const bool dotSegment = segment == "." || segment == "..";
    for (unsigned char c : segment) {
      if (isPathSegmentByte(c) && !(dotSegment && c == '.')) {
        url += static_cast<char>(c);
      } else {
        url += '%';
        url += hex[c >> 4];
        url += hex[c & 0x0F];
      }
    }
    if (end == component.size()) return url;
    url += '/';
    start = end + 1;
  }
}

std::optional<Release> parseRelease(std::string_view text, const std::string& downloadBase) {
  if (!platform::isValidUTF8(text)) return std::nullopt;
  const icu::UnicodeString unicodeText = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));

  auto version = firstCapture(R"(^version:\s*(\S+))", unicodeText);
  if (!version) return std::nullopt;
  auto zipName = firstCapture(R"(- url:\s*(\S+\.zip))", unicodeText);
  if (!zipName) return std::nullopt;

  Release release;
  release.version = std::move(*version);
  release.zipURL = appendingPathComponent(downloadBase, *zipName);
  release.zipName = std::move(*zipName);
  if (auto size = firstCapture(R"(^\s+size:\s*(\d+))", unicodeText)) {
    release.sizeBytes = toInt64(*size);
  }
  release.sha512Base64 = firstCapture(R"(sha512:\s*([A-Za-z0-9+/=]+))", unicodeText);
  return release;
}

}  // namespace morvane
