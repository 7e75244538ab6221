/*
 * Copies originals into the store and journals changes so that they can be undone. Each begin
 * method goes through ensureRunFolder, which on first use finds or makes the store, creates the
 * run folder and writes the journal header. newEntry then numbers an entry in journal_, keepFile
 * adds a verified copy for files, and record puts the entry on disk before a ticket is returned.
 * The caller passes that ticket to mayChange, makes the change and hands the ticket to complete,
 * which looks the entry up by its id. The free functions do the copying, hashing and naming, and
 * share one key stream.
 */
#include "clean/Quarantine.h"

#include <array>

#include "base/Bytes.h"
#include "base/Format.h"
#include "base/Messages.h"
#include "base/Sha256.h"
#include "base/Text.h"
#include "os/FileText.h"
#include "os/ScopedHandle.h"

namespace purgant {

namespace {

// `path` with its last name as the folder holds it: a script names files in a case of its
// own, and a restore on a case-sensitive volume (purgant-scan) must bring the file back
// under the name it had.  The path as given when the file cannot be found.
std::u16string nameAsStored(os::FileApi& files, const std::u16string& path) {
  const std::size_t slash = path.rfind(u'\\');
  // A wildcard would make the search below find some other file, so such a path is returned
  // untouched.
  if (slash == std::u16string::npos || path.find_first_of(u"*?") != std::u16string::npos) return path;
  os::FindData data;
  const os::ScopedSearch search(files, files.findFirstFile(path, data));
  // A search can also match a file by its short 8.3 name and then report the long one; the
  // comparison keeps the given name in that case. Otherwise only the case of the last name
  // changes: "C:\Windows\SYSTEM.INI" becomes "C:\Windows\system.ini" when the folder holds it so.
  // The folders above stay as given.
  if (!search || !equalsNoCase(data.name, std::u16string_view(path).substr(slash + 1))) return path;
  return path.substr(0, slash + 1) + data.name;
}

// Where SHGetSpecialFolderPathW finds the store's usual place.
constexpr int kCommonAppData = os::CSIDL_COMMON_APPDATA;
// These two names are also the prefixes by which storeFolders recognises existing stores, so
// changing one leaves stores already on disk unfound.
constexpr std::u16string_view kStoreName = u"Purgant";
constexpr std::u16string_view kStoreSubfolder = u"Quarantine";

// trustedFolder calls this only after it has ruled out trusted and missing, so the default stands
// for the remaining refusals.
MessageId trustText(Trust trust) {
  switch (trust) {
    case Trust::link: return MessageId::trustLink;
    case Trust::wrongKind: return MessageId::trustWrongKind;
    case Trust::foreignOwner: return MessageId::trustForeignOwner;
    case Trust::openToOthers: return MessageId::trustOpenToOthers;
    default: return MessageId::trustUnreadable;
  }
}

// Fixed-width digits make the names sort by time, and there is no colon because Windows file names
// cannot hold one. The resolution is one second, so two runs can get the same name;
// ensureRunFolder settles that with a suffix.
std::u16string runName(const os::LocalTime& t) {
  return format(u"%04d%02d%02d-%02d%02d%02d", {t.year, t.month, t.day, t.hour, t.minute, t.second});
}

// "C:\Data\a.txt" gives "C:\Data", and "C:\Data" gives "C:", without a trailing backslash. A name
// without a backslash gives an empty string, which callers take as having no folder.
std::u16string folderOf(std::u16string_view path) {
  const auto slash = path.find_last_of(u'\\');
  return slash == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, slash));
}

