// The texts the user sees, as the product has them, for the tests that cannot
// include messages.h (the end-to-end scenarios, the fault and sandbox tests):
// they look a text up by its name in messages.h rather than keep a copy.
//
//   messages_text                 every text without values, one a line:
//                                 NAME<TAB>TEXT
//   messages_text NAME [VALUE...] the text NAME with its values, without a
//                                 line feed; a format's values in the order
//                                 messages.h takes them (sizes in bytes, an
//                                 error by its description), urlError the
//                                 description of a transfer error by its name
//                                 in platform::UrlErrorCode
//
// Exit status 2 for a name it does not know or the wrong number of values.

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "installer/messages.h"
#include "platform/error.h"

namespace {

using namespace morvane;
using Values = std::vector<std::string>;

// Every constant text of messages.h, by its name.
const std::map<std::string, std::string>& fixedTexts() {
  static const std::map<std::string, std::string> texts = {
#include "fixed_texts.inc"
  };
  return texts;
}

template <typename>
constexpr bool kNoReading = false;

// A value as a format's parameter takes it: a text as it is, a number (a size
// in bytes, a count) as its digits, an error by its description, a list as
// its items parted by commas. A parameter
// of another type stops the build here, until it has its reading.
template <typename T>
T valueAs(const std::string& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return T(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(std::stoll(value));
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return std::stoll(value);
  } else if constexpr (std::is_same_v<T, platform::Error>) {
    return {platform::ErrorDomain::posix, 0, value};
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // A list as one value, its items parted by commas: "arm64,x86_64".
    T items;
    std::string::size_type from = 0;
    for (;;) {
      const auto comma = value.find(',', from);
      items.push_back(value.substr(from, comma - from));
      if (comma == std::string::npos) return items;
      from = comma + 1;
    }
  } else {
    static_assert(kNoReading<T>, "a parameter of a format that messages_text cannot read from its text");
  }
}

// One text that takes values. The function indexes its argument without looking at the size, so it
// may run only when exactly `values` strings were given; main compares the two first. For
// downloadProgress that is 3, and its function reads v[0] to v[2].
struct Format {
  std::size_t values;
  std::function<std::string(const Values&)> text;
};

// A format of messages.h with as many values as it has parameters.
template <typename... Parameters>
Format formatOf(std::string (*format)(Parameters...)) {
  return {sizeof...(Parameters), [format](const Values& v) {
            return [&]<std::size_t... i>(std::index_sequence<i...>) {
              return format(valueAs<std::remove_cvref_t<Parameters>>(v[i])...);
            }(std::index_sequence_for<Parameters...>{});
          }};
}

const std::map<std::string, Format>& formats() {
  static const std::map<std::string, platform::UrlErrorCode> urlErrors = {
      {"unknown", platform::UrlErrorCode::unknown},
      {"cancelled", platform::UrlErrorCode::cancelled},
      {"badURL", platform::UrlErrorCode::badURL},
      {"unsupportedURL", platform::UrlErrorCode::unsupportedURL},
      {"cannotFindHost", platform::UrlErrorCode::cannotFindHost},
      {"cannotConnectToHost", platform::UrlErrorCode::cannotConnectToHost},
      {"timedOut", platform::UrlErrorCode::timedOut},
      {"networkConnectionLost", platform::UrlErrorCode::networkConnectionLost},
      {"secureConnectionFailed", platform::UrlErrorCode::secureConnectionFailed},
      {"serverCertificateUntrusted", platform::UrlErrorCode::serverCertificateUntrusted},
      {"tooManyRedirects", platform::UrlErrorCode::tooManyRedirects},
      {"insecureRedirect", platform::UrlErrorCode::insecureRedirect},
      {"badServerResponse", platform::UrlErrorCode::badServerResponse},
      {"incompleteBody", platform::UrlErrorCode::incompleteBody},
      {"cannotWriteToFile", platform::UrlErrorCode::cannotWriteToFile},
      {"noSpaceLeft", platform::UrlErrorCode::noSpaceLeft},
      {"dataLengthExceedsMaximum", platform::UrlErrorCode::dataLengthExceedsMaximum},
  };
  // Every format of messages.h, and the description of a transfer error.
  static const std::map<std::string, Format> table = {
#include "formats.inc"
      {"urlError",
       {1, [](const Values& v) { return platform::urlError(urlErrors.at(v[0])).localizedDescription; }}},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    // Only the fixed texts are listed, as one with values cannot be formed from its name alone.
    for (const auto& [name, text] : fixedTexts()) std::cout << name << '\t' << text << '\n';
    return 0;
  }
  const std::string name = argv[1];
  // With a name alone, argc is 2 and both ends are argv + 2, which gives an empty list.
  const Values values(argv + 2, argv + argc);
  // A fixed text matches only without values. Given some, as in `cancel x`, the name falls through
  // to formats(), which has no such row, and the run ends with status 2.
  if (const auto fixed = fixedTexts().find(name); fixed != fixedTexts().end() && values.empty()) {
    std::cout << fixed->second;
    return 0;
  }
  const auto format = formats().find(name);
  // The test for end() must come first, as the iterator may be dereferenced only when a row was
  // found.
  if (format == formats().end() || format->second.values != values.size()) {
    std::cerr << "messages_text: no text " << name << " with " << values.size() << " values\n";
    return 2;
  }
  try {
    // The whole string is made before the stream gets it, so a format that throws leaves standard
    // output empty and the caller sees only the error and the status.
    std::cout << format->second.text(values);
  } catch (const std::exception& error) {  // a size that is no number, a transfer error with no such name
    std::cerr << "messages_text: " << name << ": " << error.what() << "\n";
    return 2;
  }
  return 0;
}
