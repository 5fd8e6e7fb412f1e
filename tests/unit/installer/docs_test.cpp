// The docs and the hand-kept lists beside the code, read as the code has them:
// every run of Chinese in a Markdown file of the repository is made of the
// pinned texts (or of the system's own that the docs quote), every kind of
// failure and every text the install script stops with has its row in
// docs/faults.md, every fault row run in the sandbox is named there, every
// option of the release fixtures is in sandbox/README.md, and every refusal of
// a check is seen end to end and on the list to check on a Mac. So a text that
// changes, or a new failure, leaves no doc behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "unit/checks/check_failure_texts.h"
#include "unit/installer/pinned_texts.h"

namespace morvane {
namespace {

using test_support::Pin;

const std::filesystem::path kRepository = std::filesystem::path(MORVANE_SOURCE_DIR).parent_path();

// Texts of the system's own that the docs quote, never shown by the
// installer: the administrator prompt's button, the words of macOS's prompt
// for Apple events ("“A”想要控制“B”"), the language's name in the system's
// settings.
const std::vector<std::string> kSystemTexts = {"允许", "想要控制", "简体中文"};

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A UTF-8 sequence's code point and length; a byte that starts none is one
// character of its own.
std::pair<char32_t, std::size_t> decode(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (length == 1 || at + length > text.size()) return {lead, 1};
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (byte(at + i) & 0x3F);
  return {point, length};
}

// Han characters and the punctuation of Chinese text (。，：「」（） and the
// like); "…" and "→" are not, and part runs as a space does.
bool isChinese(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

struct ChineseRun {
  std::string text;
  std::size_t offset;
};

std::vector<ChineseRun> chineseRuns(const std::string& text) {
  std::vector<ChineseRun> runs;
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto [point, length] = decode(text, i);
    if (isChinese(point)) {
      if (start == std::string::npos) start = i;
    } else if (start != std::string::npos) {
      runs.push_back({text.substr(start, i - start), start});
      start = std::string::npos;
    }
    i += length;
  }
  if (start != std::string::npos) runs.push_back({text.substr(start), start});
  return runs;
}

// The words of the product: the runs of every text as the product gives it
// (not as it is pinned: the docs follow the product even before its pin
// does) with the values its row gave a format cut out, and the system's texts
// above. The kinds' rows add nothing: each shows texts of the others.
std::set<std::string> productWords() {
  std::set<std::string> words(kSystemTexts.begin(), kSystemTexts.end());
  for (const Pin& pin : test_support::pinnedTexts()) {
    if (pin.declared == "failureText") continue;
    std::string text = pin.actual;
    for (const std::string& value : pin.values) {
      if (value.empty()) continue;
      for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 1)) {
        text.replace(at, value.size(), "\n");
      }
    }
    for (const ChineseRun& run : chineseRuns(text)) words.insert(run.text);
  }
  return words;
}

// True when `run` is the product's words one after the other, each whole.
bool madeOfWords(const std::string& run, const std::set<std::string>& words) {
  std::vector<bool> reached(run.size() + 1, false);
  reached[0] = true;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (!reached[i]) continue;
    for (const std::string& word : words) {
      if (run.compare(i, word.size(), word) == 0) reached[i + word.size()] = true;
    }
  }
  return reached[run.size()];
}

std::size_t lineOf(const std::string& text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// The Markdown files of the repository, build folders and hidden ones left out.
std::vector<std::filesystem::path> markdownFiles() {
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::recursive_directory_iterator(kRepository);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.starts_with(".") || name.starts_with("build"))) {
      it.disable_recursion_pending();
    } else if (it->is_regular_file() && it->path().extension() == ".md") {
      files.push_back(it->path());
    }
  }
  return files;
}

TEST(Docs, QuoteOnlyTheTextsOfTheProduct) {
  EXPECT_TRUE(madeOfWords("下载失败：请求超时", {"下载失败：", "请求超时"}));
  EXPECT_FALSE(madeOfWords("下载出错：请求超时", {"下载失败：", "请求超时"}));
  EXPECT_FALSE(madeOfWords("下载失败", {"下载失败：", "请求超时"}));

  const std::set<std::string> words = productWords();
  const std::vector<std::filesystem::path> files = markdownFiles();
  ASSERT_FALSE(files.empty());
  std::size_t runs = 0;
  for (const auto& file : files) {
    const std::string text = fileText(file);
    for (const ChineseRun& run : chineseRuns(text)) {
      ++runs;
      EXPECT_TRUE(madeOfWords(run.text, words))
          << file.lexically_relative(kRepository).string() << ":" << lineOf(text, run.offset) << ": [" << run.text
          << "] is no text of the product's (stale?), nor one of the system's that the docs quote";
    }
  }
  EXPECT_GT(runs, 0u) << "the docs were not read";
}

