#pragma once
// How the stand-in osascript reads its one statement: exactly
//   tell application "NAME" to quit
//   if application "NAME" is running then tell application "NAME" to quit
//   if application "NAME" is running then
//   ignoring application responses
//   tell application "NAME" to quit
//   end ignoring
//   end if
//   do shell script "TEXT" with administrator privileges
// with AppleScript string literals (escapes \" \\ \n \t \r). Shared with
// the fuzz target that checks the installer's command reads back exactly.

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace applescript {

// Reads one script token by token; every function consumes what it matched.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool word(std::string_view expected) {
    skipSpace();
    if (rest_.substr(0, expected.size()) != expected) return false;
    const std::string_view after = rest_.substr(expected.size());
    if (!after.empty() && (std::isalnum(static_cast<unsigned char>(after.front())) != 0)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  std::optional<std::string> literal() {
    skipSpace();
    if (rest_.empty() || rest_.front() != '"') return std::nullopt;
    std::string value;
    for (size_t i = 1; i < rest_.size(); ++i) {
      const char c = rest_[i];
      if (c == '"') {
        rest_.remove_prefix(i + 1);
        return value;
      }
      if (c != '\\') {
        value += c;
        continue;
      }
      if (++i == rest_.size()) return std::nullopt;
      switch (rest_[i]) {
        case '"': value += '"'; break;
        case '\\': value += '\\'; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  bool atEnd() {
    skipSpace();
    return rest_.empty();
  }

 private:
  void skipSpace() {
    while (!rest_.empty() && std::isspace(static_cast<unsigned char>(rest_.front())) != 0) rest_.remove_prefix(1);
  }
  std::string_view rest_;
};

struct Statement {
  enum class Kind { quitApplication, quitApplicationIfRunning, doShellScriptAsAdministrator };
  Kind kind;
  std::string text;  // the application's name, or the shell command
  // The quit is sent without waiting for the app's answer (inside
  // `ignoring application responses`).
  bool ignoringResponses = false;
};

// The statement, or none when the script is not one of the two forms.
inline std::optional<Statement> readStatement(std::string_view script) {
  Reader tell(script);
  if (tell.word("tell") && tell.word("application")) {
    const std::optional<std::string> name = tell.literal();
    if (name && !name->empty() && tell.word("to") && tell.word("quit") && tell.atEnd()) {
      return Statement{Statement::Kind::quitApplication, *name};
    }
    return std::nullopt;
  }
  Reader guarded(script);
  if (guarded.word("if") && guarded.word("application")) {
    const std::optional<std::string> name = guarded.literal();
    if (name && !name->empty() && guarded.word("is") && guarded.word("running") && guarded.word("then") &&
        guarded.word("tell") && guarded.word("application")) {
      const std::optional<std::string> told = guarded.literal();
      if (told == name && guarded.word("to") && guarded.word("quit") && guarded.atEnd()) {
        return Statement{Statement::Kind::quitApplicationIfRunning, *name};
      }
    }
    // The block form, with the request inside `ignoring application responses`.
    Reader block(script);
    if (block.word("if") && block.word("application")) {
      const std::optional<std::string> name = block.literal();
      if (name && !name->empty() && block.word("is") && block.word("running") && block.word("then") &&
          block.word("ignoring") && block.word("application") && block.word("responses") && block.word("tell") &&
          block.word("application")) {
        const std::optional<std::string> told = block.literal();
        if (told == name && block.word("to") && block.word("quit") && block.word("end") && block.word("ignoring") &&
            block.word("end") && block.word("if") && block.atEnd()) {
          return Statement{Statement::Kind::quitApplicationIfRunning, *name, true};
        }
      }
    }
    return std::nullopt;
  }
  Reader shell(script);
  if (shell.word("do") && shell.word("shell") && shell.word("script")) {
    const std::optional<std::string> command = shell.literal();
    if (command && shell.word("with") && shell.word("administrator") && shell.word("privileges") && shell.atEnd()) {
      return Statement{Statement::Kind::doShellScriptAsAdministrator, *command};
    }
  }
  return std::nullopt;
}

}  // namespace applescript
