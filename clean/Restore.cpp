#include "clean/Restore.h"

#include <algorithm>

#include "base/Bytes.h"
#include "base/Format.h"
#include "base/Sha256.h"
#include "base/Text.h"
#include "os/FileText.h"
#include "clean/Quarantine.h"
#include "clean/StoreTrust.h"
#include "os/ScopedHandle.h"

namespace purgant {

namespace {

constexpr char16_t kSessionManager[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingOperations[] = u"PendingFileRenameOperations";

RestoredItem itemOf(const JournalEntry& entry) {
  return RestoredItem{entry.id, entry.kind, entry.location(), false, MessageId::skipNotKept,
                      entry.outcome == outcome::pending};
}

RestoredItem restored(RestoredItem item) {
  item.restored = true;
  return item;
}

RestoredItem skipped(RestoredItem item, MessageId reason) {
  item.restored = false;
  item.reason = reason;
  return item;
}

bool exists(os::FileApi& files, const std::u16string& path) {
  return files.getFileAttributes(path) != os::INVALID_FILE_ATTRIBUTES;
}

// Gives the file put back at `path` the attributes the journal recorded for it.
void restoreAttributes(os::FileApi& files, const JournalEntry& entry, const std::u16string& path) {
  if (entry.attributes != os::INVALID_FILE_ATTRIBUTES && entry.attributes != 0) {
    files.setFileAttributes(path, entry.attributes);
  }
}

// The strings of REG_MULTI_SZ data (UTF-16LE), empty strings included, without the final
// terminator.
std::vector<std::u16string> multiStrings(const std::vector<std::uint8_t>& data) {
  std::vector<std::u16string> strings;
  std::u16string current;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto c = static_cast<char16_t>(bytes::le16(data.data() + i));
    if (c != u'\0') {
      current.push_back(c);
      continue;
    }
    strings.push_back(std::move(current));
    current.clear();
  }
  // The list ends with an empty string; a trailing one is its terminator.
  if (!strings.empty() && strings.back().empty()) strings.pop_back();
  return strings;
}

std::vector<std::uint8_t> multiData(const std::vector<std::u16string>& strings) {
  std::vector<std::uint8_t> data;
  for (const auto& s : strings) {
    for (const char16_t c : s) {
      data.push_back(static_cast<std::uint8_t>(c & 0xFF));
      data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// Recreates a key's values and subkeys below an open key.
bool recreateTree(os::Os& os, os::KeyHandle parent, const RegistryKeyRecord& tree) {
  os::ScopedKey key(os, 0);
  bool created = false;
  if (os.createKey(parent, tree.name, os::KEY_ALL_ACCESS, key.put(), created) != os::RegResult::ok) return false;
  for (const auto& v : tree.values) {
    if (os.setValue(key.get(), v.name, v.type, v.data.data(), v.data.size()) != os::RegResult::ok) return false;
  }
  return std::all_of(tree.subkeys.begin(), tree.subkeys.end(),
                     [&](const RegistryKeyRecord& sub) { return recreateTree(os, key.get(), sub); });
}

// "20261214-133005-2" -> 2; no suffix -> 1.
int runSuffix(std::u16string_view name) {
  const auto dash = name.find_last_of(u'-');
  if (dash == std::u16string_view::npos || dash < 9) return 1;
  int n = 0;
  for (const char16_t c : name.substr(dash + 1)) {
    if (c < u'0' || c > u'9' || n > 100000) return 1;
    n = n * 10 + (c - u'0');
  }
  return n;
}

std::u16string parentFolder(const std::u16string& path) {
  const auto slash = path.find_last_of(u'\\');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

}  // namespace

const QuarantineRun* lastRun(const std::vector<QuarantineRun>& runs) {
  const QuarantineRun* last = nullptr;
  for (const QuarantineRun& run : runs) {
    if (!last || run.started > last->started ||
        (run.started == last->started && runSuffix(run.name) > runSuffix(last->name))) {
      last = &run;
    }
  }
  return last;
}

bool isKeptFileName(std::u16string_view stored) {
  constexpr std::u16string_view suffix = u".dat";
  if (stored.size() <= suffix.size() || stored.size() > 16 || stored.substr(stored.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::u16string_view digits = stored.substr(0, stored.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

Restore::Restore(Cleaning& cleaning) : cleaning_(cleaning), os_(cleaning.os) {}

bool Restore::enforced() const { return cleaning_.quarantine.securityEnforced(); }

std::vector<QuarantineRun> Restore::listRuns() {
  if (!enforced()) {
    const auto store = cleaning_.quarantine.storeFolder();
    return store ? listRuns(*store) : std::vector<QuarantineRun>{};
  }
  std::vector<QuarantineRun> runs;
  const auto base = quarantineStoreBase(cleaning_.folders);
  if (!base) return runs;
  os::ScopedFile baseHeld(os_, os_.openObject(*base));
  const std::optional<os::ObjectSecurity> baseSecurity =
      baseHeld ? os_.objectSecurity(baseHeld.get()) : std::optional<os::ObjectSecurity>();
  for (const std::u16string& store : quarantineStoreCandidates(os_, *base)) {
    // Both folders of the store must be the program's own.
    os::ScopedFile outer, inner;
    if (checkStoreObject(os_, parentFolder(store), true, baseSecurity, outer) != Trust::trusted) continue;
    if (checkStoreObject(os_, store, true, os_.objectSecurity(outer.get()), inner) != Trust::trusted) continue;
    for (QuarantineRun& run : listRuns(store)) runs.push_back(std::move(run));
  }
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.started < b.started; });
  return runs;
}

std::vector<QuarantineRun> Restore::listRuns(const std::u16string& storeFolder) {
  std::vector<QuarantineRun> runs;
  os::FindData found;
  os::ScopedSearch search(os_, os_.findFirstFile(storeFolder + u"\\*", found));
  if (!search) return runs;
  os::ScopedFile storeHeld;
  std::optional<os::ObjectSecurity> storeSecurity;
  if (enforced()) {
    storeHeld = os::ScopedFile(os_, os_.openObject(storeFolder));
    if (storeHeld) storeSecurity = os_.objectSecurity(storeHeld.get());
  }
  do {
    if (!(found.attributes & os::FILE_ATTRIBUTE_DIRECTORY) || found.name == u"." || found.name == u"..") continue;
    const std::u16string folder = storeFolder + u"\\" + found.name;
    const std::u16string journalPath = folder + u"\\" + std::u16string(kJournalFileName);
    os::ScopedFile runHeld, journalHeld;
    if (enforced() && (checkStoreObject(os_, folder, true, storeSecurity, runHeld) != Trust::trusted ||
                       checkStoreObject(os_, journalPath, false, os_.objectSecurity(runHeld.get()), journalHeld) !=
                           Trust::trusted)) {
      continue;
    }
    const auto text = readWholeFile(os_, journalPath);
    const auto journal = text ? journalFromText(*text) : std::nullopt;
    if (!journal) continue;
    // What a restore kept before writing over it is no change of the run.
    const auto changes = std::count_if(journal->entries.begin(), journal->entries.end(),
                                       [](const JournalEntry& e) { return e.restoreOf == 0; });
    runs.push_back(QuarantineRun{found.name, journal->started, static_cast<int>(changes), folder});
  } while (os_.findNextFile(search.get(), found));
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return runs;
}

std::optional<std::vector<RestoredItem>> Restore::restoreJournal(
    const std::u16string& journalPath, const std::function<void(const RestoredItem&)>& report) {
  const auto slash = journalPath.find_last_of(u'\\');
  const std::u16string runFolder = slash == std::u16string::npos ? u"." : journalPath.substr(0, slash);
  // The run folder and its journal are held for the whole restore; untrusted, nothing is read.
  os::ScopedFile storeHeld, runHeld, journalHeld;
  if (enforced()) {
    storeHeld = os::ScopedFile(os_, os_.openObject(parentFolder(runFolder)));
    const auto storeSecurity = storeHeld ? os_.objectSecurity(storeHeld.get()) : std::nullopt;
    if (checkStoreObject(os_, runFolder, true, storeSecurity, runHeld) != Trust::trusted ||
        checkStoreObject(os_, journalPath, false, os_.objectSecurity(runHeld.get()), journalHeld) != Trust::trusted) {
      return std::nullopt;
    }
  }
  const auto text = readWholeFile(os_, journalPath);
  const auto journal = text ? journalFromText(*text) : std::nullopt;
  if (!journal) return std::nullopt;
  journalPath_ = journalPath;
  nextId_ = journal->entries.empty() ? 1 : journal->entries.back().id + 1;
  // A registry hive of an offline Windows goes back whole where it is byte for byte what the
  // run left: its value and key entries are back with it.  Otherwise (something changed it
  // since, or the run added values or keys, which a restore leaves as on Windows) they are
  // put back one by one and what changed since stays.
  std::vector<std::u16string> wholeHives;
  const auto putBackWhole = [&](const std::u16string& hive) {
    return std::any_of(wholeHives.begin(), wholeHives.end(),
                       [&](const std::u16string& h) { return equalsNoCase(h, hive); });
  };
  for (const JournalEntry& entry : journal->entries) {
    if (listOnly_ || entry.kind != ChangeKind::hive || !entry.kept || !entry.left || entry.added) continue;
    const auto now = fingerprintOfFile(os_, entry.path);
    if (now && *now == *entry.left && !writeKept(entry, runFolder, entry.path)) wholeHives.push_back(entry.path);
  }
  std::vector<RestoredItem> items;
  for (auto it = journal->entries.rbegin(); it != journal->entries.rend(); ++it) {
    // A change that was never made leaves nothing to undo; what an earlier restore kept
    // before writing over it is no change of the run.
    if (it->outcome == outcome::notMade || it->restoreOf > 0) continue;
    const std::u16string& hive = it->kind == ChangeKind::hive ? it->path : it->hive;
    if (listOnly_) {
      if (it->kind == ChangeKind::hive) continue;
      items.push_back(itemOf(*it));
    } else if (!hive.empty() && putBackWhole(hive)) {
      items.push_back(restored(itemOf(*it)));
    } else if (it->kind == ChangeKind::hive) {
      continue;  // its changes were put back one by one
    } else {
      items.push_back(restoreEntry(*it, runFolder));
    }
    if (report) report(items.back());
  }
  return items;
}

RestoredItem Restore::restoreEntry(const JournalEntry& entry, const std::u16string& runFolder) {
  switch (entry.kind) {
    case ChangeKind::registryValue: return restoreRegistryValue(entry);
    case ChangeKind::registryKey: return restoreRegistryKey(entry);
    default: return restoreFile(entry, runFolder);
  }
}

std::optional<MessageId> Restore::writeKept(const JournalEntry& entry, const std::u16string& runFolder,
                                            const std::u16string& destination) {
  if (!entry.kept || entry.stored.empty() || !entry.original) return MessageId::skipNotKept;
  // Only a name the program gives its kept files: never a path out of the run folder.
  if (!isKeptFileName(entry.stored)) return MessageId::skipBadStoredName;
  const std::u16string keptPath = runFolder + u"\\" + entry.stored;
  os::ScopedFile keptHeld;
  if (enforced()) {
    os::ScopedFile runHeld(os_, os_.openObject(runFolder));
    const auto runSecurity = runHeld ? os_.objectSecurity(runHeld.get()) : std::nullopt;
    if (checkStoreObject(os_, keptPath, false, runSecurity, keptHeld) != Trust::trusted) {
      return MessageId::skipCopyDamaged;
    }
  }
  // The kept bytes are checked before anything is written outside the store.
  const auto kept = keptFingerprint(os_, keptPath);
  if (!kept || *kept != *entry.original) return MessageId::skipCopyDamaged;
  os::ScopedFile in(os_, os_.openFile(keptPath, os::OpenMode::read));
  if (!in) return MessageId::skipCopyDamaged;
  // Through a temporary file made new beside the destination; removed on every way out but
  // success.
  std::u16string temporary;
  os::ScopedFile out(os_, createTemporaryBeside(os_, destination, temporary));
  if (!out) return MessageId::skipCannotWrite;
  Sha256 hash;
  std::int64_t size = 0;
  bool written = true;
  std::uint32_t writeError = 0;
  const bool read = forEachChunk(os_, in.get(), [&](std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
    quarantineTransform(bytes, count, offset);
    hash.update(bytes, count);
    size += static_cast<std::int64_t>(count);
    written = writeAll(os_, out.get(), bytes, count);
    if (!written) writeError = os_.getLastError();
    return written;
  });
  const bool readFailed = !read && written;
  if (written && !os_.flush(out.get())) {
    written = false;
    writeError = os_.getLastError();
  }
  out.reset();
  const auto drop = [&](MessageId reason) {
    os_.deleteFile(temporary);
    return reason;
  };
  if (readFailed || Fingerprint{size, hash.finishHex()} != *entry.original) return drop(MessageId::skipCopyDamaged);
  // A named stream over what the volume's stream interface carries (extended attributes).
  if (!written && writeError == os::ERROR_FILE_TOO_LARGE) return drop(MessageId::skipTooLarge);
  if (!written) return drop(MessageId::skipCannotWrite);
  if (!putInPlace(os_, temporary, destination)) return drop(MessageId::skipCannotWrite);
  restoreAttributes(os_, entry, destination);
  return std::nullopt;
}

std::optional<JournalEntry> Restore::keepWhatStands(const JournalEntry& entry, const std::u16string& runFolder) {
  JournalEntry kept;
  kept.kind = entry.kind;
  kept.time = journalTime(os_.getLocalTime());
  kept.detector = entry.detector;
  kept.path = entry.path;
  kept.attributes = os_.getFileAttributes(entry.path);
  kept.restoreOf = entry.id;
  // A kept file is made new; a name left by an entry that never reached the journal is
  // passed over.
  const os::OpenMode create = enforced() ? os::OpenMode::createNewAdminOnly : os::OpenMode::createNew;
  for (int tries = 0; tries < 16; ++tries, ++nextId_) {
    kept.id = nextId_;
    kept.stored = format(u"%d.dat", {kept.id});
    const std::u16string stored = runFolder + u"\\" + kept.stored;
    if (exists(os_, stored)) continue;
    const CopyResult copy = keepCopy(os_, entry.path, stored, create);
    if (copy.fingerprint) {
      kept.kept = true;
      kept.original = copy.fingerprint;
      if (appendJournalLine(os_, journalPath_, journalEntryLine(kept))) {
        ++nextId_;
        return kept;
      }
    }
    os_.deleteFile(stored);
    break;
  }
  return std::nullopt;
}

void Restore::completeKept(JournalEntry& kept, bool written, const JournalEntry& entry) {
  kept.outcome = std::string(written ? outcome::done : outcome::failed);
  // What the restore left there: the original, or nothing where it removed a file the run
  // had created.
  if (written && entry.existed) kept.left = entry.original;
  appendJournalLine(os_, journalPath_, journalEntryLine(kept));
}

void Restore::cancelPendingOperation(const std::u16string& path) {
  const auto root = cleaning_.registry.rootKeyFromName(u"HKEY_LOCAL_MACHINE");
  if (!root) return;
  os::ScopedKey key(os_, 0);
  if (os_.openKey(*root, kSessionManager, os::KEY_ALL_ACCESS, key.put()) != os::RegResult::ok) return;
  const auto value = cleaning_.registry.readValue(key.get(), kPendingOperations);
  if (!value || value->type != os::REG_MULTI_SZ) return;
  const std::vector<std::u16string> strings = multiStrings(value->data);
  std::vector<std::u16string> kept;
  bool changed = false;
  // Pairs of source and destination; the source carries the "\??\" prefix.  A long path
  // the journal recorded as "\\?\C:\..." (or "\\?\UNC\...") stands there as "\??\C:\...",
  // a share's "\\server\..." as "\??\UNC\server\...".
  std::u16string wanted = path;
  if (wanted.substr(0, 4) == u"\\\\?\\") {
    wanted.erase(0, 4);
  } else if (wanted.substr(0, 2) == u"\\\\") {
    wanted.replace(0, 2, u"UNC\\");
  }
  for (std::size_t i = 0; i < strings.size(); i += 2) {
    const std::u16string& source = strings[i];
    const std::u16string target = i + 1 < strings.size() ? strings[i + 1] : std::u16string();
    std::u16string_view bare = source;
    if (bare.substr(0, 4) == u"\\??\\") bare.remove_prefix(4);
    if (equalsNoCase(bare, wanted)) {
      changed = true;
      continue;
    }
    kept.push_back(source);
    kept.push_back(target);
  }
  if (!changed) return;
  if (kept.empty()) {
    os_.deleteValue(key.get(), kPendingOperations);
    return;
  }
  const std::vector<std::uint8_t> data = multiData(kept);
  os_.setValue(key.get(), kPendingOperations, os::REG_MULTI_SZ, data.data(), data.size());
}

RestoredItem Restore::restoreFile(const JournalEntry& entry, const std::u16string& runFolder) {
  const RestoredItem item = itemOf(entry);
  const auto finish = [&](std::optional<MessageId> failure) {
    return failure ? skipped(item, *failure) : restored(item);
  };
  // The folders above the file (and above a renamed file's new name) stay as checked until
  // the file is back.
  HeldFolders folders(os_), targetFolders(os_);
  if (enforced()) {
    if (HeldFolders::refuses(folders.hold(entry.path)) ||
        (!entry.target.empty() && HeldFolders::refuses(targetFolders.hold(entry.target)))) {
      return skipped(item, MessageId::skipThroughLink);
    }
  }
  // A delayed deletion or rename that has not happened yet is called off first.
  if ((entry.kind == ChangeKind::deleteFile || entry.kind == ChangeKind::renameFile) &&
      entry.outcome != outcome::done) {
    cancelPendingOperation(entry.path);
  }
  const bool present = exists(os_, entry.path);
  const std::optional<Fingerprint> now = present ? fingerprintOfFile(os_, entry.path) : std::nullopt;

  // A repair or rewrite the run left pending may be half made: its original goes back over
  // whatever the file holds, once that is kept as a new entry of the run.
  const bool interrupted = entry.outcome == outcome::pending &&
                           (entry.kind == ChangeKind::repairFile || entry.kind == ChangeKind::rewriteFile);
  std::optional<JournalEntry> keptNow;
  const auto keepFirst = [&]() -> std::optional<MessageId> {
    if (!interrupted) return MessageId::skipChangedSince;
    keptNow = keepWhatStands(entry, runFolder);
    if (!keptNow) return MessageId::skipCannotKeepWhatStands;
    return std::nullopt;
  };
  const auto overKept = [&](std::optional<MessageId> failure) {
    RestoredItem result = finish(failure);
    if (keptNow) {
      completeKept(*keptNow, !failure, entry);
      result.keptAs = keptNow->id;
    }
    return result;
  };

  if (entry.kind == ChangeKind::rewriteFile && !entry.existed) {
    // The program created the file: it goes again, unless someone changed it since.
    if (!present) return restored(item);
    if (!now || !entry.left || *now != *entry.left) {
      if (const auto refused = keepFirst()) return skipped(item, *refused);
    }
    os_.setFileAttributes(entry.path, os::FILE_ATTRIBUTE_NORMAL);
    return overKept(os_.deleteFile(entry.path) ? std::nullopt : std::optional(MessageId::skipCannotWrite));
  }
  if (!entry.kept || !entry.original) return skipped(item, MessageId::skipNotKept);
  if (now && *now == *entry.original) {
    // The original is in place (a change that failed or waited for a restart).
    restoreAttributes(os_, entry, entry.path);
    return restored(item);
  }

  switch (entry.kind) {
    case ChangeKind::deleteFile:
      if (present) return skipped(item, MessageId::skipOccupied);
      return finish(writeKept(entry, runFolder, entry.path));
    case ChangeKind::renameFile: {
      if (present) return skipped(item, MessageId::skipOccupied);
      // The renamed file goes back when it is unchanged; otherwise the kept copy does.
      const auto atTarget = fingerprintOfFile(os_, entry.target);
      if (atTarget && *atTarget == *entry.original && os_.moveFile(entry.target, entry.path)) {
        restoreAttributes(os_, entry, entry.path);
        return restored(item);
      }
      return finish(writeKept(entry, runFolder, entry.path));
    }
    default:
      // A repair or rewrite: only over what the program left there (or where nothing is).
      if (present && (!now || !entry.left || *now != *entry.left)) {
        if (const auto refused = keepFirst()) return skipped(item, *refused);
      }
      return overKept(writeKept(entry, runFolder, entry.path));
  }
}

RestoredItem Restore::restoreRegistryValue(const JournalEntry& entry) {
  const RestoredItem item = itemOf(entry);
  if (!entry.kept || !entry.value) return skipped(item, MessageId::skipNotKept);
  const auto root = cleaning_.registry.rootKeyFromName(entry.root);
  if (!root) return skipped(item, MessageId::skipCannotWrite);
  os::ScopedKey key(os_, 0);
  bool created = false;
  if (os_.createKey(*root, entry.key, os::KEY_ALL_ACCESS, key.put(), created) != os::RegResult::ok) {
    return skipped(item, MessageId::skipCannotWrite);
  }
  bool missing = false;
  const auto now = cleaning_.registry.readValue(key.get(), entry.valueName, &missing);
  if (now && *now == *entry.value) return restored(item);
  // Written back where the value is gone, or still holds what the program wrote.
  const bool ours = missing || (now && entry.newValue && *now == *entry.newValue);
  if (!ours) return skipped(item, MessageId::skipChangedSince);
  const auto& v = *entry.value;
  return os_.setValue(key.get(), entry.valueName, v.type, v.data.data(), v.data.size()) == os::RegResult::ok
             ? restored(item)
             : skipped(item, MessageId::skipCannotWrite);
}

RestoredItem Restore::restoreRegistryKey(const JournalEntry& entry) {
  const RestoredItem item = itemOf(entry);
  if (!entry.kept || !entry.tree) return skipped(item, MessageId::skipNotKept);
  const auto root = cleaning_.registry.rootKeyFromName(entry.root);
  if (!root) return skipped(item, MessageId::skipCannotWrite);
  bool missing = false;
  const auto now = cleaning_.registry.readTree(*root, entry.key, &missing);
  if (now && *now == *entry.tree) return restored(item);
  if (!missing) return skipped(item, MessageId::skipKeyExists);
  // The key is recreated below its parent, which is created too when it went with it.
  const auto slash = entry.key.find_last_of(u'\\');
  os::ScopedKey parent(os_, 0);
  bool created = false;
  if (slash != std::u16string::npos) {
    if (os_.createKey(*root, entry.key.substr(0, slash), os::KEY_ALL_ACCESS, parent.put(), created) !=
        os::RegResult::ok) {
      return skipped(item, MessageId::skipCannotWrite);
    }
  }
  const os::KeyHandle under = slash == std::u16string::npos ? *root : parent.get();
  return recreateTree(os_, under, *entry.tree) ? restored(item) : skipped(item, MessageId::skipCannotWrite);
}

}  // namespace purgant