bool isDirectory(os::FileApi& files, const std::u16string& path) {
  const std::uint32_t attributes = files.getFileAttributes(path);
  // The invalid value has all its bits set, the directory bit included, so a missing path would
  // pass for a folder without the first test.
  return attributes != os::INVALID_FILE_ATTRIBUTES && (attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates `path` and the folders above it that are missing.
bool makeFolders(os::FileApi& files, const std::u16string& path) {
  if (isDirectory(files, path)) return true;
  // Works upwards until a folder exists, then creates on the way back. For "C:\A\B" with neither
  // present, the call for "C:\A" stops at its parent "C:", makes "C:\A", and then this call makes
  // "C:\A\B".
  const std::u16string parent = folderOf(path);
  // "C:" (or nothing) is the top: a drive is never created.
  if (parent.size() > 2 && !makeFolders(files, parent)) return false;
  // Creating fails when the folder has appeared since the first test; the second test counts that
  // as success.
  return files.createDirectory(path) || isDirectory(files, path);
}

// Size and SHA-256 of a file's content; of the original bytes when it is a kept copy
// (`transformed`).  Nothing when it cannot be opened or read.
std::optional<Fingerprint> fingerprintOf(os::FileApi& files, std::u16string_view path, bool transformed) {
  os::ScopedFile in(files, files.openFile(path, os::OpenMode::read));
  if (!in) return std::nullopt;
  Sha256 hash;
  std::int64_t size = 0;
  const bool read = forEachChunk(files, in.get(), [&](std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
    // Transforming before hashing turns kept bytes back into the original ones, in the buffer
    // only, as the file is open for reading. The chunk's offset keeps the key stream in step
    // however the file is divided into chunks.
    if (transformed) quarantineTransform(bytes, count, offset);
    hash.update(bytes, count);
    size += static_cast<std::int64_t>(count);
    return true;
  });
  // A read that stops midway gives nothing, so the hash of a mere beginning is never taken for
  // that of the file.
  if (!read) return std::nullopt;
  return Fingerprint{size, hash.finishHex()};
}

}  // namespace

std::string journalTime(const os::LocalTime& t) {
  return toUtf8(format(u"%04d-%02d-%02d %02d:%02d:%02d", {t.year, t.month, t.day, t.hour, t.minute, t.second}));
}

void quarantineTransform(std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  // A fixed stream: byte i of every kept file is XORed with the same value, derived from i
  // alone (SplitMix64 of the 8-byte block number), so any part can be transformed alone.
  std::uint64_t block = offset / 8;
  // Position within the block: offset 13 is block 1, lane 5, so the first byte is XORed with bits
  // 40 to 47 of that block's key.
  std::size_t lane = static_cast<std::size_t>(offset % 8);
  std::uint64_t key = 0;
  // Files already in the store can be recovered only with exactly this function. Any change to its
  // constants or shifts makes keptFingerprint and a restore see different bytes.
  const auto keyOf = [](std::uint64_t n) {
    std::uint64_t z = n * 0x9E3779B97F4A7C15ull + 0x50757267616E74ull;  // "Purgant"
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  key = keyOf(block);
  const auto byteByByte = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      data[i] ^= static_cast<std::uint8_t>(key >> (8 * lane));
      if (++lane == 8) {
        lane = 0;
        key = keyOf(++block);
      }
    }
  };
  // Up to the next whole block, then a block (its key, little-endian) at a time.
  const std::size_t head = std::min(size, (8 - lane) % 8);
  // At lane 5 the head is 3 bytes, at lane 0 it is none. Afterwards either the data is used up or
  // lane is 0 and key belongs to the next block, which the loop below relies on.
  byteByByte(0, head);
  std::size_t i = head;
  // The subtraction cannot wrap: head is at most size, and i grows only while 8 bytes remain.
  // Reading and writing little-endian gives the same result as byteByByte, whose lane 0 is the
  // key's lowest byte.
  for (; size - i >= 8; i += 8) {
    bytes::put64(data + i, bytes::le64(data + i) ^ key);
    key = keyOf(++block);
  }
  // At most 7 bytes remain, starting at lane 0 with the key already advanced.
  byteByByte(i, size);
}

std::optional<Fingerprint> fingerprintOfFile(os::FileApi& files, std::u16string_view path) {
  return fingerprintOf(files, path, false);
}

std::optional<Fingerprint> keptFingerprint(os::FileApi& files, std::u16string_view path) {
  return fingerprintOf(files, path, true);
}

