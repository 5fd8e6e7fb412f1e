/*
 * Checks, trims, lowercases and compares UTF-8 text, with ICU for what depends on Unicode.
 * trimmed() decodes only after isValidUTF8() has passed, so it meets neither malformed bytes nor a
 * length beyond int32_t.
 */
#include "platform/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace morvane::platform {

bool isValidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  if (static_cast<size_t>(length) != bytes.size()) return false;  // beyond 2 GiB
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative c for an ill-formed sequence, one cut off at the end included.
    if (c < 0) return false;
  }
  return true;
}

std::string trimmed(std::string_view text) {
  if (!isValidUTF8(text)) return std::string(text);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());

  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    // Stepping on a copy leaves `end` just after the last character kept: for " a ", begin is 1,
    // end goes from 3 to 2 and "a" remains.
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (!u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string asciiLowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace morvane::platform

#include <unicode/normalizer2.h>

namespace morvane::platform {

// "é" as C3 A9 and as 65 CC 81 both decompose to U+0065 U+0301, so they compare equal. ICU calls
// do nothing once status holds a failure, so one check after both suffices.
bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  const auto decomposed = [&](std::string_view text) {
    return nfd->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
        status);
  };
  const icu::UnicodeString left = decomposed(a);
  const icu::UnicodeString right = decomposed(b);
  return U_SUCCESS(status) && left == right;
}

}  // namespace morvane::platform
