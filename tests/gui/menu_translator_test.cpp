// The Chinese application menu: every text that Qt's macOS plugin asks for in
// the MAC_APPLICATION_MENU context, read from Qt's own translation catalogue
// as the system ships it (qtbase_zh_CN.qm, the Debian package
// qt6-translations-l10n; 6.4.2 when written), goes through the translator the
// program installs, and Qt fills in the name afterwards as the plugin does.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QTranslator>
#include <QtEndian>
#include <map>
#include <set>
#include <string>

#include "installer/messages.h"
#include "window/menu_translator.h"

namespace morvane {
namespace {

const QString appName = QString::fromStdString(messages::windowTitle("MORVANE"));

// The source texts of one context in a compiled Qt catalogue (.qm): its
// messages section is a list of records of tagged fields, each record ending
// with the end tag.
std::set<std::string> sourceTextsOfContext(const QByteArray& catalogue, const std::string& context) {
  enum : unsigned char { tagEnd = 1, tagTranslation = 3, tagSourceText = 6, tagContext = 7, tagComment = 8 };
  constexpr unsigned char messagesSection = 0x69;
  constexpr qsizetype magicLength = 16;
  std::set<std::string> found;
  const auto* bytes = reinterpret_cast<const unsigned char*>(catalogue.constData());
  const qsizetype size = catalogue.size();
  auto length32 = [&](qsizetype at) { return qFromBigEndian<quint32>(bytes + at); };

  for (qsizetype at = magicLength; at + 5 <= size;) {
    const unsigned char section = bytes[at];
    const qsizetype sectionLength = length32(at + 1);
    const qsizetype begin = at + 5, end = std::min(size, begin + sectionLength);
    at = end;
    if (section != messagesSection) continue;
    std::string source, messageContext;
    for (qsizetype p = begin; p < end;) {
      const unsigned char tag = bytes[p++];
      if (tag == tagEnd) {
        if (messageContext == context) found.insert(source);
        source.clear();
        messageContext.clear();
        continue;
      }
      if (tag != tagTranslation && tag != tagSourceText && tag != tagContext && tag != tagComment) {
        ADD_FAILURE() << "unknown field " << int(tag) << " in the catalogue";
        return found;
      }
      if (p + 4 > end) break;
      quint32 fieldLength = length32(p);
      p += 4;
      if (tag == tagTranslation && fieldLength == 0xffffffffu) fieldLength = 0;  // a null translation
      if (p + qsizetype(fieldLength) > end) break;
      const std::string value(reinterpret_cast<const char*>(bytes + p), fieldLength);
      if (tag == tagSourceText) source = value;
      if (tag == tagContext) messageContext = value;
      p += fieldLength;
    }
  }
  return found;
}

// What macOS's own Chinese menus read, with the installer's name filled in.
const std::map<std::string, QString> expected = {
    {"About %1", QString::fromUtf8(messages::menuAbout).arg(appName)},
    {"Preferences...", messages::menuPreferences},
    {"Services", messages::menuServices},
    {"Hide %1", QString::fromUtf8(messages::menuHide).arg(appName)},
    {"Hide Others", messages::menuHideOthers},
    {"Show All", messages::menuShowAll},
    {"Quit %1", messages::quitInstaller},
};

TEST(ApplicationMenuTranslator, TranslatesEverySourceTextOfQtsApplicationMenu) {
  const QString path = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_zh_CN.qm";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString() << " (qt6-translations-l10n)";
  const std::set<std::string> sources = sourceTextsOfContext(file.readAll(), ApplicationMenuTranslator::context);
  ASSERT_FALSE(sources.empty()) << "no MAC_APPLICATION_MENU texts in " << path.toStdString();

  ApplicationMenuTranslator translator;
  ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    const auto want = expected.find(source);
    ASSERT_NE(want, expected.end()) << "a text of Qt's application menu without a Chinese one";
    QString shown = QCoreApplication::translate(ApplicationMenuTranslator::context, source.c_str());
    // As Qt's plugin does with every text that has a place for the name (the
    // quit item's has none: arg() leaves it as it is, with a warning).
    if (source.find("%1") != std::string::npos) shown = shown.arg(appName);
    EXPECT_EQ(shown.toStdString(), want->second.toStdString());
  }
  EXPECT_EQ(sources.size(), expected.size()) << "a Chinese text for a source Qt does not have";
  QCoreApplication::removeTranslator(&translator);
}

TEST(ApplicationMenuTranslator, LeavesOtherContextsAndTextsAlone) {
  ApplicationMenuTranslator translator;
  ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
  EXPECT_EQ(QCoreApplication::translate("QMenuBar", "Quit %1"), "Quit %1");
  EXPECT_EQ(QCoreApplication::translate("QCocoaMenuItem", "Services"), "Services");
  EXPECT_EQ(QCoreApplication::translate(ApplicationMenuTranslator::context, "Minimize"), "Minimize");
  QCoreApplication::removeTranslator(&translator);
  EXPECT_EQ(QCoreApplication::translate(ApplicationMenuTranslator::context, "Services"), "Services");
}

}  // namespace
}  // namespace morvane