// Gives a fingerprint only if every step worked, otherwise a reason for the journal. A failure can
// leave a partial file at `stored`; keepFile deletes it.
CopyResult keepCopy(os::FileApi& files, const std::u16string& source, const std::u16string& stored,
                    os::OpenMode create) {
  os::ScopedFile in(files, files.openFile(source, os::OpenMode::read));
  if (!in) return {std::nullopt, "the file cannot be opened (in use or access denied)"};
  Sha256 hash;
  std::int64_t size = 0;
  {
    // The inner block ends the output handle's life before the copy is opened again for the
    // comparison.
    os::ScopedFile out(files, files.openFile(stored, create));
    if (!out) return {std::nullopt, "the quarantine cannot be written"};
    bool writeFailed = false;
    const bool read = forEachChunk(files, in.get(), [&](std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
      // The hash must come before the transform, which overwrites the same buffer: it has to
      // describe the original bytes.
      hash.update(bytes, count);
      quarantineTransform(bytes, count, offset);
      writeFailed = !writeAll(files, out.get(), bytes, count);
      size += static_cast<std::int64_t>(count);
      return !writeFailed;
    });
    // Tested before the read result because a failed write also ends the loop early, and would
    // otherwise be reported as an unreadable source.
    if (writeFailed) return {std::nullopt, "the quarantine cannot be written (disk full?)"};
    if (!read) return {std::nullopt, "the file cannot be read"};
    if (!files.flush(out.get())) return {std::nullopt, "the quarantine cannot be written (disk full?)"};
  }
  const Fingerprint original{size, hash.finishHex()};

  // Read back what reached the store.
  const auto back = fingerprintOf(files, stored, true);
  if (!back) return {std::nullopt, "the kept copy cannot be read back"};
  if (*back != original) return {std::nullopt, "the kept copy differs from the file"};
  return {original, {}};
}

bool appendJournalLine(os::FileApi& files, const std::u16string& journalPath, std::string_view line,
                       os::OpenMode mode) {
  os::ScopedFile file(files, files.openFile(journalPath, mode));
  // Moving to the end keeps the lines already there. No line end is added here, so `line` has to
  // bring its own.
  if (!file || files.seek(file.get(), 0, os::SeekOrigin::end) < 0) return false;
  return writeAll(files, file.get(), reinterpret_cast<const std::uint8_t*>(line.data()), line.size()) &&
         files.flush(file.get());
}

std::optional<std::u16string> quarantineStoreBase(Folders& folders) {
  os::Os& os = folders.os();
  std::u16string base;
  if (const os::ProcAddress fn = folders.platform().specialFolderFunction(); fn != 0) {
    std::u16string found;
    if (os.shGetSpecialFolderPath(fn, kCommonAppData, found) && !found.empty()) base = found;
  }
  // Without the shell function, or when it names no folder, the store goes beside the program's
  // own executable.
  if (base.empty()) base = folderOf(os.getModuleFileName());
  if (base.empty()) return std::nullopt;
  // A root such as "D:\" becomes "D:", so that the callers can join names with a backslash without
  // doubling it.
  if (base.back() == u'\\') base.pop_back();
  return base;
}

std::optional<std::u16string> quarantineStoreFolder(Folders& folders) {
  const auto base = quarantineStoreBase(folders);
  if (!base) return std::nullopt;
  return *base + u"\\" + std::u16string(kStoreName) + u"\\" + std::u16string(kStoreSubfolder);
}

