/*
 * Turns a journal into JSON Lines and back. On the way out, entryJson picks the fields by kind of
 * change and leaves out most optional ones that are unset, while names go through putName so that
 * no code unit is lost. On the way in, journalFromText takes the header from the first line, hands
 * each later line to entryFrom and merges the records by id. The writing and reading helpers
 * mirror each other field by field, so a field added to one side needs its counterpart and a
 * fallback for journals that lack it. Damage costs a field, a record or a registry tree, but a bad
 * header rejects the whole text.
 */
#include "clean/Journal.h"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/Bytes.h"
#include "base/Text.h"

namespace purgant {

namespace {

using Json = nlohmann::json;

// Compared exactly against the header's "format" field; another text there makes journalFromText
// return nothing.
constexpr std::string_view kFormat = "purgant-quarantine-journal";
// Written into each new header and also the highest version the reader accepts, so raising it
// needs a reader that understands both the new and the older records.
constexpr int kVersion = 2;
// Version 1 journals (without volume identities) are still read.
constexpr int kOldestVersion = 1;

// These names are stored in journals and looked up in both directions. Changing one makes
// entryFrom drop the records already written under the old name. A new kind needs a row here and a
// larger array size.
constexpr std::array<std::pair<ChangeKind, std::string_view>, 7> kKindNames = {{
    {ChangeKind::deleteFile, "delete"},
    {ChangeKind::renameFile, "rename"},
    {ChangeKind::repairFile, "repair"},
    {ChangeKind::rewriteFile, "rewrite"},
    {ChangeKind::registryValue, "registry-value"},
    {ChangeKind::registryKey, "registry-key"},
    {ChangeKind::hive, "hive"},
}};

// Accepts both cases although the writers produce lower case; -1 marks anything else, which
// callers must test before using the digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte: "1f" gives 1 * 16 + 15 = 31. An odd length or a foreign character
// rejects the whole text, so no partly decoded data gets through. Empty text is valid and gives an
// empty vector.
std::optional<std::vector<std::uint8_t>> bytesOfHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

// Whether every surrogate of `text` is one half of a pair.
bool isValidUtf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A low half met here has no high half before it, because the low half of a proper pair is
    // stepped over below.
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

// Shared by putName and nameText, so the two agree on the field, as "path" and "pathUnits".
std::string unitsName(const char* name) { return std::string(name) + "Units"; }

// A name as the system gave it: the readable text, and where that cannot say it exactly
// (an unpaired surrogate) the code units too, four hexadecimal digits each.
void putName(Json& j, const char* name, std::u16string_view text) {
  j[name] = toValidUtf8(text);
  if (isValidUtf16(text)) return;
  std::string units;
  units.reserve(text.size() * 4);
  for (const char16_t c : text) {
    constexpr char kDigits[] = "0123456789abcdef";
    // The highest four bits come first, so u"a" followed by a lone 0xD800 is written as
    // "0061d800".
    for (int shift = 12; shift >= 0; shift -= 4) units.push_back(kDigits[(c >> shift) & 0xF]);
  }
  j[unitsName(name)] = std::move(units);
}

Json fingerprintJson(const Fingerprint& f) { return Json{{"size", f.size}, {"sha256", f.sha256}}; }

Json valueJson(const RegistryValueRecord& v) {
  Json j{{"type", v.type}, {"data", bytes::lowerHex(v.data)}};
  putName(j, "name", v.name);
  return j;
}

// Recurses through the subtree. Both lists start as explicit arrays so that a key without values
// or subkeys is written with [] and not null, which keyFrom would reject.
Json keyJson(const RegistryKeyRecord& k) {
  Json values = Json::array();
  for (const auto& v : k.values) values.push_back(valueJson(v));
  Json subkeys = Json::array();
  for (const auto& s : k.subkeys) subkeys.push_back(keyJson(s));
  Json j{{"values", std::move(values)}, {"subkeys", std::move(subkeys)}};
  putName(j, "name", k.name);
  return j;
}

Json entryJson(const JournalEntry& e) {
  Json j{{"id", e.id},           {"kind", changeKindName(e.kind)},
         {"time", e.time},       {"detector", toValidUtf8(e.detector)},
         {"outcome", e.outcome}, {"kept", e.kept}};
  if (!e.reason.empty()) j["reason"] = e.reason;
  // Registry entries return from this branch with their own fields, so the file fields below are
  // never written for them; entryFrom splits the kinds the same way.
  if (e.kind == ChangeKind::registryValue || e.kind == ChangeKind::registryKey) {
    j["root"] = toValidUtf8(e.root);
    putName(j, "key", e.key);
    if (e.kind == ChangeKind::registryValue) putName(j, "valueName", e.valueName);
    if (!e.hive.empty()) putName(j, "hive", e.hive);
    if (e.value) j["value"] = valueJson(*e.value);
    if (e.newValue) j["newValue"] = valueJson(*e.newValue);
    if (e.tree) j["tree"] = keyJson(*e.tree);
    return j;
  }
  putName(j, "path", e.path);
  if (!e.target.empty()) putName(j, "target", e.target);
  // Written whatever its value, because the reader takes a missing "existed" as true.
  j["existed"] = e.existed;
  if (!e.stored.empty()) j["stored"] = toValidUtf8(e.stored);
  if (e.original) j["original"] = fingerprintJson(*e.original);
  j["attributes"] = e.attributes;
  if (e.left) j["left"] = fingerprintJson(*e.left);
  // Left out when 0, as "added" is when false; the reader falls back to the same values.
  if (e.restoreOf > 0) j["restoreOf"] = e.restoreOf;
  if (e.added) j["added"] = true;
  return j;
}

// Readers that never throw: a missing or mistyped field gives nothing.
std::optional<std::string> textField(const Json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::u16string wideText(const Json& j, const char* name) { return fromUtf8(textField(j, name).value_or("")); }

// A name written by putName: exactly its code units where they were recorded.
std::u16string nameText(const Json& j, const char* name) {
  // The units are used only if they divide into groups of four. A bad digit in one of them falls
  // back to the readable text as a whole, never to a mixture of both.
  if (const auto units = textField(j, unitsName(name).c_str()); units && units->size() % 4 == 0) {
    std::u16string exact;
    for (std::size_t i = 0; i < units->size(); i += 4) {
      std::uint32_t unit = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const int digit = hexDigit((*units)[i + k]);
        if (digit < 0) return wideText(j, name);
        unit = unit * 16 + static_cast<std::uint32_t>(digit);
      }
      exact.push_back(static_cast<char16_t>(unit));
    }
    return exact;
  }
  return wideText(j, name);
}

// Only JSON integers count: 5 is taken, while 5.0 and "5" give nothing.
template <typename T>
std::optional<T> number(const Json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<T>();
}

bool flag(const Json& j, const char* name, bool fallback) {
  const auto it = j.find(name);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Size and hash are only useful together, so a fingerprint lacking either one is treated as
// absent.
std::optional<Fingerprint> fingerprintFrom(const Json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_object()) return std::nullopt;
  const auto size = number<std::int64_t>(*it, "size");
  const auto sha = textField(*it, "sha256");
  if (!size || !sha) return std::nullopt;
  return Fingerprint{*size, *sha};
}

std::optional<RegistryValueRecord> valueFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto type = number<std::uint32_t>(j, "type");
  // The fallback "x" has an odd length, so bytesOfHex refuses it. A missing "data" field thus
  // fails, while a present but empty one is a value with no bytes.
  const auto data = bytesOfHex(textField(j, "data").value_or("x"));
  if (!type || !data) return std::nullopt;
  return RegistryValueRecord{nameText(j, "name"), *type, *data};
}

// All or nothing: one unreadable value or subkey, at whatever depth, makes the whole tree
// unreadable, so a tree that is returned has no silent gaps.
std::optional<RegistryKeyRecord> keyFrom(const Json& j, int depth) {
  // A journal is the program's own file, but a damaged one must not exhaust the stack.
  if (!j.is_object() || depth > 512) return std::nullopt;
  RegistryKeyRecord key{nameText(j, "name"), {}, {}};
  const auto values = j.find("values");
  const auto subkeys = j.find("subkeys");
  if (values == j.end() || !values->is_array() || subkeys == j.end() || !subkeys->is_array()) return std::nullopt;
  for (const Json& v : *values) {
    auto value = valueFrom(v);
    if (!value) return std::nullopt;
    key.values.push_back(std::move(*value));
  }
  for (const Json& s : *subkeys) {
    auto sub = keyFrom(s, depth + 1);
    if (!sub) return std::nullopt;
    key.subkeys.push_back(std::move(*sub));
  }
  return key;
}

// Only id, kind and outcome are required; without them the record is dropped. The other fields
// fall back to a default, so a version 1 record or one with optional fields left out still reads.
std::optional<JournalEntry> entryFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  JournalEntry e;
  const auto id = number<int>(j, "id");
  const auto kind = changeKindFromName(textField(j, "kind").value_or(""));
  const auto result = textField(j, "outcome");
  if (!id || !kind || !result) return std::nullopt;
  e.id = *id;
  e.kind = *kind;
  e.outcome = *result;
  e.time = textField(j, "time").value_or("");
  e.detector = wideText(j, "detector");
  // Missing or mistyped counts as not kept, so a damaged record does not claim an original that
  // may not exist.
  e.kept = flag(j, "kept", false);
  e.reason = textField(j, "reason").value_or("");
  if (e.kind == ChangeKind::registryValue || e.kind == ChangeKind::registryKey) {
    e.root = wideText(j, "root");
    e.key = nameText(j, "key");
    e.valueName = nameText(j, "valueName");
    e.hive = nameText(j, "hive");
    // A value or tree that is present but unreadable leaves the optional empty, and the entry
    // itself stays in the journal.
    if (const auto it = j.find("value"); it != j.end()) e.value = valueFrom(*it);
    if (const auto it = j.find("newValue"); it != j.end()) e.newValue = valueFrom(*it);
    if (const auto it = j.find("tree"); it != j.end()) e.tree = keyFrom(*it, 0);
    return e;
  }
  e.path = nameText(j, "path");
  e.target = nameText(j, "target");
  e.existed = flag(j, "existed", true);
  e.stored = wideText(j, "stored");
  e.original = fingerprintFrom(j, "original");
  e.attributes = number<std::uint32_t>(j, "attributes").value_or(0);
  e.left = fingerprintFrom(j, "left");
  e.restoreOf = number<int>(j, "restoreOf").value_or(0);
  e.added = flag(j, "added", false);
  return e;
}

}  // namespace

