#pragma once
// Chinese texts for the items that Qt's macOS platform plugin puts into the
// application menu itself (translation context MAC_APPLICATION_MENU): the quit
// item, which it retitles "Quit %1", and the standard Services, Hide, Hide
// Others and Show All items. The texts are those of macOS's own Chinese menus;
// the quit item reads as this program's menu item does everywhere else.
//
// Built into the program: install one on the application object before the
// menu bar is made. Every other context is left to whatever else is installed.

#include <QTranslator>

namespace morvane {

class ApplicationMenuTranslator final : public QTranslator {
 public:
  using QTranslator::QTranslator;

  static constexpr const char* context = "MAC_APPLICATION_MENU";

  QString translate(const char* contextName, const char* sourceText, const char* disambiguation,
                    int n = -1) const override;
  // Never empty: QCoreApplication announces only non-empty translators.
  bool isEmpty() const override { return false; }
};

}  // namespace morvane
