#include "window/menu_translator.h"

#include <cstring>
#include <string_view>

#include "installer/messages.h"

namespace morvane {

namespace {

struct MenuText {
  std::string_view source;
  const char* chinese;
};

// Qt's source texts and the installer's own (messages.h); "%1" is the
// application's name, which Qt fills in afterwards. The quit item names what
// it quits in words of its own.
constexpr MenuText menuTexts[] = {
    {"About %1", messages::menuAbout},
    {"Preferences...", messages::menuPreferences},
    {"Services", messages::menuServices},
    {"Hide %1", messages::menuHide},
    {"Hide Others", messages::menuHideOthers},
    {"Show All", messages::menuShowAll},
    {"Quit %1", messages::quitInstaller},
};

}  // namespace

QString ApplicationMenuTranslator::translate(const char* contextName, const char* sourceText,
                                             const char*, int) const {
  if (contextName == nullptr || sourceText == nullptr || std::strcmp(contextName, context) != 0) return {};
  for (const MenuText& text : menuTexts) {
    if (text.source == sourceText) return QString::fromUtf8(text.chinese);
  }
  return {};
}

}  // namespace morvane