std::string_view changeKindName(ChangeKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "delete";
}

std::optional<ChangeKind> changeKindFromName(std::string_view name) {
  for (const auto& [k, n] : kKindNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

// For display or comparison as one text: root "HKEY_USERS", key "A\B" and value name "C" give
// "HKEY_USERS\A\B\C".
std::u16string JournalEntry::location() const {
  if (kind == ChangeKind::registryValue) return root + u"\\" + key + u"\\" + valueName;
  if (kind == ChangeKind::registryKey) return root + u"\\" + key;
  return path;
}

std::u16string fromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    // A stray continuation byte, an impossible lead byte or a sequence cut off by the end of the
    // text costs one U+FFFD and one byte. Advancing by a single byte lets decoding pick up again
    // at the next character.
    if (length == 0 || i + length > text.size()) {
      out.push_back(u'\xFFFD');
      ++i;
      continue;
    }
    // The mask strips the length marker from the lead byte. For E2 82 AC the length is 3 and the
    // mask 0x0F, leaving 2; the two following bytes add six bits each, giving 0x82 and then
    // 0x20AC.
    std::uint32_t cp = length == 1 ? lead : lead & (0x7Fu >> length);
    bool valid = true;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next >> 6) != 0x2) valid = false;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    if (!valid || cp > 0x10FFFF) {
      out.push_back(u'\xFFFD');
      ++i;
      continue;
    }
    appendUtf16(out, cp);
    i += length;
  }
  return out;
}

