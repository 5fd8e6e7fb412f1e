/*
 * Turns a download URL into a local file name, and shortens a name to a byte limit. The URL is
 * narrowed step by step to its last path segment, which is tried decoded, then as written, before
 * the fallback name is used. Shortening is a separate step that works on bytes; neither keeps any
 * state.
 */
#include "download/url_file_name.h"

#include <string_view>

#include "platform/text.h"

namespace morvane {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One pass, never repeated on its own result: "%252F" becomes "%2F", not "/". A '%' without two
// hex digits after it is copied as it stands.
std::string percentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

bool isSingleFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string downloadFileName(const std::optional<std::string>& originalURL) {
  const std::string fallback = kFallbackArchiveName;
  if (!originalURL) return fallback;
  std::string_view url = *originalURL;
  // The path: after "scheme://authority", before any query or fragment.
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return fallback;
  url.remove_prefix(scheme + 3);
  const auto pathStart = url.find('/');
  if (pathStart == std::string_view::npos) return fallback;
  url.remove_prefix(pathStart);
  url = url.substr(0, url.find_first_of("?#"));
  while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  // The path still starts with '/', so rfind finds one; a bare "/" gives an empty segment and ends
  // in the fallback.
  const std::string_view segment = url.substr(url.rfind('/') + 1);

  const std::string decoded = percentDecoded(segment);
  if (isSingleFileName(decoded)) return decoded;
  const std::string raw(segment);
  if (isSingleFileName(raw)) return raw;
  return fallback;
}

std::string fittingFileName(const std::string& name, std::size_t maximumBytes) {
  if (name.size() <= maximumBytes) return name;
  const std::string fallback = kFallbackArchiveName;
  std::string extension;
  if (name.size() > 4) {
    extension = name.substr(name.size() - 4);
    if (platform::asciiLowercase(extension) != ".zip") extension.clear();
  }
  if (maximumBytes <= extension.size()) return fallback;
  // With "aéb.zip" (8 bytes) and a limit of 6, cut starts at 2, inside the two-byte é, and steps
  // back to 1: "a.zip".
  std::size_t cut = maximumBytes - extension.size();
  // Never between the bytes of one character: back to its first byte.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  if (cut == 0) return fallback;
  return name.substr(0, cut) + extension;
}

}  // namespace morvane
