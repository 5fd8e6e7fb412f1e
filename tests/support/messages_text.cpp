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
#include <string>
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

platform::Error describedAs(const std::string& description) { return {platform::ErrorDomain::posix, 0, description}; }

struct Format {
  std::size_t values;
  std::function<std::string(const Values&)> text;
};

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
  static const std::map<std::string, Format> table = {
      {"windowTitle", {1, [](const Values& v) { return messages::windowTitle(v[0]); }}},
      {"iconName", {1, [](const Values& v) { return messages::iconName(v[0]); }}},
      {"updateAvailable", {2, [](const Values& v) { return messages::updateAvailable(v[0], v[1]); }}},
      {"sizeSuffix", {1, [](const Values& v) { return messages::sizeSuffix(std::stoll(v[0])); }}},
      {"downloading", {1, [](const Values& v) { return messages::downloading(v[0]); }}},
      {"downloadProgress",
       {3, [](const Values& v) { return messages::downloadProgress(v[0], std::stoll(v[1]), std::stoll(v[2])); }}},
      {"finishedDetail", {2, [](const Values& v) { return messages::finishedDetail(v[0], v[1]); }}},
      {"systemTooOld", {2, [](const Values& v) { return messages::systemTooOld(v[0], v[1]); }}},
      {"appNeedsNewerMacOS", {2, [](const Values& v) { return messages::appNeedsNewerMacOS(v[0], v[1]); }}},
      {"noCodeForThisProcessor", {1, [](const Values& v) { return messages::noCodeForThisProcessor({v[0]}); }}},
      {"oldCopiesStayIn", {1, [](const Values& v) { return messages::oldCopiesStayIn(v[0]); }}},
      {"fetchFailed", {1, [](const Values& v) { return messages::fetchFailed(describedAs(v[0])); }}},
      {"downloadFailed", {1, [](const Values& v) { return messages::downloadFailed(describedAs(v[0])); }}},
      {"stageDirectoryFailed", {1, [](const Values& v) { return messages::stageDirectoryFailed(describedAs(v[0])); }}},
      {"scriptFailed", {1, [](const Values& v) { return messages::scriptFailed(describedAs(v[0])); }}},
      {"installFailed", {1, [](const Values& v) { return messages::installFailed(v[0]); }}},
      {"urlError",
       {1, [](const Values& v) { return platform::urlError(urlErrors.at(v[0])).localizedDescription; }}},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    for (const auto& [name, text] : fixedTexts()) std::cout << name << '\t' << text << '\n';
    return 0;
  }
  const std::string name = argv[1];
  const Values values(argv + 2, argv + argc);
  if (const auto fixed = fixedTexts().find(name); fixed != fixedTexts().end() && values.empty()) {
    std::cout << fixed->second;
    return 0;
  }
  const auto format = formats().find(name);
  if (format == formats().end() || format->second.values != values.size()) {
    std::cerr << "messages_text: no text " << name << " with " << values.size() << " values\n";
    return 2;
  }
  try {
    std::cout << format->second.text(values);
  } catch (const std::exception& error) {  // a size that is no number, a transfer error with no such name
    std::cerr << "messages_text: " << name << ": " << error.what() << "\n";
    return 2;
  }
  return 0;
}
