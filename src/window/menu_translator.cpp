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

// Qt's source texts; "%1" is the application's name, which Qt fills in
// afterwards. The quit item names what it quits in words of its own.
constexpr MenuText menuTexts[] = {
    {"About %1", "关于“%1”"},
    {"Preferences...", "设置…"},
    {"Services", "服务"},
    {"Hide %1", "隐藏“%1”"},
    {"Hide Others", "隐藏其他"},
    {"Show All", "全部显示"},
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