namespace {

// The folders in `parent` named `name`, or as the fresh folder made beside an untrusted one
// that could not be moved aside: `name-<time>`.
std::vector<std::u16string> storeFolders(os::FileApi& files, const std::u16string& parent, std::u16string_view name) {
  // The wildcard search is deliberately wide and the tests below narrow it. "Purgant" and
  // "Purgant-20261214-133005" are taken; "Purgant.untrusted-20261214-133005", which was moved
  // aside, is not, because a dot follows the name instead of a hyphen.
  std::vector<std::u16string> folders;
  os::FindData found;
  os::ScopedSearch search(files, files.findFirstFile(parent + u"\\" + std::u16string(name) + u"*", found));
  if (!search) return folders;
  do {
    const std::u16string_view entry = found.name;
    const bool usual = equalsNoCase(entry, name);
    // The length test comes first: it makes the index below valid and demands at least one
    // character after the hyphen.
    const bool fresh = entry.size() > name.size() + 1 && equalsNoCase(entry.substr(0, name.size()), name) &&
                       entry[name.size()] == u'-';
    if ((found.attributes & os::FILE_ATTRIBUTE_DIRECTORY) && (usual || fresh)) {
      folders.push_back(parent + u"\\" + found.name);
    }
  } while (files.findNextFile(search.get(), found));
  return folders;
}

}  // namespace

std::vector<std::u16string> quarantineStoreCandidates(os::FileApi& files, const std::u16string& base) {
  // A fresh name may have been taken at either level: Purgant-<time>, Quarantine-<time>.
  std::vector<std::u16string> stores;
  // Both levels are combined, so a renamed subfolder under a renamed parent is found too. A base
  // without any store gives an empty list.
  for (const std::u16string& purgant : storeFolders(files, base, kStoreName)) {
    for (std::u16string& quarantine : storeFolders(files, purgant, kStoreSubfolder)) stores.push_back(std::move(quarantine));
  }
  return stores;
}

// Only references are held, so `folders` and its Os must outlive this object.
Quarantine::Quarantine(Folders& folders) : folders_(folders), os_(folders.os()) {}

std::optional<std::u16string> Quarantine::reference(const ChangeTicket& ticket) const {
  if (!ticket.kept || runFolder_.empty()) return std::nullopt;
  return format(u"%s#%d", {runFolder_, ticket.id});
}

std::u16string Quarantine::keptCopy(int id) const {
  for (const JournalEntry& e : journal_.entries) {
    // An entry can be kept without a stored file, as registry entries and files that did not exist
    // before are; those give an empty path.
    if (e.id == id && e.kept && !e.stored.empty()) return runFolder_ + u"\\" + e.stored;
  }
  return {};
}

std::u16string Quarantine::trustedFolder(const std::u16string& parent, const std::u16string& name,
                                         os::ScopedFile& parentHeld, os::ScopedFile& held) {
  const std::u16string path = parent + u"\\" + name;
  // Stays empty when the parent could not be opened; otherwise the check receives the parent's
  // security along with the path.
  std::optional<os::ObjectSecurity> parentSecurity;
  if (parentHeld) parentSecurity = os_.objectSecurity(parentHeld.get());
  const Trust trust = checkStoreObject(os_, path, true, parentSecurity, held);
  if (trust == Trust::trusted) return path;
  // The handle must go before the move below, since a folder held here cannot be renamed.
  held.reset();
  const std::u16string stamp = runName(os_.getLocalTime());
  if (trust != Trust::missing) {
    // Never read or written: moved aside, and a fresh folder made in its place.
    const std::u16string aside = format(u"%s.untrusted-%s", {path, stamp});
    if (os_.moveFile(path, aside)) {
      notices_.push_back(format(message(MessageId::storeMovedAside), {consoleText(path), message(trustText(trust)), consoleText(aside)}));
    } else {
      // Held open by someone: the fresh store takes a new name beside it (restore finds it).
      const std::u16string fresh = format(u"%s-%s", {path, stamp});
      notices_.push_back(format(message(MessageId::storeRenamed), {consoleText(path), message(trustText(trust)), consoleText(fresh)}));
      return os_.createAdminOnlyDirectory(fresh) && checkStoreObject(os_, fresh, true, parentSecurity, held) == Trust::trusted
                 ? fresh
                 : std::u16string();
    }
  }
  // Reached when the folder was missing or has been moved aside. The new folder passes the same
  // check as an old one, which also leaves it held; if either step fails the result is empty and
  // the run has no store.
  if (!os_.createAdminOnlyDirectory(path)) return {};
  return checkStoreObject(os_, path, true, parentSecurity, held) == Trust::trusted ? path : std::u16string();
}