// A text's lead: its first run of Chinese, up to its first "：" (a format's
// value may follow).
std::string leadOf(const std::string& text) {
  const std::vector<ChineseRun> runs = chineseRuns(text);
  if (runs.empty()) return {};
  const std::string colon = "：";
  const std::size_t at = runs.front().text.find(colon);
  return at == std::string::npos ? runs.front().text : runs.front().text.substr(0, at + colon.size());
}

// The "What the user sees" cells of docs/faults.md: the second of each row
// of its table.
std::vector<std::string> whatTheUserSees() {
  std::vector<std::string> cells;
  std::istringstream lines(fileText(kRepository / "docs/faults.md"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| ")) continue;
    const std::size_t first = line.find(" | ");
    const std::size_t second = first == std::string::npos ? first : line.find(" | ", first + 3);
    if (second != std::string::npos) cells.push_back(line.substr(first + 3, second - first - 3));
  }
  return cells;
}

TEST(Docs, EveryFailureHasItsRowInTheFaultMatrix) {
  EXPECT_EQ(leadOf("无法获取版本信息：请求超时"), "无法获取版本信息：");
  EXPECT_EQ(leadOf("安装包的标识不匹配，已中止。"), "安装包的标识不匹配，已中止。");

  const std::vector<std::string> cells = whatTheUserSees();
  ASSERT_GT(cells.size(), 10u) << "the table of docs/faults.md was not read";
  for (const Pin& pin : test_support::pinnedTexts()) {
    if (pin.declared != "failureText" && pin.declared != "scriptTexts") continue;
    const std::string lead = leadOf(pin.actual);
    ASSERT_FALSE(lead.empty()) << pin.actual;
    const bool shown = std::any_of(cells.begin(), cells.end(),
                                   [&](const std::string& cell) { return cell.find(lead) != std::string::npos; });
    EXPECT_TRUE(shown) << "no row of docs/faults.md shows " << (pin.declared == "failureText" ? "the failure " : "")
                       << "[" << pin.actual << "] (its lead [" << lead << "])";
  }
}

// The rows of the fault matrix that run in the sandbox, as the build found them
// in tests/faults/fault_test.sh (fault_test.sh --rows, written to rows.txt):
// docs/faults.md names each one as fault.<row>, and no other.
TEST(HandKeptLists, EveryFaultRowIsNamedInTheFaultMatrixAndNoOther) {
#ifndef MORVANE_FAULT_ROWS
  GTEST_SKIP() << "the fault rows run in the Linux sandbox, which this build has not";
#else
  std::set<std::string> rows;
  std::istringstream lines(fileText(MORVANE_FAULT_ROWS));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) rows.insert(line);
  }
  ASSERT_GE(rows.size(), 10u) << MORVANE_FAULT_ROWS << " was not read";
  static const std::regex named(R"(\bfault\.([a-z0-9_]+))");
  const std::string matrix = fileText(kRepository / "docs/faults.md");
  std::set<std::string> names;
  for (std::sregex_iterator it(matrix.begin(), matrix.end(), named), end; it != end; ++it) names.insert((*it)[1]);
  for (const std::string& name : names) {
    EXPECT_TRUE(rows.contains(name)) << "docs/faults.md names fault." << name
                                     << ", which tests/faults/fault_test.sh does not prepare";
  }
  for (const std::string& row : rows) {
    EXPECT_TRUE(names.contains(row)) << "docs/faults.md names no fault." << row << " (tests/faults/fault_test.sh)";
  }
#endif
}

// The options a script's option loop takes (the patterns of its `case`), but
// its help.
std::set<std::string> optionsOf(const std::filesystem::path& script) {
  static const std::regex pattern(R"(^\s*((?:--?[a-z][a-z0-9-]*\s*\|\s*)*--?[a-z][a-z0-9-]*)\))");
  static const std::regex option(R"(--?[a-z][a-z0-9-]*)");
  std::set<std::string> options;
  std::istringstream lines(fileText(script));
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, match, pattern)) continue;
    const std::string alternatives = match[1];
    for (std::sregex_iterator it(alternatives.begin(), alternatives.end(), option), end; it != end; ++it) {
      if (it->str() != "-h" && it->str() != "--help") options.insert(it->str());
    }
  }
  return options;
}

TEST(HandKeptLists, EveryOptionOfTheReleaseFixturesIsDescribed) {
  const std::string readme = fileText(kRepository / "sandbox/README.md");
  for (const char* script : {"sandbox/make-release", "sandbox/make-app", "sandbox/write-manifest"}) {
    const std::string text = fileText(kRepository / script);
    const std::set<std::string> options = optionsOf(kRepository / script);
    EXPECT_GE(options.size(), 3u) << script << ": its options were not read";
    for (const std::string& option : options) {
      EXPECT_NE(readme.find("`" + option), std::string::npos) << "sandbox/README.md does not describe " << script << " "
                                                              << option;
      EXPECT_TRUE(std::regex_search(text, std::regex("\n +" + option + "[ \n]")))
          << script << " --help does not describe " << option;
    }
  }
}

