#include "manifest/parse_release.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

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

// Each field's pattern reads its value in one of three forms, tried in this
// order wherever the key stands: wrapped whole in single quotes (group 1,
// where '' stands for one '), wrapped whole in double quotes (group 2), or as
// written (group 3). A quoted form holds no white space, as the value as
// written holds none, and is followed by white space or the end; in double
// quotes it holds no backslash, so there is no escape to read. A release tool
// quotes a value YAML could misread ('0.1.3-preview.20261026.12'): read as
// written its quotes would be part of the version, and the installed copy
// would never count as the same release. Anything else (a quote that is not
// closed, a closing quote followed by more, an escape, an empty pair) is the
// value as written.
constexpr const char* kVersionPattern = R"re(^version:\s*(?:'((?:[^'\s]|'')+)'(?!\S)|"([^"\\\s]+)"(?!\S)|(\S+)))re";
constexpr const char* kZipPattern =
    R"re(- url:\s*(?:'((?:[^'\s]|'')+\.zip)'(?!\S)|"([^"\\\s]+\.zip)"(?!\S)|(\S+\.zip)))re";
constexpr const char* kSizePattern = R"re(^\s+size:\s*(?:'(\d+)'(?!\S)|"(\d+)"(?!\S)|(\d+)))re";
// Only within the zip's own item: another item's blockmap is another file's.
constexpr const char* kBlockMapSizePattern =
    R"re(^\s*blockMapSize:\s*(?:'(\d+)'(?!\S)|"(\d+)"(?!\S)|(\d+)))re";
constexpr const char* kDigestPattern =
    R"re(sha512:\s*(?:'([A-Za-z0-9+/=]+)'(?!\S)|"([A-Za-z0-9+/=]+)"(?!\S)|([A-Za-z0-9+/=]+)))re";

namespace group {
enum : int32_t { singleQuoted = 1, doubleQuoted = 2, asWritten = 3 };
}

struct Capture {
  std::string value;  // the value, trimmed, without its quotes
  int32_t matchStart = 0;  // of the whole match, in UTF-16 units of the text
  int32_t matchEnd = 0;
};

// The value of the first match of `pattern` (one of the field patterns above)
// in `text`, searched from `begin` to `end` (UTF-16 units; -1: the end of the
// text), with `^` also at `begin`.
// Patterns run with multi-line anchors and nothing else: case-sensitive,
// `\s` and `\d` in their Unicode meaning.
std::optional<Capture> firstMatch(const char* pattern, const icu::UnicodeString& text, int32_t begin = 0,
                                  int32_t end = -1) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_MULTILINE, status));
  if (U_FAILURE(status) || !compiled) return std::nullopt;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
  if (U_FAILURE(status) || !matcher) return std::nullopt;
  if (begin != 0 || end >= 0) {
    matcher->region(begin, end >= 0 ? end : text.length(), status);
    if (U_FAILURE(status)) return std::nullopt;
  }
  matcher->setTimeLimit(kSearchStepLimit, status);
  if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  if (matcher->groupCount() < group::asWritten) return std::nullopt;
  int32_t taken = group::singleQuoted;
  while (taken < group::asWritten && matcher->start(taken, status) < 0) ++taken;
  icu::UnicodeString value = matcher->group(taken, status);
  if (taken == group::singleQuoted) value.findAndReplace(u"''", u"'");
  Capture capture;
  capture.matchStart = matcher->start(status);
  capture.matchEnd = matcher->end(status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string utf8;
  value.toUTF8String(utf8);
  capture.value = platform::trimmed(utf8);
  return capture;
}

std::optional<std::string> firstCapture(const char* pattern, const icu::UnicodeString& text, int32_t begin = 0,
                                        int32_t end = -1) {
  auto capture = firstMatch(pattern, text, begin, end);
  if (!capture) return std::nullopt;
  return std::move(capture->value);
}

// The line terminators of the patterns' `^`: LF, VT, FF, CR (and CRLF), NEL,
// LS and PS.
bool isLineTerminator(char16_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Where the line holding `position` starts.
int32_t lineStart(const icu::UnicodeString& text, int32_t position) {
  while (position > 0 && !isLineTerminator(text.charAt(position - 1))) --position;
  return position;
}

// Where the line after the one holding `position` starts (the end of the
// text on the last line).
int32_t nextLineStart(const icu::UnicodeString& text, int32_t position) {
  const int32_t length = text.length();
  while (position < length && !isLineTerminator(text.charAt(position))) ++position;
  if (position < length && text.charAt(position) == u'\r' && position + 1 < length &&
      text.charAt(position + 1) == u'\n') {
    ++position;
  }
  return position < length ? position + 1 : length;
}

// The list item that the url entry beginning at `dash` ("- url:") opens, as
// the range of the lines after the one where its value ends: up to the next
// line that is a list item of its own ("-" first) or is indented no deeper
// than the dash. Blank lines belong to the item.
std::pair<int32_t, int32_t> listItemLines(const icu::UnicodeString& text, int32_t dash, int32_t valueEnd) {
  const int32_t dashColumn = dash - lineStart(text, dash);
  const int32_t begin = nextLineStart(text, valueEnd);
  int32_t line = begin;
  while (line < text.length()) {
    int32_t indent = 0;
    while (line + indent < text.length() &&
           (text.charAt(line + indent) == u' ' || text.charAt(line + indent) == u'\t')) {
      ++indent;
    }
    const int32_t first = line + indent;
    const bool blank = first >= text.length() || isLineTerminator(text.charAt(first));
    if (!blank) {
      const bool listItem = text.charAt(first) == u'-' &&
                            (first + 1 >= text.length() || text.charAt(first + 1) == u' ' ||
                             text.charAt(first + 1) == u'\t' || isLineTerminator(text.charAt(first + 1)));
      if (listItem || indent <= dashColumn) return {begin, line};
    }
    line = nextLineStart(text, line);
  }
  return {begin, text.length()};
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
  // A byte-order mark is no part of the text; `^version:` must match at its start.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!platform::isValidUTF8(text)) return std::nullopt;
  const icu::UnicodeString unicodeText = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));

  auto version = firstCapture(kVersionPattern, unicodeText);
  if (!version) return std::nullopt;
  auto zip = firstMatch(kZipPattern, unicodeText);
  if (!zip) return std::nullopt;

  Release release;
  release.version = std::move(*version);
  release.zipURL = appendingPathComponent(downloadBase, zip->value);
  release.zipName = std::move(zip->value);

  // The size and the digest of the chosen archive: those of its own list
  // item; where the item has none, the first in the text, as a manifest with
  // one shared digest line writes them.
  const std::pair<int32_t, int32_t> item = listItemLines(unicodeText, zip->matchStart, zip->matchEnd);
  auto fromItemElseFirst = [&](const char* pattern) {
    auto found = item.first < item.second ? firstCapture(pattern, unicodeText, item.first, item.second)
                                          : std::nullopt;
    return found ? found : firstCapture(pattern, unicodeText);
  };
  if (auto size = fromItemElseFirst(kSizePattern)) {
    release.sizeBytes = toInt64(*size);
  }
  release.sha512Base64 = fromItemElseFirst(kDigestPattern);
  if (item.first < item.second) {
    if (auto size = firstCapture(kBlockMapSizePattern, unicodeText, item.first, item.second)) {
      release.blockMapSize = toInt64(*size);
    }
  }
  return release;
}

}  // namespace morvane
