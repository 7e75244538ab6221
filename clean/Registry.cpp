/*
 * Edits the registry by key and value, and searches the start-up keys for entries to delete,
 * through the os_ layer. A change method resolves the root name, opens or probes the key, looks at
 * what is stored, and leaves before writing when preview_ is set. Deletions of something present
 * and replacements go through quarantine_: a ticket is begun with the old content, mayChange is
 * asked, the change is tried and the ticket is completed. Outcomes reach the scan's record through
 * addStep, which adds the path, the hives and, where the registry could not be reached, the
 * reason. The start-up search is built on the listing methods and deleteValue, so it follows the
 * same preview and quarantine rules.
 */
#include "clean/Registry.h"

#include <array>
#include <limits>
#include <utility>

#include "base/Bytes.h"
#include "base/Text.h"
#include "engine/Signature.h"
#include "os/ScopedHandle.h"

namespace purgant {

namespace {

constexpr std::size_t kNameCapacity = 260;       // characters, terminator included
constexpr std::size_t kValueDataCapacity = 520;  // bytes of one listed value
constexpr std::size_t kQueryCapacity = 260;      // bytes read by replaceValue
constexpr std::size_t kBinaryTextCapacity = 260;
constexpr std::size_t kMaxNameCharacters = 16384;             // the longest value or key name, terminator included
// This is also the last buffer readValue tries: 4096 bytes multiplied by 4 seven times is exactly
// 64 MiB.
constexpr std::size_t kMaxKeptValueBytes = 64 * 1024 * 1024;  // larger data is not recorded
// Buffer for each value while readTree lists a key; larger data is fetched by name through
// readValue.
constexpr std::size_t kListedDataBytes = 64 * 1024;

// Paths without a root, because removeRunEntries puts them both under HKEY_LOCAL_MACHINE and under
// each profile key of HKEY_USERS.
constexpr std::array<std::u16string_view, 6> kRunKeys = {
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnceEx",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunServices",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunServicesOnce",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunServicesOnceEx",
};

// REG_SZ data of a text: UTF-16LE with its terminating NUL.
std::vector<std::uint8_t> dataOfText(std::u16string_view text) {
  // "ab" becomes 61 00 62 00 00 00, and an empty text still gives the two bytes of the terminator.
  std::vector<std::uint8_t> data;
  data.reserve(text.size() * 2 + 2);
  for (const char16_t c : text) {
    data.push_back(static_cast<std::uint8_t>(c & 0xFF));
    data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// Least significant byte first, as a DWORD is stored: 258 becomes 02 01 00 00.
std::vector<std::uint8_t> dataOfNumber(std::uint32_t number) {
  return {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
          static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
}

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The number at the start of a text as "%d" reads it (white space skipped, an optional
// sign, decimal digits), as the 32 bits a DWORD holds.  Nothing when the text does not
// begin with a number or the number does not fit in 32 bits (signed or unsigned).
std::optional<std::uint32_t> leadingNumber(std::u16string_view text) {
  // Worked example: for " -5x" the blank is skipped, the sign is taken, the digits stop at "x"
  // with 5, and the result is 0xFFFFFFFB.
  std::size_t at = 0;
  while (at < text.size() && (text[at] == u' ' || (text[at] >= u'\t' && text[at] <= u'\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
  // A sign must be followed directly by a digit, so "-", "- 5" and an empty text all give nothing.
  if (at == text.size() || !isDigit(text[at])) return std::nullopt;
  std::int64_t value = 0;
  for (; at < text.size() && isDigit(text[at]); ++at) {
    value = value * 10 + (text[at] - u'0');
    // Tested after each digit, so value stays below about ten times 2^32 before the next test and
    // a digit string of any length cannot overflow the 64-bit integer.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (negative) {
    // The negative side reaches one further than the positive signed range: "-2147483648" gives
    // 0x80000000, "-2147483649" gives nothing.
    if (value > -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())) return std::nullopt;
    value = -value;
  }
  return static_cast<std::uint32_t>(value);
}

// A text of decimal digits only, as a number; nothing for anything else (a sign, blanks, an
// empty text, or more than 32 bits).
std::optional<std::uint32_t> digitsOnly(std::u16string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char16_t c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  // With digits alone the whole text is consumed, so the only refusal left is the range:
  // "4294967295" passes, "4294967296" does not.
  return leadingNumber(text);
}

// The registry cannot be reached for this key: a Windows that is not running, or the hive
// that holds the key cannot be read.
bool unavailable(os::RegResult r) {
  return r == os::RegResult::notAvailableOffline || r == os::RegResult::unreadable;
}

// A step's outcome from the registry's answer.
ActionOutcome stepOutcome(bool changed, os::RegResult answer) {
  // A change that was made outranks the answer. Without one, only the two unavailable answers
  // count as not applied; anything else, a missing key or value included, is a failure.
  if (changed) return ActionOutcome::done;
  if (answer == os::RegResult::unreadable) return ActionOutcome::notApplied;
  return answer == os::RegResult::notAvailableOffline ? ActionOutcome::notAppliedOffline : ActionOutcome::failed;
}

}  // namespace

// Into the scan's record: a registry step on `key` of `root` (its path set here) and, where
// the registry could not be reached, why.
void Registry::addStep(ScanStatistics& statistics, ActionItem action, const std::u16string& root,
                       const std::u16string& key, const std::vector<std::u16string>* hives) {
  // An empty key stands for the root itself, as when the profiles below HKEY_USERS cannot be
  // listed.
  action.path = key.empty() ? root : root + u"\\" + key;
  // Only these two outcomes have their reason looked up here; a skipped step keeps the reason its
  // caller set.
  if (action.outcome == ActionOutcome::notApplied || action.outcome == ActionOutcome::notAppliedOffline) {
    if (const auto handle = rootKeyFromName(root)) action.reason = os_.whyUnavailable(*handle, key);
  }
  const bool onValue = action.kind == ActionKind::deleteRegistryValue || action.kind == ActionKind::setRegistryValue;
  // A deletion passes hives it collected beforehand; for the others they are looked up now. The
  // value name takes part only for the value kinds, and the lookup must come before action is
  // moved into the record.
  action.hives = hives ? *hives : hivesOf(root, key, onValue ? &action.value : nullptr);
  statistics.record.addAction(std::move(action));
}

// A root name that is not known gives an empty list rather than an error.
std::vector<std::u16string> Registry::hivesOf(const std::u16string& root, const std::u16string& key,
                                              const std::u16string* value) {
  const auto handle = rootKeyFromName(root);
  return handle ? os_.hivesOf(*handle, key, value) : std::vector<std::u16string>{};
}

// Used in preview mode in place of the change, once the caller has found that there would be
// something to change.
RegistryResult Registry::skipStep(ScanStatistics& statistics, ActionKind kind, const std::u16string& root,
                                  const std::u16string& key, const std::u16string* value) {
  addStep(statistics, {.kind = kind, .outcome = ActionOutcome::skipped, .value = value ? *value : std::u16string(),
                       .reason = "scan only"},
          root, key);
  return RegistryResult::done;  // as the change would be: a search goes on to the next entry
}

// A null value is recorded as an empty name, so key steps can leave it out. Null hives make
// addStep look them up at the time of recording, which is too late for something just deleted.
void Registry::recordStep(ScanStatistics& statistics, ActionKind kind, ActionOutcome outcome,
                          const std::u16string& root, const std::u16string& key, const std::u16string* value,
                          const std::vector<std::u16string>* hives) {
  addStep(statistics, {.kind = kind, .outcome = outcome, .value = value ? *value : std::u16string()}, root, key,
          hives);
}

// A key whose start-up entries could not be searched, the registry not being available.
void Registry::recordSearchNotApplied(ScanStatistics& statistics, os::RegResult answer, const std::u16string& root,
                                      const std::u16string& key, const std::u16string& text) {
  // Called only for unavailable answers, so the outcome is one of the two not-applied kinds; the
  // text that was searched for is kept with the step.
  addStep(statistics, {.kind = ActionKind::searchRegistryKey, .outcome = stepOutcome(false, answer), .text = text},
          root, key);
}

std::u16string registryText(const std::vector<std::uint8_t>& data) { return bytes::utf16le(data); }

std::optional<os::KeyHandle> Registry::rootKeyFromName(const std::u16string& rootName) {
  static constexpr std::pair<std::u16string_view, os::RootKey> kRoots[] = {
      {u"HKEY_LOCAL_MACHINE", os::RootKey::localMachine},
      {u"HKEY_CURRENT_USER", os::RootKey::currentUser},
      {u"HKEY_USERS", os::RootKey::users},
      {u"HKEY_CLASSES_ROOT", os::RootKey::classesRoot},
      {u"HKEY_CURRENT_CONFIG", os::RootKey::currentConfig},
      {u"HKEY_PERFORMANCE_DATA", os::RootKey::performanceData},
      {u"HKEY_DYN_DATA", os::RootKey::dynData},
  };
  for (const auto& [name, root] : kRoots) {
    if (rootName == name) return os_.rootKey(root);  // exact: "hkey_users" is no root
  }
  return std::nullopt;
}

// The names are compared without regard to case. No name, or one other than these two, means
// REG_SZ.
std::uint32_t Registry::valueTypeFromName(const std::u16string* typeName) {
  if (typeName && equalsNoCase(*typeName, u"DWORD")) return os::REG_DWORD;
  if (typeName && equalsNoCase(*typeName, u"BINARY")) return os::REG_BINARY;
  return os::REG_SZ;
}

// Lists the values of a key with small fixed buffers, marking what did not fit instead of failing.
// A key without values gives nothing, just as an error does; callers tell them apart by failure,
// which is then ok. It is written only when opening or counting gives no list, so callers must set
// it to ok first.
std::optional<std::vector<RegistryValue>> Registry::enumerateValues(const std::u16string& rootName,
                                                                    const std::u16string& subkey,
                                                                    os::RegResult* failure) {
  if (rootName.empty() || subkey.empty()) return std::nullopt;
  const auto root = rootKeyFromName(rootName);
  if (!root) return std::nullopt;
  os::ScopedKey key(os_, 0);
  if (const os::RegResult r = os_.openKey(*root, subkey, os::KEY_ALL_ACCESS, key.put()); r != os::RegResult::ok) {
    if (failure) *failure = r;
    return std::nullopt;
  }
  std::uint32_t subkeys = 0, count = 0;
  if (const os::RegResult r = os_.queryInfoKey(key.get(), subkeys, count); r != os::RegResult::ok || count == 0) {
    if (failure) *failure = r;
    return std::nullopt;
  }
  std::vector<RegistryValue> values;
  values.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    os::RegistryEntry entry;
    const os::RegResult r = os_.enumValue(key.get(), i, kNameCapacity, kValueDataCapacity, entry);
    // moreData concerns this one value and the listing goes on; any other error drops the whole
    // list, so callers never act on part of a key.
    if (r != os::RegResult::ok && r != os::RegResult::moreData) return std::nullopt;
    RegistryValue value;
    // What did not fit stays empty; an empty name is only the default value when it fitted.
    value.nameOmitted = r == os::RegResult::moreData && entry.name.empty();
    value.name = std::move(entry.name);
    value.type = entry.type;
    value.data = std::move(entry.data);
    // A value of 600 bytes with a short name keeps its name and type but loses its data here,
    // since 600 is over 520; removeEntriesContaining then reads it again by name. When the name
    // itself did not fit, that flag takes precedence, as such a value cannot be read by name.
    value.dataOmitted = (r == os::RegResult::moreData && !value.nameOmitted) || value.data.size() > kValueDataCapacity;
    if (value.dataOmitted) value.data.clear();
    values.push_back(std::move(value));
  }
  return values;
}

// Lists only the keys directly below the root. As with values, an empty list is reported as
// nothing with failure set to ok.
std::optional<std::vector<std::u16string>> Registry::enumerateSubkeys(const std::u16string& rootName,
                                                                     os::RegResult* failure) {
  const auto root = rootKeyFromName(rootName);
  if (!root) return std::nullopt;
  // queryInfoKey gives the number of subkeys first and of values second, so count stands first
  // here and second in enumerateValues.
  std::uint32_t count = 0, values = 0;
  if (const os::RegResult r = os_.queryInfoKey(*root, count, values); r != os::RegResult::ok || count == 0) {
    if (failure) *failure = r;
    return std::nullopt;
  }
  std::vector<std::u16string> names;
  names.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::u16string name;
    // One name that cannot be read discards the list, so the caller gets every name counted or
    // none.
    if (os_.enumKey(*root, i, kNameCapacity, name) != os::RegResult::ok) return std::nullopt;
    names.push_back(std::move(name));
  }
  return names;
}

// There are three results to tell apart. A record means the value was read; nothing with missing
// set means there is nothing to keep; nothing with missing clear means the value may exist but
// could not be read or is over the size limit. deleteValue opens a quarantine ticket in the first
// and the last case.
std::optional<RegistryValueRecord> Registry::readValue(os::KeyHandle key, const std::u16string& name, bool* missing) {
  if (missing) *missing = false;
  // Registry data has no fixed bound: the buffer grows until the value fits.
  for (std::size_t capacity = 4096; capacity <= kMaxKeptValueBytes; capacity *= 4) {
    RegistryValueRecord value{name, 0, {}};
    const os::RegResult r = os_.queryValue(key, name, capacity, value.type, value.data);
    if (r == os::RegResult::ok) return value;
    // A registry that is not available (a volume scanned offline) has no value to keep, and
    // the change will not be made either: no journal entry.
    if ((r == os::RegResult::notFound || unavailable(r)) && missing) *missing = true;
    // Only moreData is worth another round with a buffer four times as large; every other answer
    // would be the same again.
    if (r != os::RegResult::moreData) return std::nullopt;
  }
  return std::nullopt;
}

// Reads a key with all its values and subkeys, depth first. It is all or nothing: one value or
// subkey that cannot be read, at any depth, makes the whole result empty, so an incomplete tree is
// never taken for a full copy. missing speaks only of the key asked for, as the recursive calls do
// not pass it on.
std::optional<RegistryKeyRecord> Registry::readTree(os::KeyHandle parent, const std::u16string& subkey, bool* missing) {
  if (missing) *missing = false;
  os::ScopedKey key(os_, 0);
  const os::RegResult opened = os_.openKey(parent, subkey, os::KEY_READ, key.put());
  if (opened != os::RegResult::ok) {
    if (missing) *missing = opened == os::RegResult::notFound || unavailable(opened);
    return std::nullopt;
  }
  std::uint32_t subkeys = 0, values = 0;
  if (const os::RegResult r = os_.queryInfoKey(key.get(), subkeys, values); r != os::RegResult::ok) {
    if (missing) *missing = unavailable(r);
    return std::nullopt;
  }
  // The record holds only the last part of the path: "Software\Foo\Bar" is recorded as "Bar".
  // Names met in the recursion have no backslash and are taken whole.
  const std::size_t slash = subkey.find_last_of(u'\\');
  RegistryKeyRecord record{slash == std::u16string::npos ? subkey : subkey.substr(slash + 1), {}, {}};
  for (std::uint32_t i = 0; i < values; ++i) {
    // Names always fit in the largest name buffer; data that does not fit in the listing's
    // buffer is queried by name.
    os::RegistryEntry entry;
    const os::RegResult r = os_.enumValue(key.get(), i, kMaxNameCharacters, kListedDataBytes, entry);
    if (r == os::RegResult::ok) {
      record.values.push_back(RegistryValueRecord{std::move(entry.name), entry.type, std::move(entry.data)});
      continue;
    }
    if (r != os::RegResult::moreData) return std::nullopt;
    auto value = readValue(key.get(), entry.name);
    if (!value) return std::nullopt;
    record.values.push_back(std::move(*value));
  }
  for (std::uint32_t i = 0; i < subkeys; ++i) {
    std::u16string name;
    if (os_.enumKey(key.get(), i, kMaxNameCharacters, name) != os::RegResult::ok) return std::nullopt;
    // A subkey that is gone by now counts as a failure here, not as missing, because the parent's
    // listing named it.
    auto sub = readTree(key.get(), name);
    if (!sub) return std::nullopt;
    record.subkeys.push_back(std::move(*sub));
  }
  return record;
}

// Finds the name as the registry stores it. Lookups ignore case, so a request for "updater" can
// address a value stored as "Updater", and the quarantine should keep the stored form.
std::u16string Registry::valueSpelling(os::KeyHandle key, const std::u16string& name) {
  os::RegistryEntry entry;
  for (std::uint32_t i = 0;; ++i) {
    // With no room for data, moreData is the usual answer for a value that has some and still
    // brings the name. Any other answer, the end of the list included, ends the search with the
    // name as it was given.
    const os::RegResult r = os_.enumValue(key, i, kMaxNameCharacters, 0, entry);
    if (r != os::RegResult::ok && r != os::RegResult::moreData) return name;
    if (equalsNoCase(entry.name, name)) return entry.name;
  }
}

// Does for the last part of a key path what valueSpelling does for a value, by listing the parent
// key. The parts before it are not looked at, and if the parent cannot be opened the given
// spelling is used.
std::u16string Registry::keySpelling(os::KeyHandle root, const std::u16string& subkey) {
  const std::size_t slash = subkey.find_last_of(u'\\');
  const std::u16string name = slash == std::u16string::npos ? subkey : subkey.substr(slash + 1);
  os::ScopedKey parent(os_, 0);
  if (slash != std::u16string::npos &&
      os_.openKey(root, subkey.substr(0, slash), os::KEY_READ, parent.put()) != os::RegResult::ok) {
    return name;
  }
  std::u16string listed;
  // A path without a backslash lies directly under the root, so the root is listed and parent
  // stays unopened.
  for (std::uint32_t i = 0; os_.enumKey(slash == std::u16string::npos ? root : parent.get(), i, kMaxNameCharacters,
                                        listed) == os::RegResult::ok;
       ++i) {
    if (equalsNoCase(listed, name)) return listed;
  }
  return name;
}

// Deletes one value, keeping its data first. The order matters: the data, the hives and the stored
// spelling can be had only while the value exists, and the ticket must be begun before the
// deletion and completed after it.
RegistryResult Registry::deleteValue(ScanStatistics& statistics, const std::u16string& rootName,
                                     const std::u16string& subkey, const std::u16string& valueName) {
  const auto root = rootKeyFromName(rootName);
  if (!root) return RegistryResult::cannotOpen;
  os::ScopedKey key(os_, 0);
  if (const os::RegResult r = os_.openKey(*root, subkey, os::KEY_ALL_ACCESS, key.put()); r != os::RegResult::ok) {
    if (unavailable(r)) {
      recordStep(statistics, ActionKind::deleteRegistryValue, stepOutcome(false, r), rootName, subkey,
                 &valueName);
    }
    return RegistryResult::cannotOpen;
  }
  // A value that is not there is not a change; the deletion is still tried, as before.
  std::optional<ChangeTicket> ticket;
  bool missing = false;
  // before can be empty while missing is false, when the value could not be read. The ticket is
  // then begun without data, and mayChange decides whether the deletion may go on.
  auto before = readValue(key.get(), valueName, &missing);
  if (preview_) {
    if (!missing) return skipStep(statistics, ActionKind::deleteRegistryValue, rootName, subkey, &valueName);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // missing covers both an absent value and an unavailable registry. This second query, with no
    // room for data, tells them apart so that only the latter is recorded.
    if (const os::RegResult r = os_.queryValue(key.get(), valueName, 0, type, data); unavailable(r)) {
      recordStep(statistics, ActionKind::deleteRegistryValue, stepOutcome(false, r), rootName, subkey, &valueName);
    }
    return RegistryResult::notDone;
  }
  // Asked before the deletion, since the lookup goes by a value that is gone afterwards.
  const std::vector<std::u16string> hives = hivesOf(rootName, subkey, &valueName);
  if (!missing) {
    const std::u16string spelled = valueSpelling(key.get(), valueName);
    if (before) before->name = spelled;
    // The last argument is the new content; it is null because a deletion leaves none.
    ticket = quarantine_.beginRegistryValue(rootName, subkey, spelled, before, nullptr);
    if (!quarantine_.mayChange(*ticket)) {
      recordStep(statistics, ActionKind::deleteRegistryValue, ActionOutcome::failed, rootName, subkey, &valueName);
      return RegistryResult::failed;
    }
  }
  const os::RegResult answer = os_.deleteValue(key.get(), valueName);
  const RegistryResult result = answer == os::RegResult::ok ? RegistryResult::done : RegistryResult::failed;
  // The ticket is completed on failure too, so that no entry stays open once the attempt is over.
  if (ticket) quarantine_.complete(*ticket, result == RegistryResult::done ? outcome::done : outcome::failed);
  // A value that was not there is no step of the cleaning; offline, where nothing can be
  // read, the step is recorded as not applied.
  if (!missing || unavailable(answer)) {
    recordStep(statistics, ActionKind::deleteRegistryValue, stepOutcome(result == RegistryResult::done, answer),
               rootName, subkey, &valueName, &hives);
  }
  // Closed by hand to get the answer of the close; release() first takes the handle from the
  // guard, which would otherwise close it as well.
  if (os_.closeKey(key.release()) != os::RegResult::ok) return RegistryResult::cannotOpen;
  return result;
}

// Deletes a key after its whole tree has been read for the quarantine. An unavailable registry is
// dealt with first, so later on missing normally means that the key is absent.
RegistryResult Registry::deleteKey(ScanStatistics& statistics, const std::u16string& rootName,
                                   const std::u16string& subkey) {
  const auto root = rootKeyFromName(rootName);
  if (!root) return RegistryResult::badArguments;
  // Where the registry is not available there is nothing to keep and nothing to try.
  {
    os::ScopedKey probe(os_, 0);
    if (const os::RegResult r = os_.openKey(*root, subkey, os::KEY_READ, probe.put()); unavailable(r)) {
      recordStep(statistics, ActionKind::deleteRegistryKey, stepOutcome(false, r), rootName, subkey);
      return RegistryResult::failed;
    }
  }
  // A key that is not there (or no key named at all) is not a change.
  std::optional<ChangeTicket> ticket;
  bool missing = subkey.empty();
  if (!subkey.empty()) {
    // readTree runs and sets missing before the condition is tested. The branch is therefore also
    // entered with an empty tree, for a key that exists but could not be read in full; mayChange
    // then has the say.
    if (auto tree = readTree(*root, subkey, &missing); !missing) {
      if (preview_) return skipStep(statistics, ActionKind::deleteRegistryKey, rootName, subkey);
      // The name in the tree came from the caller's spelling, so it is replaced by the stored one.
      if (tree) tree->name = keySpelling(*root, subkey);
      ticket = quarantine_.beginRegistryKey(rootName, subkey, tree);
      if (!quarantine_.mayChange(*ticket)) {
        recordStep(statistics, ActionKind::deleteRegistryKey, ActionOutcome::failed, rootName, subkey);
        return RegistryResult::failed;
      }
    }
  }
  // In preview mode a key that exists has already returned through skipStep; only an absent or
  // unnamed key gets this far.
  if (preview_) return RegistryResult::notDone;
  // Collected while the key still exists, then handed to recordStep after the deletion.
  const std::vector<std::u16string> hives = hivesOf(rootName, subkey, nullptr);
  const os::RegResult answer = os_.deleteKey(*root, subkey);
  const bool deleted = answer == os::RegResult::ok;
  if (ticket) quarantine_.complete(*ticket, deleted ? outcome::done : outcome::failed);
  if (!missing || unavailable(answer)) {
    recordStep(statistics, ActionKind::deleteRegistryKey, stepOutcome(deleted, answer), rootName, subkey, nullptr,
               &hives);
  }
  return deleted ? RegistryResult::done : RegistryResult::failed;
}

// Creates a key, or opens it if it exists. No quarantine ticket is needed, as nothing stored is
// replaced.
RegistryResult Registry::createKey(ScanStatistics& statistics, const std::u16string& rootName,
                                   const std::u16string& subkey) {
  const auto root = rootKeyFromName(rootName);
  if (!root || subkey.empty()) return RegistryResult::badArguments;
  os::ScopedKey key(os_, 0);
  if (preview_) {
    // A key that is there already is no step of the cleaning.
    const os::RegResult there = os_.openKey(*root, subkey, os::KEY_READ, key.put());
    if (unavailable(there)) recordStep(statistics, ActionKind::createRegistryKey, stepOutcome(false, there), rootName, subkey);
    // Only a key known to be absent would be created. One that is there, or whose state could not
    // be learned, is not reported as a skipped step.
    if (there != os::RegResult::notFound) return RegistryResult::notDone;
    return skipStep(statistics, ActionKind::createRegistryKey, rootName, subkey);
  }
  bool created = false;
  const os::RegResult answer = os_.createKey(*root, subkey, os::KEY_ALL_ACCESS, key.put(), created);
  // A key that was there already is no step of the cleaning.
  if (answer != os::RegResult::ok || created) {
    recordStep(statistics, ActionKind::createRegistryKey, stepOutcome(answer == os::RegResult::ok, answer), rootName,
               subkey);
  }
  if (answer != os::RegResult::ok) return RegistryResult::notDone;
  return created ? RegistryResult::done : RegistryResult::alreadyExists;
}

// Adds a value only where none of that name exists, so there is no old data to keep and no ticket.
// A null valueName is refused, while an empty one is accepted and addresses the default value of
// the key.
RegistryResult Registry::addValue(ScanStatistics& statistics, const std::u16string& rootName,
                                  const std::u16string& subkey, const std::u16string* valueName,
                                  const std::u16string* dataType, const std::u16string* data) {
  const auto root = rootKeyFromName(rootName);
  if (!root || !valueName) return RegistryResult::badArguments;
  os::ScopedKey key(os_, 0);
  if (const os::RegResult r = os_.openKey(*root, subkey, os::KEY_ALL_ACCESS, key.put()); r != os::RegResult::ok) {
    if (unavailable(r)) {
      recordStep(statistics, ActionKind::setRegistryValue, stepOutcome(false, r), rootName, subkey,
                 valueName);
    }
    return RegistryResult::notDone;
  }
  // An existing value is never overwritten, whatever the length of its name.
  {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> stored;
    // Only existence matters, so no room is given for data: ok and moreData both mean that the
    // value is there.
    const os::RegResult there = os_.queryValue(key.get(), *valueName, 0, type, stored);
    if (there == os::RegResult::ok || there == os::RegResult::moreData) return RegistryResult::notDone;
  }
  if (preview_) return skipStep(statistics, ActionKind::setRegistryValue, rootName, subkey, valueName);

  const std::uint32_t type = valueTypeFromName(dataType);
  std::vector<std::uint8_t> bytes;
  switch (type) {
    case os::REG_DWORD: {
      // A text that does not begin with a number writes nothing rather than a made-up 0.
      const auto number = data ? leadingNumber(*data) : std::optional<std::uint32_t>(0);
      if (!number) return RegistryResult::notDone;
      bytes = dataOfNumber(*number);
      break;
    }
    case os::REG_BINARY:
      if (data) {
        // The hex digits are converted to single-byte characters before decoding; if that
        // conversion fails, nothing is written. Without data the value is created with zero bytes.
        const auto text = os_.wideToAnsi(*data, kBinaryTextCapacity);
        if (!text) return RegistryResult::notDone;
        bytes = decodeHex(text->data(), text->size());
      }
      break;
    // An empty text gives two zero bytes, its terminator, but no data at all gives four.
    default: bytes = data ? dataOfText(*data) : std::vector<std::uint8_t>(4, 0); break;
  }
  const os::RegResult answer = os_.setValue(key.get(), *valueName, type, bytes.data(), bytes.size());
  recordStep(statistics, ActionKind::setRegistryValue, stepOutcome(answer == os::RegResult::ok, answer), rootName,
             subkey, valueName);
  return answer == os::RegResult::ok ? RegistryResult::done : RegistryResult::notDone;
}

// Replaces a value only if it currently holds oldValue. It handles REG_SZ and REG_DWORD; other
// types are left alone.
RegistryResult Registry::replaceValue(ScanStatistics& statistics, const std::u16string& rootName,
                                      const std::u16string* subkey, const std::u16string* valueName,
                                      const std::u16string& oldValue, const std::u16string& newValue) {
  const auto root = rootKeyFromName(rootName);
  if (!root || !subkey || !valueName) return RegistryResult::badArguments;
  os::ScopedKey key(os_, 0);
  if (const os::RegResult r = os_.openKey(*root, *subkey, os::KEY_ALL_ACCESS, key.put()); r != os::RegResult::ok) {
    if (unavailable(r)) {
      recordStep(statistics, ActionKind::setRegistryValue, stepOutcome(false, r), rootName, *subkey,
                 valueName);
    }
    return RegistryResult::notDone;
  }
  std::uint32_t type = 0;
  std::vector<std::uint8_t> current;
  // The limit is in bytes: a text with its terminator fits up to 129 characters, 129 * 2 + 2 =
  // 260. Anything longer is left unchanged.
  if (os_.queryValue(key.get(), *valueName, kQueryCapacity, type, current) != os::RegResult::ok ||
      current.size() > kQueryCapacity) {
    return RegistryResult::notDone;
  }

  std::vector<std::uint8_t> bytes;
  if (type == os::REG_SZ) {
    const std::u16string text = registryText(current);
    // Both comparisons ignore case, so a text that differs from newValue only in case counts as
    // already replaced and is not written.
    if (!equalsNoCase(text, oldValue) || equalsNoCase(text, newValue)) return RegistryResult::notDone;
    bytes = dataOfText(newValue);
  } else if (type == os::REG_DWORD) {
    const auto oldNumber = digitsOnly(oldValue);
    const auto newNumber = digitsOnly(newValue);
    // Both texts must be plain digits, so "-1" and "0x10" change nothing. The size test must come
    // before le32, which needs four bytes. With 01 00 00 00 stored, "1" to "0" writes four zero
    // bytes.
    if (!oldNumber || !newNumber || current.size() != 4) return RegistryResult::notDone;
    const std::uint32_t number = bytes::le32(current.data());
    if (number != *oldNumber || number == *newNumber) return RegistryResult::notDone;
    bytes = dataOfNumber(*newNumber);
  } else {
    return RegistryResult::notDone;
  }
  // Placed after the comparisons, so a scan reports only values that would really change.
  if (preview_) return skipStep(statistics, ActionKind::setRegistryValue, rootName, *subkey, valueName);
  // A replacement is made only when the old data is recorded first.
  const RegistryValueRecord newRecord{*valueName, type, bytes};
  const ChangeTicket ticket = quarantine_.beginRegistryValue(
      rootName, *subkey, *valueName, RegistryValueRecord{*valueName, type, current}, &newRecord);
  if (!quarantine_.mayChange(ticket)) {
    recordStep(statistics, ActionKind::setRegistryValue, ActionOutcome::failed, rootName, *subkey, valueName);
    return RegistryResult::notDone;
  }
  // Stricter than the deletions, which ask only mayChange: without a kept copy of the old data
  // nothing is written, and the ticket is completed as not made so that it does not stay open.
  if (!ticket.kept) {
    quarantine_.complete(ticket, outcome::notMade);
    return RegistryResult::notDone;
  }
  const os::RegResult answer = os_.setValue(key.get(), *valueName, type, bytes.data(), bytes.size());
  const bool written = answer == os::RegResult::ok;
  quarantine_.complete(ticket, written ? outcome::done : outcome::failed);
  recordStep(statistics, ActionKind::setRegistryValue, stepOutcome(written, answer), rootName, *subkey, valueName);
  return written ? RegistryResult::done : RegistryResult::notDone;
}

// Deletes the REG_SZ values of one key whose data contains the text. True means the search may go
// on, also when the key is absent or has no values; false means that a deletion did not succeed.
// The values are listed in full beforehand, so deleting does not shift the indexes of a running
// listing.
bool Registry::removeEntriesContaining(ScanStatistics& statistics, const std::u16string& rootName,
                                       const std::u16string& subkey, const std::u16string& text) {
  // The needle and the data are both lowered, so "foo.EXE" is found in "C:\Temp\Foo.exe".
  const std::u16string needle = toLower(text);
  os::RegResult failure = os::RegResult::ok;
  const auto values = enumerateValues(rootName, subkey, &failure);
  if (!values) {
    if (unavailable(failure)) recordSearchNotApplied(statistics, failure, rootName, subkey, text);
    return true;
  }
  for (const RegistryValue& value : *values) {
    // A value whose name did not fit cannot be named for deletion (an empty name would
    // address the key's default value instead).
    if (value.type != os::REG_SZ || value.nameOmitted) continue;
    std::vector<std::uint8_t> whole;
    if (value.dataOmitted) {
      os::ScopedKey key(os_, 0);
      const auto root = rootKeyFromName(rootName);
      if (!root || os_.openKey(*root, subkey, os::KEY_READ, key.put()) != os::RegResult::ok) continue;
      // The type is checked again because this is a fresh read. If the read fails, whole stays
      // empty and a needle that is not empty cannot match, so a value whose data was not seen is
      // not deleted.
      if (auto read = readValue(key.get(), value.name); read && read->type == os::REG_SZ) whole = std::move(read->data);
    }
    const std::vector<std::uint8_t>& data = value.dataOmitted ? whole : value.data;
    if (toLower(registryText(data)).find(needle) == std::u16string::npos) continue;
    // In preview mode deleteValue answers done for a value it would delete, so the loop goes on
    // and lists every match.
    if (deleteValue(statistics, rootName, subkey, value.name) != RegistryResult::done) return false;
  }
  return true;
}

RegistryResult Registry::removeRunEntries(ScanStatistics& statistics, const std::u16string& text) {
  // An empty text is found in any string, so without this test every REG_SZ start-up value would
  // match and be deleted.
  if (text.empty()) return RegistryResult::notDone;
  for (const std::u16string_view runKey : kRunKeys) {
    // The first deletion that fails ends the whole run, leaving later keys and all profiles
    // unsearched; entries deleted by then stay deleted.
    if (!removeEntriesContaining(statistics, u"HKEY_LOCAL_MACHINE", std::u16string(runKey), text))
      return RegistryResult::notDone;
  }
  os::RegResult failure = os::RegResult::ok;
  const auto profiles = enumerateSubkeys(u"HKEY_USERS", &failure);
  if (!profiles) {
    if (unavailable(failure)) recordSearchNotApplied(statistics, failure, u"HKEY_USERS", u"", text);
    return RegistryResult::notDone;
  }
  // Each profile is searched under its own name, as in
  // "S-1-5-18\Software\Microsoft\Windows\CurrentVersion\Run". With three profiles that makes 18
  // searches after the six for the machine.
  for (const std::u16string& profile : *profiles) {
    for (const std::u16string_view runKey : kRunKeys) {
      if (!removeEntriesContaining(statistics, u"HKEY_USERS", profile + u"\\" + std::u16string(runKey), text))
        return RegistryResult::notDone;
    }
  }
  return RegistryResult::done;
}

}  // namespace purgant