// The package faults of the end-to-end scenarios (PACKAGE_FAULTS of
// tests/e2e/scenarios.py): the option of make-release that makes the release,
// the name of the text the user is shown and how many values the row gives it.
struct PackageFault {
  std::string option;  // its name alone
  std::string message;
  std::size_t values;
  std::string row;  // the option with its value, for a failure to name the row
};
std::vector<PackageFault> packageFaults() {
  static const std::regex row(R"re(PackageFault\("(([^" ]+)[^"]*)", "(\w+)", "[^"]*"(?:, \(([^)]*)\))?)re");
  std::vector<PackageFault> faults;
  const std::string text = fileText(kRepository / "tests/e2e/scenarios.py");
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
    const std::string values = (*it)[4];
    faults.push_back({(*it)[2], (*it)[3], static_cast<std::size_t>(std::count(values.begin(), values.end(), '"')) / 2,
                      (*it)[1]});
  }
  return faults;
}

// Each refusal of a check is seen end to end: a release the check refuses,
// made by sandbox/make-release, and the alert with its text.
TEST(HandKeptLists, EveryRefusalOfACheckIsAPackageFaultEndToEnd) {
  const std::vector<PackageFault> faults = packageFaults();
  ASSERT_GE(faults.size(), 2u) << "PACKAGE_FAULTS of tests/e2e/scenarios.py was not read";
  const std::set<std::string> options = optionsOf(kRepository / "sandbox/make-release");
  for (const PackageFault& fault : faults) {
    EXPECT_TRUE(options.contains(fault.option)) << "tests/e2e/scenarios.py: PackageFault " << fault.option
                                                << " is no option of sandbox/make-release";
  }
  for (const test_support::CheckKind& kind : test_support::kCheckKinds) {
    EXPECT_TRUE(std::any_of(faults.begin(), faults.end(),
                            [&](const PackageFault& fault) { return fault.message == kind.name; }))
        << "no PackageFault of tests/e2e/scenarios.py shows " << kind.name
        << ": a release the check refuses (sandbox/make-release --info KEY=VALUE sets a value of the app's "
           "Info.plist)";
    // The scenario fills the text in with messages_text, which wants every value.
    for (const PackageFault& fault : faults) {
      if (fault.message != kind.name) continue;
      EXPECT_EQ(fault.values, kind.arguments)
          << "tests/e2e/scenarios.py: PackageFault " << fault.row << " gives " << kind.name << " "
          << fault.values << " values (its values, a list as one value parted by commas), the text takes "
          << kind.arguments;
    }
  }
}

// What a refusal shows that is the text's own: its runs of Chinese, with the
// values of its row cut out.
std::vector<std::string> ownRunsOf(const test_support::CheckKind& kind) {
  std::string text = kind.text;
  for (const std::string& value : kind.values) {
    for (std::size_t at = text.find(value); !value.empty() && at != std::string::npos; at = text.find(value, at)) {
      text.replace(at, value.size(), "\n");
    }
  }
  std::vector<std::string> runs;
  for (const ChineseRun& run : chineseRuns(text)) runs.push_back(run.text);
  return runs;
}

// Each refusal of a check is one to try on a real Mac: docs/macos.md's list
// says how to make an app the check refuses there, and shows the alert.
TEST(HandKeptLists, EveryRefusalOfACheckIsOnTheListToCheckOnAMac) {
  const std::string macos = fileText(kRepository / "docs/macos.md");
  const std::size_t from = macos.find("\n## A list to check on a Mac\n");
  ASSERT_NE(from, std::string::npos) << "docs/macos.md has no section \"A list to check on a Mac\"";
  const std::size_t to = macos.find("\n## ", from + 1);
  const std::string list = macos.substr(from, to == std::string::npos ? std::string::npos : to - from);
  for (const test_support::CheckKind& kind : test_support::kCheckKinds) {
    const std::vector<std::string> runs = ownRunsOf(kind);
    ASSERT_FALSE(runs.empty()) << kind.name;
    for (const std::string& run : runs) {
      EXPECT_NE(list.find(run), std::string::npos)
          << "docs/macos.md, \"A list to check on a Mac\", does not show the refusal " << kind.name << " ["
          << kind.text << "] (its part [" << run << "]): how to make an app the check refuses on a Mac, and its alert";
    }
  }
}

}  // namespace
}  // namespace morvane