std::u16string Quarantine::prepareStore() {
  if (storeOverride_) return makeFolders(os_, *storeOverride_) ? *storeOverride_ : std::u16string();
  // Set only on the path with enforced security, where a second pass must not check and rename
  // again.
  if (!store_.empty()) return store_;
  if (!enforceSecurity_) {
    const auto store = quarantineStoreFolder(folders_);
    return store && makeFolders(os_, *store) ? *store : std::u16string();
  }
  const auto base = quarantineStoreBase(folders_);
  if (!base || !makeFolders(os_, *base)) return {};
  // The order matters: the base is opened first because trustedFolder reads the parent's security
  // from its handle, and the first call fills purgantHeld_, which is the parent for the second.
  baseHeld_ = os::ScopedFile(os_, os_.openObject(*base));
  const std::u16string purgant = trustedFolder(*base, std::u16string(kStoreName), baseHeld_, purgantHeld_);
  if (purgant.empty()) return {};
  const std::u16string store = trustedFolder(purgant, std::u16string(kStoreSubfolder), purgantHeld_, storeHeld_);
  store_ = store;
  return store;
}

bool Quarantine::ensureRunFolder() {
  if (!runFolder_.empty()) return true;
  // A failure is remembered for the life of this object. Later begin calls return an empty ticket
  // at once, which mayChange refuses and counts.
  if (runFolderFailed_) return false;
  const std::u16string store = prepareStore();
  if (store.empty()) {
    runFolderFailed_ = true;
    return false;
  }
  const os::LocalTime now = os_.getLocalTime();
  const std::u16string name = runName(now);
  // If "20261214-133005" is taken, "20261214-133005-2" is tried next, up to "-999". Anything of
  // that name counts as taken, file or folder.
  for (int n = 1; n < 1000; ++n) {
    const std::u16string candidate = n == 1 ? name : format(u"%s-%d", {name, n});
    const std::u16string path = store + u"\\" + candidate;
    if (os_.getFileAttributes(path) != os::INVALID_FILE_ATTRIBUTES) continue;
    // The name was just seen to be free, so a failure here has another cause and trying further
    // names is pointless.
    if (!(enforceSecurity_ ? os_.createAdminOnlyDirectory(path) : os_.createDirectory(path))) break;
    if (enforceSecurity_) runHeld_ = os::ScopedFile(os_, os_.openObject(path));
    // Must be set before the header is written, because appendJournal builds its path from it. It
    // is cleared again if the header fails, so that no entry goes to a folder without a journal
    // header.
    runFolder_ = path;
    journal_.run = toUtf8(candidate);
    journal_.started = journalTime(now);
    if (appendJournal(journalHeaderLine(journal_), true)) return true;
    runFolder_.clear();
    break;
  }
  runFolderFailed_ = true;
  return false;
}

JournalEntry& Quarantine::newEntry(ChangeKind kind) {
  JournalEntry& entry = journal_.entries.emplace_back();
  // Ids start at 1 and equal the position plus one: id 3 is entries[2]. complete, beginHive and
  // recordHiveAddition index by this, so entries must not be removed or reordered. Id 0 stays free
  // to mean that there is no entry.
  entry.id = static_cast<int>(journal_.entries.size());
  entry.kind = kind;
  entry.time = journalTime(os_.getLocalTime());
  entry.detector = detector_;
  return entry;
}

bool Quarantine::appendJournal(const std::string& line, bool first) {
  // The journal is made new with the run folder (never opened if something is there).
  const os::OpenMode mode =
      first && enforceSecurity_ ? os::OpenMode::createNewAdminOnly : os::OpenMode::createReadWrite;
  return appendJournalLine(os_, runFolder_ + u"\\" + std::u16string(kJournalFileName), line, mode);
}

ChangeTicket Quarantine::record(JournalEntry& entry) {
  if (!appendJournal(journalEntryLine(entry))) {
    // Without its journal entry nothing counts as kept: a restore could not find it.
    entry.kept = false;
    entry.reason = "the journal cannot be written";
    return {0, false};
  }
  // An id with `kept` false is a valid result: the entry is on disk but the original is not, and
  // mayChange still allows the change. Callers that need the original must test `kept` themselves.
  return {entry.id, entry.kept};
}

