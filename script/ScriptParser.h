// ScriptParser: reads the malware description script into MalwareDescription records.
//
// The script is UTF-16 text, one statement per line:
//   [MALWARE base.variant]             a block header ("[" "Malware" name works as well)
//   SIGNATURE_FILE 7C24080F...          one or two signature lines (memory and/or file)
//   REMOVE_FILE %SYSDIR%\x.dll          zero or more action lines
// Words are separated by blanks and tabs; a word in double quotes may hold blanks.  While
// a word is read, a leading registry root abbreviation (HKLM...) is spelt out and the path
// macros (%SYSDIR%, %WINDIR%, ...) are replaced by this machine's folders.
//
// The first error stops the parse.  Every message is shown at once in a modal box with
// the caption "Parse Error" (the script is built into the program, so a message means a
// broken build, and the person who sees it is the one who edited the script).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/Format.h"
#include "script/MalwareDescription.h"

namespace purgant {

class Folders;

enum class ParseResult : int { failed = 0, parsed = 1 };

class ScriptParser {
 public:
  // `text` is the script after its byte-order mark; it is read up to its first NUL.
  ScriptParser(Folders& folders, std::u16string text);

  // parsed when the whole text was read without error (an empty text included), failed after the
  // first error, whose message has been shown.  After a failure no description is kept.
  ParseResult parse();
  const std::vector<MalwareDescription>& descriptions() const { return descriptions_; }
  std::vector<MalwareDescription> takeDescriptions() { return std::move(descriptions_); }

  // --- lexical layer ---------------------------------------------------------------------
  // Makes the next non-blank line current; false at the end of the text.
  bool nextLine();
  // Goes back to the first word of the current line.
  void rewindLine() { position_ = lineStart_; }
  // The next word of the current line, expanded; empty when there is none, when it was
  // rejected (unterminated quote, macro without value) or when it was written as "".
  std::u16string nextWord();
  // HKCU, HKLM, HKCR, HKUS, HKCC at the start of the word (any case) spelt out in full.
  static void expandRegistryRoot(std::u16string& word);
  // Path macros replaced by the folders: 1, or 9 when a macro in the word has no value.
  int expandPathMacros(std::u16string& word);
  // The physical line number (blank lines counted), as messages give it.
  std::uint32_t lineNumber() const { return line_; }

  // Formats a message into the message buffer and shows it.
  void reportError(std::u16string_view fmt, std::initializer_list<FormatArg> args);
  const std::u16string& lastMessage() const { return message_; }
  // Silent: an error's message is kept (lastMessage) but shown in no box.
  void setSilent(bool silent) { silent_ = silent; }

 private:
  enum class SignatureResult { accepted, error, notSignatureLine };

  bool readBlockHeader();
  bool readMalwareName(MalwareDescription& description);
  SignatureResult readSignatureLine(MalwareDescription& description);
  ActionCode readActionName();
  bool readActionArguments(ScriptAction& action);
  bool checkDuplicateName(const MalwareDescription& description);
  bool checkDuplicateSignatures(const MalwareDescription& description);
  // Reads a word into `out`; when there is none, reports `fmt` for the action and answers false.
  bool requireWord(std::u16string& out, std::u16string_view fmt, const char16_t* action);
  ParseResult fail();

  std::vector<MalwareDescription> descriptions_;
  // Lexical state.  The text is never written; lines are ranges of it.
  std::u16string text_;
  std::size_t position_ = 0;  // in the current line
  std::size_t scan_ = 0;      // where the search for the next line continues
  std::size_t lineStart_ = 0;
  std::size_t lineEnd_ = 0;  // one past the line's last character (its CR removed)
  std::uint32_t line_ = 0;
  Folders& folders_;
  bool headerMessage_ = true;
  std::u16string caption_ = u"Parse Error";
  std::u16string message_;
  bool silent_ = false;
};

}  // namespace purgant