std::string journalHeaderLine(const Journal& journal) {
  Json j{{"format", kFormat}, {"version", kVersion}, {"run", journal.run}, {"started", journal.started}};
  // The "volumes" object comes into being with its first drive, so a run that knows no volumes
  // writes no such field.
  for (const auto& [drive, serial] : journal.volumes) j["volumes"][toUtf8(drive)] = serial;
  // An indent of -1 puts the object on one line, and line breaks inside strings are escaped, which
  // the line-by-line reader depends on. The replace handler turns invalid UTF-8 into U+FFFD where
  // dump would otherwise throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string journalEntryLine(const JournalEntry& entry) {
  return entryJson(entry).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string journalText(const Journal& journal) {
  std::string out = journalHeaderLine(journal);
  for (const JournalEntry& e : journal.entries) out += journalEntryLine(e);
  return out;
}

std::optional<Journal> journalFromText(std::string_view text) {
  std::size_t start = 0;
  bool header = true;
  Journal journal;
  // Keyed by id, which both merges the records of one change and sorts the result.
  std::map<int, JournalEntry> entries;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // With exceptions turned off, a line that is not JSON comes back as a discarded value, which
    // is tested below.
    const Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (header) {
      // The first line must be the header, so even a blank line ahead of it rejects the text. A
      // missing "format" compares unequal and is rejected too.
      if (j.is_discarded() || !j.is_object() || textField(j, "format") != kFormat) return std::nullopt;
      const auto version = number<int>(j, "version");
      if (!version || *version < kOldestVersion || *version > kVersion) return std::nullopt;
      journal.run = textField(j, "run").value_or("");
      if (const auto volumes = j.find("volumes"); volumes != j.end() && volumes->is_object()) {
        for (const auto& [drive, serial] : volumes->items()) {
          if (serial.is_string()) journal.volumes[fromUtf8(drive)] = serial.get<std::string>();
        }
      }
      journal.started = textField(j, "started").value_or("");
      header = false;
      continue;
    }
    if (j.is_discarded()) continue;
    // Later records replace earlier ones: 1 pending, 2 pending, 1 done gives entry 1 as done, then
    // entry 2 as pending. If the line with "done" is torn, entry 1 stays pending.
    if (auto entry = entryFrom(j)) entries.insert_or_assign(entry->id, std::move(*entry));
  }
  // Still set only when the text was empty and no line was read.
  if (header) return std::nullopt;
  for (auto& [id, entry] : entries) journal.entries.push_back(std::move(entry));
  return journal;
}

}  // namespace purgant