ChangeTicket Quarantine::beginFile(ChangeKind kind, const std::u16string& path, const std::u16string* target) {
  if (!ensureRunFolder()) return {};
  return keepFile(kind, path, target, os_.getFileAttributes(path));
}

ChangeTicket Quarantine::keepFile(ChangeKind kind, const std::u16string& path, const std::u16string* target,
                                  std::uint32_t attributes) {
  JournalEntry& entry = newEntry(kind);
  entry.path = nameAsStored(os_, path);
  if (target) entry.target = *target;
  entry.attributes = attributes;
  // The id names the file, so entry 7 is kept as "7.dat" and names cannot clash within a run.
  entry.stored = format(u"%d.dat", {entry.id});
  const CopyResult copy = keepCopy(os_, path, runFolder_ + u"\\" + entry.stored,
                                  enforceSecurity_ ? os::OpenMode::createNewAdminOnly : os::OpenMode::createAlways);
  if (copy.fingerprint) {
    entry.kept = true;
    entry.original = copy.fingerprint;
  } else {
    // Removes whatever part was written. Clearing the name keeps keptCopy from pointing to a file
    // that is gone.
    os_.deleteFile(runFolder_ + u"\\" + entry.stored);
    entry.stored.clear();
    entry.reason = copy.reason;
  }
  return record(entry);
}

ChangeTicket Quarantine::beginRewrite(const std::u16string& path) {
  if (!ensureRunFolder()) return {};
  if (const std::uint32_t attributes = os_.getFileAttributes(path); attributes != os::INVALID_FILE_ATTRIBUTES) {
    return keepFile(ChangeKind::rewriteFile, path, nullptr, attributes);
  }
  JournalEntry& entry = newEntry(ChangeKind::rewriteFile);
  entry.path = path;
  // There is nothing to copy, yet the entry counts as kept: the earlier state, no file, is fully
  // described by it.
  entry.existed = false;
  entry.kept = true;
  return record(entry);
}

ChangeTicket Quarantine::beginRegistryValue(const std::u16string& root, const std::u16string& key,
                                            const std::u16string& valueName,
                                            const std::optional<RegistryValueRecord>& before,
                                            const RegistryValueRecord* newValue, std::string_view reason) {
  // Id 0 with `kept` true passes mayChange only while the hives keep the registry, and complete
  // ignores it, so callers need no special case.
  if (registryKeptByHives_) return {0, true};
  if (!ensureRunFolder()) return {};
  JournalEntry& entry = newEntry(ChangeKind::registryValue);
  entry.root = root;
  entry.key = key;
  entry.valueName = valueName;
  entry.value = before;
  if (newValue) entry.newValue = *newValue;
  // The old content lives in the journal line itself, not in a separate file. A value that could
  // not be read still gets an entry, with the reason.
  entry.kept = before.has_value();
  if (!entry.kept) entry.reason = reason.empty() ? "the value cannot be read" : std::string(reason);
  return record(entry);
}

ChangeTicket Quarantine::beginRegistryKey(const std::u16string& root, const std::u16string& key,
                                          const std::optional<RegistryKeyRecord>& tree, std::string_view reason) {
  if (registryKeptByHives_) return {0, true};
  if (!ensureRunFolder()) return {};
  JournalEntry& entry = newEntry(ChangeKind::registryKey);
  entry.root = root;
  entry.key = key;
  entry.tree = tree;
  // As for a value, the whole tree goes into the journal entry, and an unreadable key is recorded
  // with its reason.
  entry.kept = tree.has_value();
  if (!entry.kept) entry.reason = reason.empty() ? "the key cannot be read" : std::string(reason);
  return record(entry);
}

