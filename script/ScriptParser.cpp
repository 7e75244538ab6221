/*
 * Turns the text of a malware description script into a list of block descriptions. parse drives
 * the work: nextLine finds the next line that is not blank, nextWord cuts words from it and
 * expands registry roots and folder macros, and the other readers fill one description from those
 * words. All of them share one cursor, so a line that was only looked at must be rewound before
 * another reader takes it. A failed parse goes through fail, which also drops the blocks already
 * read.
 */
#include "script/ScriptParser.h"

#include <array>

#include "base/Text.h"
#include "control/Folders.h"

namespace purgant {

namespace {

// Indexed by the numeric value of ActionCode, by actionName in one direction and readActionName in
// the other, so the order here must follow the enumeration.
constexpr std::array<const char16_t*, 15> kActionNames = {
    u"UNKNOWN_ACTION", u"KILL_PROCESS",     u"REMOVE_FILE",       u"RENAME_FILE",     u"CLEAN_SYSTEM_INI",
    u"CLEAN_WIN_INI",  u"RESTORE_HOSTS",    u"REMOVE_FROM_HOSTS", u"SHOW_POPUP_INFO", u"REMOVE_RUN_REG",
    u"REMOVE_REG_KEY", u"REMOVE_REG_VALUE", u"REPLACE_REG_VALUE", u"ADD_REG_KEY",     u"ADD_REG_VALUE"};

// An abbreviation must be exactly four characters long, because expandRegistryRoot compares and
// replaces the first four characters of a word.
struct RootAbbreviation {
  const char16_t* abbreviation;
  const char16_t* root;
};
constexpr std::array<RootAbbreviation, 5> kRoots = {{{u"HKCU", u"HKEY_CURRENT_USER"},
                                                     {u"HKLM", u"HKEY_LOCAL_MACHINE"},
                                                     {u"HKCR", u"HKEY_CLASSES_ROOT"},
                                                     {u"HKUS", u"HKEY_USERS"},
                                                     {u"HKCC", u"HKEY_CURRENT_CONFIG"}}};

struct PathMacro {
  const char16_t* name;
  const std::u16string* (Folders::*query)();
};
// Tried in this order on each word, so folder text put in for one macro is still searched for the
// macros after it.
constexpr std::array<PathMacro, 7> kMacros = {{{u"%SYSDIR%", &Folders::systemDirectory},
                                               {u"%WINDIR%", &Folders::windowsDirectory},
                                               {u"%PROGRAM_FILES%", &Folders::programFilesFolder},
                                               {u"%HOME%", &Folders::profileFolder},
                                               {u"%TEMPDIR%", &Folders::tempDirectory},
                                               {u"%TEMPORARY_INTERNET_FILES%", &Folders::internetCacheFolder},
                                               {u"%COOKIES%", &Folders::cookiesFolder}}};

// Must differ from 1, the success value: nextWord answers with an empty word for any other result.
constexpr int kMacroMissing = 9;

// Every message takes the line number first. Those passed to requireWord must take exactly one
// more argument, the action's name.
constexpr std::u16string_view kUnterminatedQuote =
    u"Line %3d: An argument starts with \" character, but doesn't contain an \" end character. Word ignored.\n";
constexpr std::u16string_view kBlockMustBegin = u"Line %3d: New malware description block must begin.\n";
constexpr std::u16string_view kEndOfFile =
    u"Line %3d: End of file reached before the signatures and actions have been provided.\n";
constexpr std::u16string_view kNameMissing = u"Line %3d: Malware name was not provided.\n";
constexpr std::u16string_view kNameForm = u"Line %3d: Malware name must be base_name.variant_name, provided \"%s\".\n";
constexpr std::u16string_view kSignatureKeyword =
    u"Line %3d: The line should start with \"SIGNATURE_MEM\" or \"SIGNATURE_FILE\" keywords.\n";
constexpr std::u16string_view kOddLength =
    u"Line %3d: The line contains a signature with odd length (must be even): %d.\n";
constexpr std::u16string_view kBadCharacter =
    u"Line %3d: The line contains a bad character encountered at position %d.\n";
constexpr std::u16string_view kSignatureEmpty = u"Line %3d: Signature empty.\n";
constexpr std::u16string_view kConversion = u"Line %3d: Error while converting signature from wchar_t to char .\n";
constexpr std::u16string_view kSignatureTwice = u"Line %3d: This type of signature has already been provided.\n";
constexpr std::u16string_view kDuplicateName = u"Line %3d: A malware with %s.%s name has already been specified.\n";
constexpr std::u16string_view kDuplicateMemory =
    u"Line %3d: A malware description with the same memory signature has already been provided.\n";
constexpr std::u16string_view kDuplicateFile =
    u"Line %3d: A malware description with the same file signature has already been provided.\n";
constexpr std::u16string_view kInvalidAction = u"Line %3d: Invalid action name \"%s\".\n";
constexpr std::u16string_view kRenameNone =
    u"Line %3d: The %s action must have two or three arguments (none provided).\n";
constexpr std::u16string_view kRenameOne =
    u"Line %3d: The %s action must have two or three arguments (one provided).\n";
constexpr std::u16string_view kArgumentMissing = u"Line %3d: The argument for the %s action was not provided.\n";
constexpr std::u16string_view kKeyMissing = u"Line %3d: The key argument for the %s action was not provided.\n";
// Indexed by the number of arguments already read when the next one is missing.
constexpr std::array<std::u16string_view, 4> kReplaceCounts = {
    u"Line %3d: The %s action must have four arguments (none provided).\n",
    u"Line %3d: The %s action must have four arguments (one provided).\n",
    u"Line %3d: The %s action must have four arguments (two provided).\n",
    u"Line %3d: The %s action must have four arguments (three provided).\n"};
constexpr std::u16string_view kAddNone = u"Line %3d: The %s action must have at least two arguments (none provided).\n";
constexpr std::u16string_view kAddOne = u"Line %3d: The %s action must have at least two arguments (one provided).\n";

// A carriage return counts as blank, so the empty lines of a text with CR LF endings are skipped
// by nextLine.
bool isBlankLine(std::u16string_view line) {
  for (char16_t c : line) {
    if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') return false;
  }
  return true;
}

bool isUpperHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// A missing signature equals nothing, not even another missing one; otherwise two blocks with only
// a file signature would clash on memory. Case is ignored because signatures are stored as
// written: "4d5a" equals "4D5A".
bool equalSignatures(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b || a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (toUpper(static_cast<char16_t>(static_cast<unsigned char>((*a)[i]))) !=
        toUpper(static_cast<char16_t>(static_cast<unsigned char>((*b)[i])))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const char16_t* actionName(ActionCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kActionNames.size() ? kActionNames[index] : kActionNames[0];
}

ScriptParser::ScriptParser(Folders& folders, std::u16string text) : text_(untilNul(text)), folders_(folders) {}

// ------------------------------------------------------------------------- lexical layer

bool ScriptParser::nextLine() {
  for (;;) {
    // Runs of line feeds separate lines; they never make empty lines of their own.
    while (scan_ < text_.size() && text_[scan_] == u'\n') ++scan_;
    // Raised for skipped blank lines and at the end of the text too, so an end-of-file error
    // carries the number after the last line counted.
    ++line_;
    if (scan_ >= text_.size()) return false;
    const std::size_t start = scan_;
    std::size_t end = text_.find(u'\n', start);
    if (end == std::u16string::npos) end = text_.size();
    // Set before the blank test, so that skipping a blank line moves on instead of finding the
    // same line again.
    scan_ = end;
    if (isBlankLine(std::u16string_view(text_).substr(start, end - start))) continue;
    // The line is not blank here, so end - 1 is not before start, and at least one character
    // remains once the carriage return is dropped.
    if (text_[end - 1] == u'\r') --end;
    lineStart_ = start;
    lineEnd_ = end;
    position_ = start;
    return true;
  }
}

// An empty result has several causes the caller cannot tell apart: the end of the line, a pair of
// quotes with nothing between them, a quote that is never closed, or a macro whose folder is not
// known.
std::u16string ScriptParser::nextWord() {
  while (position_ < lineEnd_ && isSpaceOrTab(text_[position_])) ++position_;
  if (position_ >= lineEnd_) return {};
  std::u16string word;
  if (text_[position_] == u'"') {
    // The pair is stepped over, so the next call reads what follows it, but requireWord still
    // treats it as a missing argument.
    if (position_ + 1 < lineEnd_ && text_[position_ + 1] == u'"') {
      position_ += 2;
      return {};
    }
    std::size_t close = position_ + 1;
    while (close < lineEnd_ && text_[close] != u'"') ++close;
    if (close >= lineEnd_) {
      // The position stays on the quote: the rest of the line is one broken word.
      reportError(kUnterminatedQuote, {line_});
      return {};
    }
    word.assign(text_, position_ + 1, close - position_ - 1);
    // The next word may start right behind the closing quote: "a b"c gives the words a b and c.
    position_ = close + 1;
  } else {
    const std::size_t start = position_;
    while (position_ < lineEnd_ && !isSpaceOrTab(text_[position_])) ++position_;
    // Only a quote at the start of a word has a meaning; one inside an unquoted word is kept as an
    // ordinary character.
    word.assign(text_, start, position_ - start);
  }
  // Roots come before macros, so that only the script's own text, never an inserted folder path,
  // is looked at for an abbreviation. Quoted words are expanded as well.
  expandRegistryRoot(word);
  if (expandPathMacros(word) != 1) return {};
  return word;
}

// Turns hklm\Software into HKEY_LOCAL_MACHINE\Software. Only the first four characters decide;
// what follows them is not checked.
void ScriptParser::expandRegistryRoot(std::u16string& word) {
  if (word.size() < 4) return;
  const std::u16string_view head = std::u16string_view(word).substr(0, 4);
  for (const auto& r : kRoots) {
    if (equalsNoCase(head, r.abbreviation)) {
      word.replace(0, 4, r.root);
      // The loop must not go on after the replacement, since head still points into the old text
      // of the word.
      return;
    }
  }
}

int ScriptParser::expandPathMacros(std::u16string& word) {
  for (const auto& macro : kMacros) {
    const std::u16string_view name = macro.name;
    if (findNoCase(word, name) == std::u16string::npos) continue;
    // Asked only when the word needs it: a folder that is missing on this machine spoils
    // only the words that use it.
    const std::u16string* value = (folders_.*macro.query)();
    // The word may be half expanded at this point; nextWord throws it away.
    if (!value || value->empty()) return kMacroMissing;
    // One left-to-right pass: the inserted folder text is never searched for this macro.
    std::u16string out;
    std::size_t i = 0;
    while (i < word.size()) {
      // With C:\Windows as the folder, %windir%\a matches at 0, the folder is appended, i moves to
      // 8, and \a is copied one character at a time.
      if (word.size() - i >= name.size() && equalsNoCase(std::u16string_view(word).substr(i, name.size()), name)) {
        out += *value;
        i += name.size();
      } else {
        out.push_back(word[i++]);
      }
    }
    word = std::move(out);
  }
  return 1;
}

// The text is stored in message_ even in silent mode, where no box appears; a later error replaces
// it.
void ScriptParser::reportError(std::u16string_view fmt, std::initializer_list<FormatArg> args) {
  message_ = format(fmt, args);
  if (!silent_) folders_.os().messageBox(0, message_, &caption_, os::MB_OK);
}

// ------------------------------------------------------------------------------- grammar

ParseResult ScriptParser::fail() {
  // One bad block rejects the whole script: callers never get the blocks that were read before it.
  descriptions_.clear();
  return ParseResult::failed;
}

ParseResult ScriptParser::parse() {
  descriptions_.clear();
  // A script that is empty or has only blank lines is valid and gives no descriptions.
  if (!nextLine()) return ParseResult::parsed;
  for (;;) {
    // Leaves the cursor right behind the keyword, where readMalwareName goes on. From the second
    // block on, the action loop has already recognised this header and rewound its line.
    if (!readBlockHeader()) {
      if (headerMessage_) reportError(kBlockMustBegin, {line_});
      return fail();
    }
    MalwareDescription description;
    if (!readMalwareName(description) || !checkDuplicateName(description)) return fail();

    if (!nextLine()) {
      reportError(kEndOfFile, {line_});
      return fail();
    }
    if (readSignatureLine(description) != SignatureResult::accepted) return fail();
    // Some line must follow the first signature, be it a second signature, an action or the next
    // header. A last block that ends after a single signature is refused.
    if (!nextLine()) {
      reportError(kEndOfFile, {line_});
      return fail();
    }
    bool haveLine = true;
    switch (readSignatureLine(description)) {
      case SignatureResult::error: return fail();
      case SignatureResult::notSignatureLine:
        // A block with one signature is checked against the earlier blocks as well; a
        // copy of another block's signature would only shadow that block's detector.
        if (!checkDuplicateSignatures(description)) return fail();
        // The line's first word was used up in the search for a signature keyword; the loop below
        // has to read it again as an action or a header.
        rewindLine();
        break;
      case SignatureResult::accepted:
        if (!checkDuplicateSignatures(description)) return fail();
        // After two signatures the text may end: the block is then kept without actions.
        haveLine = nextLine();
        break;
    }
    headerMessage_ = false;

    bool atHeader = false;
    while (haveLine) {
      // Each line is tried as a header first, since nothing else marks the end of a block's
      // actions.
      if (readBlockHeader()) {
        atHeader = true;
        break;
      }
      rewindLine();
      ScriptAction action;
      action.code = readActionName();
      if (action.code == ActionCode::unknown || !readActionArguments(action)) return fail();
      description.actions.push_back(std::move(action));
      haveLine = nextLine();
    }
    // Added only when the whole block has been read, so the duplicate checks compare a block with
    // earlier ones and never with itself.
    descriptions_.push_back(std::move(description));
    if (!atHeader) return ParseResult::parsed;
    headerMessage_ = true;
    rewindLine();
  }
}

// Accepts "[Malware" as one word or "[" and "Malware" as two. "[Malware]" is no header, because
// the bracket belongs to the word.
bool ScriptParser::readBlockHeader() {
  const std::u16string first = nextWord();
  if (first.size() == 1) {
    const std::u16string second = nextWord();
    return first == u"[" && equalsNoCase(second, u"Malware");
  }
  return equalsNoCase(first, u"[Malware");
}

bool ScriptParser::readMalwareName(MalwareDescription& description) {
  const std::u16string word = nextWord();
  if (word.empty()) {
    reportError(kNameMissing, {line_});
    return false;
  }
  // The first dot splits the name: "A.B.C]" gives base "A" and variant "B.C". The base may not be
  // empty, but the variant may.
  const std::size_t dot = word.find(u'.');
  if (dot == std::u16string::npos || dot == 0) {
    reportError(kNameForm, {line_, word});
    return false;
  }
  description.baseName = word.substr(0, dot);
  description.variantName = word.substr(dot + 1);
  if (!description.variantName.empty() && description.variantName.back() == u']') {
    description.variantName.pop_back();
  }
  return true;
}

// Only the block's first line after the header has to be a signature. Once one is stored, another
// keyword is no error but notSignatureLine, and parse rewinds the line.
ScriptParser::SignatureResult ScriptParser::readSignatureLine(MalwareDescription& description) {
  const std::u16string keyword = nextWord();
  std::optional<std::string>* slot = nullptr;
  if (equalsNoCase(keyword, u"SIGNATURE_MEM")) {
    slot = &description.memorySignature;
  } else if (equalsNoCase(keyword, u"SIGNATURE_FILE")) {
    slot = &description.fileSignature;
  } else {
    if (description.memorySignature || description.fileSignature) return SignatureResult::notSignatureLine;
    reportError(kSignatureKeyword, {line_});
    return SignatureResult::error;
  }

  const std::u16string text = nextWord();
  const std::size_t n = text.size();
  if (n % 2 != 0) {
    reportError(kOddLength, {line_, n});
    return SignatureResult::error;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!isUpperHexDigit(toUpper(text[i]))) {
      reportError(kBadCharacter, {line_, i + 1});
      return SignatureResult::error;
    }
  }
  // A length of 0 passes both the parity test and the digit loop, so a missing signature is caught
  // only here.
  if (n == 0) {
    reportError(kSignatureEmpty, {line_});
    return SignatureResult::error;
  }
  std::optional<std::string> ansi = folders_.os().wideToAnsi(text, n + 1);
  // Each hex digit must become exactly one byte. The signature stays hex text here and is not
  // decoded.
  if (!ansi || ansi->size() != n) {
    reportError(kConversion, {line_});
    return SignatureResult::error;
  }
  if (*slot) {
    reportError(kSignatureTwice, {line_});
    return SignatureResult::error;
  }
  *slot = std::move(ansi);
  return SignatureResult::accepted;
}

bool ScriptParser::checkDuplicateName(const MalwareDescription& description) {
  for (const auto& earlier : descriptions_) {
    if (equalsNoCase(earlier.baseName, description.baseName) &&
        equalsNoCase(earlier.variantName, description.variantName)) {
      reportError(kDuplicateName, {line_, description.baseName, description.variantName});
      return false;
    }
  }
  return true;
}

// Memory is compared with memory and file with file; the same digits under different keywords are
// no duplicate.
bool ScriptParser::checkDuplicateSignatures(const MalwareDescription& description) {
  for (const auto& earlier : descriptions_) {
    if (equalSignatures(earlier.memorySignature, description.memorySignature)) {
      // parse has already moved past the line of the block's first signature, hence the line
      // before the current one.
      reportError(kDuplicateMemory, {line_ - 1});
      return false;
    }
    if (equalSignatures(earlier.fileSignature, description.fileSignature)) {
      reportError(kDuplicateFile, {line_ - 1});
      return false;
    }
  }
  return true;
}

// The message is chosen by the caller, so that it can say how many arguments came before the
// missing one.
bool ScriptParser::requireWord(std::u16string& out, std::u16string_view fmt, const char16_t* action) {
  out = nextWord();
  if (!out.empty()) return true;
  reportError(fmt, {line_, action});
  return false;
}

ActionCode ScriptParser::readActionName() {
  const std::u16string word = nextWord();
  // Starts at 1, so a script that spells out UNKNOWN_ACTION gets the invalid action error.
  for (std::size_t code = 1; code < kActionNames.size(); ++code) {
    if (equalsNoCase(word, kActionNames[code])) return static_cast<ActionCode>(code);
  }
  reportError(kInvalidAction, {line_, word});
  return ActionCode::unknown;
}

bool ScriptParser::readActionArguments(ScriptAction& action) {
  const char16_t* name = actionName(action.code);
  switch (action.code) {
    case ActionCode::killProcess:
    case ActionCode::removeFile:
    case ActionCode::removeFromHosts:
    case ActionCode::removeRunReg:
    case ActionCode::removeRegKey:
    case ActionCode::addRegKey:
      // The first empty word ends the list, and a list without any entry is accepted.
      for (std::u16string w = nextWord(); !w.empty(); w = nextWord()) action.arguments.push_back(std::move(w));
      return true;

    case ActionCode::renameFile: {
      std::u16string first, second;
      if (!requireWord(first, kRenameNone, name) || !requireWord(second, kRenameOne, name)) return false;
      // The third word changes the meaning of the first two: "a b" renames a to b, while "d a b"
      // renames a to b in directory d.
      std::u16string third = nextWord();
      if (third.empty()) {
        action.named[u"old_value"] = std::move(first);
        action.named[u"new_value"] = std::move(second);
      } else {
        action.named[u"directory"] = std::move(first);
        action.named[u"old_value"] = std::move(second);
        action.named[u"new_value"] = std::move(third);
      }
      return true;
    }

    case ActionCode::cleanSystemIni:
    case ActionCode::cleanWinIni:
    case ActionCode::showPopupInfo: {
      std::u16string word;
      // Only one word is taken and the rest of the line is ignored, so a popup text with spaces
      // has to be quoted.
      if (!requireWord(word, kArgumentMissing, name)) return false;
      action.arguments.push_back(std::move(word));
      return true;
    }

    case ActionCode::restoreHosts: return true;

    case ActionCode::removeRegValue: {
      std::u16string key;
      if (!requireWord(key, kKeyMissing, name)) return false;
      action.named[u"key"] = std::move(key);
      for (std::u16string w = nextWord(); !w.empty(); w = nextWord()) action.arguments.push_back(std::move(w));
      return true;
    }

    case ActionCode::replaceRegValue: {
      static constexpr std::array<const char16_t*, 4> kNames = {u"key", u"value_name", u"old_value", u"new_value"};
      std::array<std::u16string, 4> words;
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (!requireWord(words[i], kReplaceCounts[i], name)) return false;
      }
      // Named only after all four words are present, in the order of kNames.
      for (std::size_t i = 0; i < words.size(); ++i) action.named[kNames[i]] = std::move(words[i]);
      return true;
    }

    case ActionCode::addRegValue: {
      std::u16string key, value;
      if (!requireWord(key, kAddNone, name) || !requireWord(value, kAddOne, name)) return false;
      action.named[u"key"] = std::move(key);
      // "name:TYPE" names the data type; a colon in the first place belongs to the name.
      const std::size_t colon = value.rfind(u':');
      // The last colon counts: "a:b:REG_SZ" gives the value "a:b" and the type "REG_SZ". The type
      // is copied before resize cuts it off.
      if (colon != std::u16string::npos && colon != 0) {
        action.named[u"data_type"] = value.substr(colon + 1);
        value.resize(colon);
      }
      action.named[u"value"] = std::move(value);
      std::u16string data = nextWord();
      // Left out of the map when absent, as data_type is, so that the executor can tell it was not
      // given.
      if (!data.empty()) action.named[u"data"] = std::move(data);
      return true;
    }

    // parse stops at an unknown action before asking for its arguments.
    case ActionCode::unknown: break;
  }
  return false;
}

}  // namespace purgant