ChangeTicket Quarantine::beginHive(const std::u16string& path) {
  if (!ensureRunFolder()) return {};
  const ChangeTicket ticket = keepFile(ChangeKind::hive, path, nullptr, os_.getFileAttributes(path));
  // In place until the run completes it with what it left: for now, what was kept.
  if (ticket.kept) {
    JournalEntry& entry = journal_.entries[static_cast<std::size_t>(ticket.id - 1)];
    // complete is called without a file, so it leaves this value alone. If the run stops before
    // the final call, the journal still describes the hive as finished and unchanged.
    entry.left = entry.original;
    complete(ticket, outcome::done);
  }
  return ticket;
}

void Quarantine::recordHiveChange(JournalEntry entry) {
  if (!ensureRunFolder()) return;
  JournalEntry& added = newEntry(entry.kind);
  // The number, time and detector set by newEntry are copied over first, because the assignment
  // below replaces the whole entry.
  entry.id = added.id;
  entry.time = added.time;
  entry.detector = added.detector;
  entry.kept = true;
  entry.outcome = std::string(outcome::done);
  added = std::move(entry);
  record(added);
}

void Quarantine::recordHiveValue(const std::u16string& hive, const std::u16string& root, const std::u16string& key,
                                 const std::u16string& valueName, const RegistryValueRecord& before,
                                 const std::optional<RegistryValueRecord>& after) {
  JournalEntry entry{.kind = ChangeKind::registryValue, .root = root, .key = key, .valueName = valueName, .hive = hive};
  entry.value = before;
  entry.newValue = after;
  recordHiveChange(std::move(entry));
}

void Quarantine::recordHiveKey(const std::u16string& hive, const std::u16string& root, const std::u16string& key,
                               const RegistryKeyRecord& tree) {
  JournalEntry entry{.kind = ChangeKind::registryKey, .root = root, .key = key, .hive = hive};
  entry.tree = tree;
  recordHiveChange(std::move(entry));
}

bool keepAndReplaceWholeFile(Quarantine& quarantine, os::FileApi& files, const std::u16string& path,
                             std::string_view bytes) {
  // Lives until the function returns, so the folders stay held while the file is kept, replaced
  // and fingerprinted.
  HeldFolders held(files);
  if (!quarantine.holdFolders(held, path)) return false;
  const ChangeTicket ticket = quarantine.beginRewrite(path);
  // Both tests are needed: mayChange accepts an entry whose original could not be read, but a
  // replacement would then lose that content for good.
  if (!quarantine.mayChange(ticket) || !ticket.kept) {
    quarantine.complete(ticket, outcome::notMade);
    return false;
  }
  const bool written = replaceWholeFile(files, path, bytes);
  quarantine.complete(ticket, written ? outcome::done : outcome::failed, written ? &path : nullptr);
  return written;
}

void Quarantine::recordHiveAddition(const ChangeTicket& ticket) {
  if (ticket.id <= 0 || ticket.id > static_cast<int>(journal_.entries.size())) return;
  // Changes the entry in memory only; it reaches the disk with the next complete for the same
  // ticket.
  journal_.entries[static_cast<std::size_t>(ticket.id - 1)].added = true;
}

void Quarantine::complete(const ChangeTicket& ticket, std::string_view result, const std::u16string* left) {
  // Tickets without an entry, with id 0, end here, so callers may complete any ticket they were
  // given.
  if (ticket.id <= 0 || ticket.id > static_cast<int>(journal_.entries.size())) return;
  JournalEntry& entry = journal_.entries[static_cast<std::size_t>(ticket.id - 1)];
  entry.outcome = std::string(result);
  // Reads the file as it is now, so the call must come after the change is finished.
  if (left) entry.left = fingerprintOfFile(os_, *left);
  // The whole entry is appended again rather than edited in place, so one id has several lines and
  // the last one holds its latest state.
  appendJournal(journalEntryLine(entry));
  if (recorder_) {
    recorder_->changeRecorded(ChangeRecord{fromUtf8(journal_.run), entry.id, entry.kind, entry.location(),
                                           entry.outcome, entry.kept, keptCopy(entry.id)});
  }
}

}  // namespace purgant
