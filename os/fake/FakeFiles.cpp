// FakeWindows: drives, directory listings, file contents, attributes, streams, backup
// reading and private-profile files.
#include <algorithm>
#include <cstring>

#include "base/Text.h"
#include "os/BackupStream.h"
#include "os/fake/FakeInternal.h"
#include "os/ProfileText.h"

namespace purgant::fake {

using os::Handle;

namespace {

// Drops the "\\?\" prefix that turns off path parsing in Win32, so that "\\?\C:\a" and "C:\a" end
// up as one path. The result is a view into the argument, which has to outlive it.
std::u16string_view stripLongPrefix(std::u16string_view path) {
  if (path.size() >= 4 && path.substr(0, 4) == u"\\\\?\\") path.remove_prefix(4);
  return path;
}

// Splits "X:\dir\file:stream" into the file part and the stream name.
std::pair<std::u16string_view, std::u16string_view> splitStream(std::u16string_view path) {
  path = stripLongPrefix(path);
  // The search starts at index 2 to step over the drive's own colon at index 1. In
  // "C:\f.txt:s:$DATA" it finds the colon at 8, which leaves "C:\f.txt" and "s:$DATA"; the type is
  // then cut off and the stream is "s". A path without a second colon gives an empty stream name,
  // which callers take as the main data. Both results are views into `path`.
  const auto colon = path.find(u':', 2);
  if (colon == std::u16string_view::npos) return {path, {}};
  std::u16string_view stream = path.substr(colon + 1);
  // "name:$DATA" names the same stream as "name".
  const auto type = stream.find(u':');
  // For "C:\f.txt::$DATA" the text after the first colon is ":$DATA", so the cut is at 0 and the
  // stream name becomes empty: the main data, as on NTFS.
  if (type != std::u16string_view::npos) stream = stream.substr(0, type);
  return {path.substr(0, colon), stream};
}

// The folder part of a normalized key. A slash at index 2 is the one after the drive letter and is
// kept, so the parent of "C:\A" is "C:\" and not "C:"; deeper folders come back without a trailing
// backslash, the way files_ stores them.
std::u16string parentOf(const std::u16string& key) {
  const auto slash = key.rfind(u'\\');
  if (slash == std::u16string::npos) return {};
  if (slash == 2) return key.substr(0, 3);  // "C:\"
  return key.substr(0, slash);
}

std::u16string nameOf(const std::u16string& path) {
  const auto slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Wildcard match as FindFirstFile does it for the masks the program uses ("*.*", "*", names).
bool matchesMask(std::u16string_view name, std::u16string_view mask) {
  // "*.*" has to be answered here: the loop below would demand a dot in the name, while
  // FindFirstFile also gives names without one for this mask.
  if (mask == u"*.*" || mask == u"*") return true;
  // Greedy matching with one point of return: starM is the last '*' seen and starN the first
  // character of the name not yet given to it. For the name "abcb" and the mask "*b", the first
  // 'b' uses up the mask too early, so the star takes one character more and the match is tried
  // again until the last 'b' ends both.
  std::size_t n = 0, m = 0, starM = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == u'?' || toUpper(mask[m]) == toUpper(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == u'*') {
      starM = m++;
      starN = n;
    } else if (starM != std::u16string_view::npos) {
      // A mismatch after a star gives that star one more character and resumes right behind it.
      // Only the latest star needs to be remembered, because an earlier one could gain nothing by
      // taking more.
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  // The name is used up here, so the mask matches only if nothing but stars was left of it.
  return m == mask.size();
}

}  // namespace

// Turns a path into the form files_ is addressed by, apart from case: no long prefix, backslashes
// only, junctions followed. The last name itself is not followed, so a junction's own path still
// leads to the junction's entry and not to its target.
std::u16string FakeWindows::resolvedPath(std::u16string_view path) const {
  std::u16string p(stripLongPrefix(path));
  for (auto& c : p) {
    if (c == u'/') c = u'\\';
  }
  // Without a junction there is nothing to redirect, so the lookups of every folder on the way are
  // spared.
  if (junctions_ == 0) return p;
  // Each folder above the last name, from the top: a junction sends the rest of the path to
  // its target (a bounded number of times, as the system bounds its own).
  for (int hop = 0; hop < 32; ++hop) {
    bool redirected = false;
    // The search starts at 3, behind "C:\". With a junction "C:\Link" to "D:\T", the path
    // "C:\Link\a.txt" has its slash at 7; the entry for "C:\LINK" has a target, and the path
    // becomes "D:\T" + "\a.txt".
    for (std::size_t slash = p.find(u'\\', 3); slash != std::u16string::npos && slash + 1 < p.size();
         slash = p.find(u'\\', slash + 1)) {
      const auto it = files_.find(toUpper(std::u16string_view(p).substr(0, slash)));
      if (it != files_.end() && !it->second.reparseTarget.empty()) {
        p = it->second.reparseTarget + p.substr(slash);
        redirected = true;
        // The scan starts over from the top after a redirection, since the target may itself lie
        // below another junction. Junctions that lead to each other use up the 32 rounds, and the
        // path is then returned as it stands.
        break;
      }
    }
    if (!redirected) break;
  }
  return p;
}

// Whether a file or object handle is open on this key. The stream a handle was opened on plays no
// part, so a handle on one stream holds the whole file; search handles do not count.
bool FakeWindows::heldOpen(const std::u16string& fileKey) const {
  for (const auto& [h, o] : handles_) {
    if ((o->kind == HandleObject::Kind::file || o->kind == HandleObject::Kind::object) && o->fileKey == fileKey) {
      return true;
    }
  }
  return false;
}

// Tells the test's hook that `path` is about to change. The hook may itself call methods that
// change files, and the flag keeps those from calling it again. Callers that go on to use an entry
// look it up after this call, because the hook may have added or removed it.
void FakeWindows::changing(std::u16string_view path) {
  if (!changeHook_ || inChangeHook_) return;
  inChangeHook_ = true;
  // The hook runs from a copy, so it may replace or clear changeHook_ while it is running.
  const auto hook = changeHook_;
  hook(std::u16string(path));
  inChangeHook_ = false;
}

// The key of files_: resolved, upper case, without trailing backslashes, except for a drive root,
// which always has one. "c:/dir/" gives "C:\DIR", and "c:" gives "C:\". Every lookup has to go
// through here, or two spellings of one path would be two files.
std::u16string FakeWindows::key(std::u16string_view path) const {
  std::u16string k = toUpper(resolvedPath(path));
  while (k.size() > 3 && k.back() == u'\\') k.pop_back();
  if (k.size() == 2 && k[1] == u':') k.push_back(u'\\');
  return k;
}

// --------------------------------------------------------------------------- set-up
void FakeWindows::addDrive(char16_t letter, std::uint32_t type, bool hasMedia) {
  // Many public methods take this lock and then call others that take it again
  // (createAdminOnlyDirectory calls createDirectory, moveFileEx calls moveFile), so m_ has to be a
  // mutex that one thread can lock repeatedly.
  std::lock_guard l(m_);
  drives_[toUpper(letter)] = {type, hasMedia};
}

// Adds the missing folders above `path`, stopping at the first that exists or at the drive root.
// For "C:\A\b\f.txt" it looks at "C:\A\B" and then "C:\A"; "C:\" is left to findFile, which makes
// root entries on demand.
void FakeWindows::ensureParents(const std::u16string& path) {
  const std::u16string k = key(path);
  std::u16string parent = parentOf(k);
  std::vector<std::u16string> missing;
  // Parents keep the case they are written with in `path`.
  const std::u16string original = resolvedPath(path);
  while (!parent.empty() && parent.size() > 3 && !files_.count(parent)) {
    // The parent's key and the start of `original` have the same length, as upper-casing changes
    // no length, so cutting `original` there gives the folder's name in its written case.
    missing.push_back(original.substr(0, parent.size()));
    parent = parentOf(parent);
  }
  // The list was gathered from the deepest folder upwards; going through it backwards adds the
  // outer folders first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    FakeFile dir;
    dir.path = *it;
    dir.attributes = os::FILE_ATTRIBUTE_DIRECTORY;
    files_[key(*it)] = std::move(dir);
  }
}

// Makes or reuses the entry for `path`. An existing entry gets the new path and attributes but
// keeps its data, streams and security, so a caller that wants a fresh file has to reset them. The
// reference points into the map and holds until the entry is erased or moved.
FakeFile& FakeWindows::createFileEntry(const std::u16string& path, std::uint32_t attributes) {
  ensureParents(path);
  FakeFile& f = files_[key(path)];
  f.path = resolvedPath(path);
  f.attributes = attributes;
  return f;
}

FakeFile& FakeWindows::addFile(const std::u16string& path, std::vector<std::uint8_t> data, std::uint32_t attributes) {
  std::lock_guard l(m_);
  // The directory bit is removed from whatever the caller passes, since isDirectory() entries give
  // no main data.
  FakeFile& f = createFileEntry(path, attributes & ~os::FILE_ATTRIBUTE_DIRECTORY);
  f.data = std::move(data);
  f.streams.clear();
  return f;
}

FakeFile& FakeWindows::addFile(const std::u16string& path, const std::string& text) {
  return addFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

FakeFile& FakeWindows::addDirectory(const std::u16string& path) {
  std::lock_guard l(m_);
  // An existing folder is returned untouched, so adding it again does not reset its attributes.
  if (FakeFile* existing = findFile(path); existing && existing->isDirectory()) return *existing;
  return createFileEntry(path, os::FILE_ATTRIBUTE_DIRECTORY);
}

FakeFile& FakeWindows::addJunction(const std::u16string& path, const std::u16string& target) {
  std::lock_guard l(m_);
  FakeFile& link = createFileEntry(path, os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT);
  link.reparseTarget = target;
  // A nonzero count is what makes resolvedPath look for junctions at all.
  ++junctions_;
  return link;
}

// The administrators' descriptor with one entry more that lets others read; objectSecurity answers
// with it for files that were given no security of their own.
os::ObjectSecurity FakeWindows::systemSecurity() {
  os::ObjectSecurity s = adminOnlySecurity();
  s.entries.push_back({os::Trustee::other, true, false, os::GENERIC_READ});
  return s;
}

os::ObjectSecurity FakeWindows::adminOnlySecurity() {
  return {os::Trustee::administrators,
          false,
          {{os::Trustee::system, true, false, os::FILE_ALL_ACCESS},
           {os::Trustee::administrators, true, false, os::FILE_ALL_ACCESS}}};
}

void FakeWindows::addStream(const std::u16string& filePath, const std::u16string& streamName,
                            std::vector<std::uint8_t> data) {
  std::lock_guard l(m_);
  FakeFile* f = findFile(filePath);
  // addFile also makes the parents, so a test can add a stream without setting up its file first.
  if (!f) f = &addFile(filePath);
  for (auto& s : f->streams) {
    if (equalsNoCase(s.first, streamName)) {
      s.second = std::move(data);
      return;
    }
  }
  f->streams.emplace_back(streamName, std::move(data));
}

// Looks an entry up by any spelling of its path; the caller holds m_. Null means there is no such
// file or folder. Stream names are not understood here, so paths that may carry one go through
// splitStream first.
FakeFile* FakeWindows::findFile(std::u16string_view path) {
  const std::u16string k = key(path);
  const auto it = files_.find(k);
  if (it != files_.end()) return &it->second;
  // Drive roots exist while their drive has a medium.
  if (k.size() == 3 && k[1] == u':' && k[2] == u'\\') {
    const auto d = drives_.find(k[0]);
    if (d != drives_.end() && d->second.second) {
      // A root gets its entry on the first lookup, provided its drive is known and has a medium.
      // From then on it is in files_ and also turns up in allPaths().
      FakeFile& root = files_[k];
      root.path = k;
      root.attributes = os::FILE_ATTRIBUTE_DIRECTORY;
      return &root;
    }
  }
  return nullptr;
}

FakeFile* FakeWindows::file(const std::u16string& path) {
  std::lock_guard l(m_);
  return findFile(path);
}

bool FakeWindows::exists(const std::u16string& path) {
  std::lock_guard l(m_);
  auto [filePart, stream] = splitStream(path);
  FakeFile* f = findFile(filePart);
  if (!f) return false;
  if (stream.empty()) return true;
  for (auto& s : f->streams) {
    if (equalsNoCase(s.first, stream)) return true;
  }
  return false;
}

// A copy of the bytes, made under the lock. A missing file, a missing stream and a folder all give
// an empty result, just like an empty file; exists() tells a missing path from an empty one.
std::vector<std::uint8_t> FakeWindows::contents(const std::u16string& path) {
  std::lock_guard l(m_);
  FakeFile* owner = nullptr;
  auto* data = streamData(path, &owner);
  return data ? *data : std::vector<std::uint8_t>{};
}

std::string FakeWindows::text(const std::u16string& path) {
  const auto bytes = contents(path);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::u16string> FakeWindows::allPaths() {
  std::lock_guard l(m_);
  std::vector<std::u16string> out;
  for (auto& [k, f] : files_) out.push_back(f.path);
  return out;
}

// The bytes a path names, or null. `owner` must point somewhere and is set in every case: to null
// when there is no file, and to the file even when the stream is missing. A folder has no main
// data but may have named streams.
std::vector<std::uint8_t>* FakeWindows::streamData(std::u16string_view path, FakeFile** owner) {
  auto [filePart, stream] = splitStream(path);
  FakeFile* f = findFile(filePart);
  *owner = f;
  if (!f) return nullptr;
  if (stream.empty()) return f->isDirectory() ? nullptr : &f->data;
  for (auto& s : f->streams) {
    if (equalsNoCase(s.first, stream)) return &s.second;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------- drives
std::optional<std::vector<std::u16string>> FakeWindows::getLogicalDriveStrings(std::size_t capacity) {
  std::lock_guard l(m_);
  if (drivesFail_) return std::nullopt;
  std::vector<std::u16string> roots;
  // Counts the characters the Win32 buffer would need: 4 for each "X:\" with its NUL, and 1 for
  // the NUL that ends the list. Two drives need 9, so a capacity of 8 fails.
  std::size_t chars = 1;
  for (auto& [letter, d] : drives_) {
    roots.push_back(std::u16string(1, letter) + u":\\");
    chars += 4;
  }
  if (chars > capacity) return std::nullopt;
  return roots;
}

// An empty `flags` is stored as well and makes getVolumeFlags fail for this drive; a drive never
// set here answers with kNtfsVolumeFlags.
void FakeWindows::setVolumeFlags(char16_t letter, std::optional<std::uint32_t> flags) {
  std::lock_guard l(m_);
  volumeFlags_[toUpper(letter)] = flags;
}

std::optional<std::uint32_t> FakeWindows::getVolumeFlags(std::u16string_view root) {
  std::lock_guard l(m_);
  if (root.size() < 2 || root[1] != u':') return std::nullopt;
  const auto drive = drives_.find(toUpper(root[0]));
  if (drive == drives_.end() || !drive->second.second) return std::nullopt;
  const auto set = volumeFlags_.find(toUpper(root[0]));
  return set == volumeFlags_.end() ? std::optional<std::uint32_t>(kNtfsVolumeFlags) : set->second;
}

std::uint32_t FakeWindows::getDriveType(std::u16string_view root) {
  std::lock_guard l(m_);
  // Only "X:" and "X:\" count as a root; a longer path such as "C:\dir" is answered as no root.
  // Whether the drive has a medium makes no difference to its type.
  if (root.size() < 2 || root[1] != u':' || (root.size() > 2 && root.substr(2) != u"\\")) return os::DRIVE_NO_ROOT_DIR;
  const auto it = drives_.find(toUpper(root[0]));
  return it == drives_.end() ? os::DRIVE_NO_ROOT_DIR : it->second.first;
}

// ---------------------------------------------------------------------------- listing
Handle FakeWindows::findFirstFile(std::u16string_view pattern, os::FindData& out) {
  std::lock_guard l(m_);
  const std::u16string p(stripLongPrefix(pattern));
  const auto slash = p.rfind(u'\\');
  const std::u16string mask = slash == std::u16string::npos ? p : p.substr(slash + 1);
  auto object = std::make_shared<HandleObject>();
  object->kind = HandleObject::Kind::search;
  if (mask.find_first_of(u"*?") == std::u16string::npos) {
    FakeFile* f = findFile(p);
    // A pattern without wildcards names one entry. A drive root is refused here even though
    // findFile knows it, as FindFirstFile does not find roots either.
    if (!f || p.size() <= 3) return 0;
    object->entries.push_back({f->attributes, static_cast<std::uint32_t>(f->size()),
                               static_cast<std::uint32_t>(f->size() >> 32), nameOf(f->path)});
  } else {
    if (slash == std::u16string::npos) return 0;
    const std::u16string dirPath = p.substr(0, slash + 1);
    FakeFile* dir = findFile(dirPath);
    if (!dir || !dir->isDirectory()) {
      setLastError(os::ERROR_PATH_NOT_FOUND);
      return 0;
    }
    if (dir->unlistable) {
      setLastError(os::ERROR_ACCESS_DENIED);
      return 0;
    }
    const std::u16string dirKey = key(dirPath);
    const bool root = dirKey.size() == 3;
    if (!root) {
      // The system lists these two in every folder but a root, so callers have to skip them, here
      // as there.
      object->entries.push_back({os::FILE_ATTRIBUTE_DIRECTORY, 0, 0, u"."});
      object->entries.push_back({os::FILE_ATTRIBUTE_DIRECTORY, 0, 0, u".."});
    }
    const std::u16string prefix = root ? dirKey : dirKey + u"\\";
    std::vector<const FakeFile*> children;
    // The keys are sorted, so all that start with the prefix stand together: the loop begins at
    // the first and ends at the first key that differs. For "C:\A\" it passes "C:\A\X" and
    // "C:\A\X\Y", and never reaches "C:\AB".
    for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
      // Leaves out the root's own entry, whose key is the prefix itself, and everything deeper
      // than one level, recognized by another backslash behind the prefix.
      if (it->first.size() == prefix.size() || it->first.find(u'\\', prefix.size()) != std::u16string::npos) continue;
      children.push_back(&it->second);
    }
    for (const FakeFile* f : children) {
      const std::u16string name = nameOf(f->path);
      if (!matchesMask(name, mask)) continue;
      const std::uint64_t size = f->size();
      object->entries.push_back(
          {f->attributes, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size >> 32), name});
    }
    // Only a root's listing can be empty at this point; other folders already have their two dot
    // entries.
    if (object->entries.empty()) {
      setLastError(os::ERROR_FILE_NOT_FOUND);
      return 0;
    }
  }
  out = object->entries[0];
  object->next = 1;
  return newHandle(object);
}

bool FakeWindows::findNextFile(Handle search, os::FindData& out) {
  std::lock_guard l(m_);
  HandleObject* object = handle(search);
  if (!object || object->kind != HandleObject::Kind::search || object->next >= object->entries.size()) return false;
  out = object->entries[object->next++];
  return true;
}

void FakeWindows::findClose(Handle search) { closeHandle(search); }

// ----------------------------------------------------------------------------- files
namespace {
// Kept per thread, as Win32 keeps it, so one thread's failure does not overwrite the code another
// is about to read.
thread_local std::uint32_t lastError = 0;
// Sets the error and returns 0, "no handle", so that an open can fail in one statement. Methods
// with other results call it for the error alone.
Handle failWith(std::uint32_t error) {
  lastError = error;
  return 0;
}
}  // namespace

std::uint32_t FakeWindows::getLastError() { return lastError; }
void FakeWindows::setLastError(std::uint32_t error) { lastError = error; }

Handle FakeWindows::openFile(std::u16string_view path, os::OpenMode mode) {
  std::lock_guard l(m_);
  const bool createNew = mode == os::OpenMode::createNew || mode == os::OpenMode::createNewAdminOnly;
  const bool create = mode == os::OpenMode::createAlways || mode == os::OpenMode::createReadWrite ||
                      mode == os::OpenMode::openAlwaysShareRead || createNew;
  const bool writes = mode != os::OpenMode::read && mode != os::OpenMode::backupRead;
  // This comes before the lookup: the hook may create, delete or lock the very file, and the
  // checks below must see what it left.
  if (writes) changing(path);
  auto [filePart, stream] = splitStream(path);
  FakeFile* f = findFile(filePart);
  if (f && createNew) return failWith(os::ERROR_FILE_EXISTS);
  if (f && f->locked) return failWith(os::ERROR_SHARING_VIOLATION);
  if (f && f->isDirectory() && mode != os::OpenMode::backupRead) return failWith(os::ERROR_ACCESS_DENIED);
  // A file with a zero tail has bytes that are counted but not stored, so its main data cannot be
  // opened for writing; its named streams can.
  if (f && writes && ((f->attributes & os::FILE_ATTRIBUTE_READONLY) || (f->zeroTail && stream.empty()))) {
    return failWith(os::ERROR_ACCESS_DENIED);
  }
  if (!f) {
    if (!create) return failWith(os::ERROR_FILE_NOT_FOUND);
    const std::u16string parent = parentOf(key(filePart));
    FakeFile* dir = parent.empty() ? nullptr : findFile(parent);
    // Unlike the set-up methods, a program's open does not create missing folders. Without this
    // check createFileEntry would quietly add them.
    if (!dir || !dir->isDirectory()) return failWith(os::ERROR_PATH_NOT_FOUND);
    f = &createFileEntry(std::u16string(filePart), os::FILE_ATTRIBUTE_ARCHIVE);
    if (mode == os::OpenMode::createNewAdminOnly) f->security = adminOnlySecurity();
  }
  std::vector<std::uint8_t>* data = nullptr;
  if (stream.empty()) {
    data = f->isDirectory() ? nullptr : &f->data;
  } else {
    FakeFile* owner = nullptr;
    data = streamData(path, &owner);
    if (!data) {
      if (!create) return failWith(os::ERROR_FILE_NOT_FOUND);
      // Adding a stream may move the others in memory. Open handles are not affected, as they hold
      // the stream's name and not a pointer to its bytes.
      f->streams.emplace_back(std::u16string(stream), std::vector<std::uint8_t>{});
      data = &f->streams.back().second;
    }
  }
  // Only createAlways empties what is there; openAlwaysShareRead and createReadWrite keep existing
  // bytes. `data` is null for a folder opened for backup.
  if (mode == os::OpenMode::createAlways && data) data->clear();
  auto object = std::make_shared<HandleObject>();
  object->kind = HandleObject::Kind::file;
  // The handle keeps the key and the stream name, and each operation looks the bytes up again with
  // dataOf. Once the entry is gone, reads and writes answer -1 instead of touching freed memory.
  object->fileKey = key(filePart);
  object->stream = std::u16string(stream);
  object->canRead = mode == os::OpenMode::read || mode == os::OpenMode::readWrite ||
                    mode == os::OpenMode::createReadWrite || mode == os::OpenMode::backupRead ||
                    mode == os::OpenMode::createNewAdminOnly;
  object->canWrite = writes;
  return newHandle(object);
}

namespace {
// Finds the bytes behind a handle's key and stream. `zeroTail` receives the number of zero bytes
// that follow the stored ones; it is 0 for named streams, which have no such tail.
std::vector<std::uint8_t>* dataOf(std::map<std::u16string, FakeFile>& files, const std::u16string& fileKey,
                                  const std::u16string& stream, std::uint64_t* zeroTail = nullptr) {
  if (zeroTail) *zeroTail = 0;
  const auto it = files.find(fileKey);
  if (it == files.end()) return nullptr;
  if (stream.empty()) {
    if (zeroTail) *zeroTail = it->second.zeroTail;
    return &it->second.data;
  }
  for (auto& s : it->second.streams) {
    if (equalsNoCase(s.first, stream)) return &s.second;
  }
  return nullptr;
}
}  // namespace

std::int64_t FakeWindows::fileLength(Handle file) {
  std::lock_guard l(m_);
  HandleObject* o = handle(file);
  if (!o || o->kind != HandleObject::Kind::file) return -1;
  std::uint64_t tail = 0;
  auto* data = dataOf(files_, o->fileKey, o->stream, &tail);
  // A file of 10 stored bytes with a tail of 100 has a length of 110.
  return data ? static_cast<std::int64_t>(data->size() + tail) : -1;
}

std::int64_t FakeWindows::seek(Handle file, std::int64_t offset, os::SeekOrigin origin) {
  std::lock_guard l(m_);
  HandleObject* o = handle(file);
  if (!o || o->kind != HandleObject::Kind::file) return -1;
  std::uint64_t tail = 0;
  auto* data = dataOf(files_, o->fileKey, o->stream, &tail);
  if (!data) return -1;
  std::int64_t base = 0;
  if (origin == os::SeekOrigin::current) base = o->position;
  if (origin == os::SeekOrigin::end) base = static_cast<std::int64_t>(data->size() + tail);
  const std::int64_t target = base + offset;
  // A target before the start fails and leaves the position as it was. One past the end is
  // allowed: reads there give 0 bytes, and a write fills the gap with zeros.
  if (target < 0) return -1;
  o->position = target;
  return target;
}

std::int64_t FakeWindows::read(Handle file, void* buffer, std::size_t count) {
  std::lock_guard l(m_);
  HandleObject* o = handle(file);
  if (!o || o->kind != HandleObject::Kind::file || !o->canRead) return -1;
  const std::int64_t n = readFrom(*o, static_cast<std::uint64_t>(o->position), buffer, count);
  // The position moves only by what was really read; an error or the end of the file leaves it in
  // place.
  if (n > 0) o->position += n;
  return n;
}

bool FakeWindows::readsAtOnThreads(Handle file) {
  std::lock_guard l(m_);
  HandleObject* o = handle(file);
  return o && o->kind == HandleObject::Kind::file && o->canRead && o->stream.empty();
}

// Reads at an offset of the caller's and leaves the handle's position alone, so several threads
// can share one handle. The lock makes them take turns.
std::int64_t FakeWindows::readAt(Handle file, std::uint64_t offset, void* buffer, std::size_t count) {
  std::lock_guard l(m_);
  HandleObject* o = handle(file);
  if (!o || o->kind != HandleObject::Kind::file || !o->canRead) return -1;
  readsAt_ += 1;
  return readFrom(*o, offset, buffer, count);
}

std::int64_t FakeWindows::readFrom(HandleObject& o, std::uint64_t position, void* buffer, std::size_t count) {
  std::uint64_t tail = 0;
  auto* data = dataOf(files_, o.fileKey, o.stream, &tail);
  if (!data) return -1;
  if (position >= data->size() + tail) return 0;
  // With 10 stored bytes, a tail of 6, position 8 and a count of 20, n is 8: 2 bytes are copied
  // from the data below and the other 6 are set to zero.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, data->size() + tail - position));
  if (o.stream.empty()) {
    const auto it = files_.find(o.fileKey);
    // A read that covers the bad byte fails as a whole and copies nothing. The first comparison
    // keeps the unsigned subtraction from wrapping. With the bad byte at 100, a read of 8 from 96
    // fails (4 < 8), while a read of 4 succeeds.
    if (it->second.badByte && *it->second.badByte >= position && *it->second.badByte - position < n) {
      lastError = kErrorCrc;
      return -1;
    }
  }
  const std::size_t stored =
      position < data->size() ? std::min(n, data->size() - static_cast<std::size_t>(position)) : 0;
  if (stored) std::memcpy(buffer, data->data() + position, stored);
  if (n > stored) std::memset(static_cast<std::uint8_t*>(buffer) + stored, 0, n - stored);
  bytesRead_ += n;
  return static_cast<std::int64_t>(n);
}

std::int64_t FakeWindows::write(Handle file, const void* buffer, std::size_t count) {
  std::lock_guard l(m_);
  HandleObject* o = handle(file);
  if (!o || o->kind != HandleObject::Kind::file || !o->canWrite) return -1;
  auto* data = dataOf(files_, o->fileKey, o->stream);
  if (!data) return -1;
  const std::size_t at = static_cast<std::size_t>(o->position);
  // Only growth needs room, so a full disk still allows bytes to be overwritten in place.
  if (data->size() < at + count) {
    if (diskFull_) {
      failWith(os::ERROR_DISK_FULL);
      return -1;
    }
    // New bytes start as zero: 2 bytes written at position 10 of a 4-byte file make it 12 long,
    // with zeros in 4 to 9.
    data->resize(at + count);
  }
  if (count) std::memcpy(data->data() + at, buffer, count);
  o->position += static_cast<std::int64_t>(count);
  return static_cast<std::int64_t>(count);
}

bool FakeWindows::truncate(Handle file) {
  std::lock_guard l(m_);
  HandleObject* o = handle(file);
  if (!o || o->kind != HandleObject::Kind::file || !o->canWrite) return false;
  auto* data = dataOf(files_, o->fileKey, o->stream);
  if (!data) return false;
  // The file ends at the current position, as with SetEndOfFile; a position past the end lengthens
  // it with zeros.
  data->resize(static_cast<std::size_t>(o->position));
  return true;
}

bool FakeWindows::flush(Handle file) {
  std::lock_guard l(m_);
  HandleObject* o = handle(file);
  return o && o->kind == HandleObject::Kind::file;
}

void FakeWindows::closeFile(Handle file) { closeHandle(file); }

// ------------------------------------------------------------------------ attributes
bool FakeWindows::access(std::u16string_view path, int mode) {
  std::lock_guard l(m_);
  FakeFile* owner = nullptr;
  auto [filePart, stream] = splitStream(path);
  FakeFile* f = findFile(filePart);
  if (!f) return false;
  if (!stream.empty() && !streamData(path, &owner)) return false;
  // Bit 2 of the mode asks for writing, as in the C runtime's _waccess; without it, being there is
  // enough.
  if ((mode & 2) && (f->attributes & os::FILE_ATTRIBUTE_READONLY)) return false;
  return true;
}

std::uint32_t FakeWindows::getFileAttributes(std::u16string_view path) {
  std::lock_guard l(m_);
  FakeFile* f = findFile(path);
  return f ? f->attributes : os::INVALID_FILE_ATTRIBUTES;
}

bool FakeWindows::setFileAttributes(std::u16string_view path, std::uint32_t attributes) {
  std::lock_guard l(m_);
  FakeFile* f = findFile(path);
  if (!f) return false;
  const std::uint32_t kept = f->attributes & os::FILE_ATTRIBUTE_DIRECTORY;
  // The directory bit stays whatever is asked. Setting FILE_ATTRIBUTE_NORMAL on a folder clears
  // its other bits, because NORMAL is only valid alone.
  f->attributes = kept | (attributes == os::FILE_ATTRIBUTE_NORMAL && kept ? 0 : attributes);
  return true;
}

bool FakeWindows::deleteFile(std::u16string_view path) {
  std::lock_guard l(m_);
  changing(path);
  auto [filePart, stream] = splitStream(path);
  FakeFile* f = findFile(filePart);
  if (!f || f->isDirectory() || f->locked || (f->attributes & os::FILE_ATTRIBUTE_READONLY)) return false;
  const std::u16string k = key(filePart);
  if (heldOpen(k)) return false;  // open without delete sharing
  // A path with a stream name removes that stream only; the file and its other streams stay.
  if (!stream.empty()) {
    auto& s = f->streams;
    const auto name = stream;  // clang before 16 cannot capture a structured binding
    const auto it = std::find_if(s.begin(), s.end(), [&](auto& e) { return equalsNoCase(e.first, name); });
    if (it == s.end()) return false;
    s.erase(it);
    return true;
  }
  files_.erase(k);
  return true;
}

bool FakeWindows::moveFile(std::u16string_view from, std::u16string_view to) {
  std::lock_guard l(m_);
  changing(from);
  FakeFile* f = findFile(from);
  if (!f || f->locked || findFile(to)) return false;
  const std::u16string fromKey = key(from);
  if (heldOpen(fromKey)) return false;
  const std::u16string parent = parentOf(key(to));
  FakeFile* dir = parent.empty() ? nullptr : findFile(parent);
  if (!dir || !dir->isDirectory()) return false;
  const std::u16string toPath = resolvedPath(to);
  // Move the entry and, for a directory, everything below it.
  std::vector<std::pair<std::u16string, FakeFile>> moved;
  for (auto it = files_.begin(); it != files_.end();) {
    // The backslash in the comparison keeps siblings out: moving "C:\A" takes "C:\A\x" along but
    // not "C:\AB".
    if (it->first == fromKey || it->first.compare(0, fromKey.size() + 1, fromKey + u"\\") == 0) {
      FakeFile entry = std::move(it->second);
      // Puts the new path in place of the old one and keeps the rest in its written case: with
      // "C:\A" moved to "D:\B", "C:\A\x.txt" becomes "D:\B\x.txt".
      entry.path = toPath + entry.path.substr(std::min(entry.path.size(), fromKey.size()));
      moved.emplace_back(key(entry.path), std::move(entry));
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  // Inserted only after the scan has ended, so the loop above cannot come across an entry it has
  // already moved.
  for (auto& [k, entry] : moved) files_[k] = std::move(entry);
  return true;
}

bool FakeWindows::moveFileEx(std::u16string_view from, const std::u16string* to, std::uint32_t flags) {
  std::lock_guard l(m_);
  if (moveFileExStub_) {
    failWith(os::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  if (flags & os::MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (delayedMovesRefused_) return false;
    // The move is only recorded, for a test to look at; no file changes here. An empty target
    // stands for a deletion at the next start.
    pendingMoves_.push_back({std::u16string(from), to ? std::optional<std::u16string>(*to) : std::nullopt, flags});
    return true;
  }
  if (!to) return deleteFile(from);
  if ((flags & os::MOVEFILE_REPLACE_EXISTING) && findFile(*to)) {
    FakeFile* target = findFile(*to);
    if (target->isDirectory() || target->locked || (target->attributes & os::FILE_ATTRIBUTE_READONLY)) return false;
    const std::u16string targetKey = key(*to);
    if (heldOpen(targetKey) || heldOpen(key(from))) return false;
    changing(*to);
    // moveFile refuses a target that exists, so the old one has to go first.
    files_.erase(targetKey);
  }
  return moveFile(from, *to);
}

int FakeWindows::shFileOperation(std::uint32_t func, std::u16string_view from, std::u16string_view to,
                                 std::uint32_t flags) {
  std::lock_guard l(m_);
  // Recorded before the result is decided, so calls made to fail through shellResult_ are seen as
  // well. Functions other than delete, rename and move are recorded and answered with 0, without
  // changing a file.
  shellOperations_.push_back({func, std::u16string(from), std::u16string(to), flags});
  if (shellResult_ != 0) return shellResult_;
  if (func == os::FO_DELETE) return deleteFile(from) ? 0 : 2;
  if (func == os::FO_RENAME || func == os::FO_MOVE) return moveFile(from, to) ? 0 : 2;
  return 0;
}

bool FakeWindows::createDirectory(std::u16string_view path) {
  std::lock_guard l(m_);
  changing(path);
  if (findFile(path)) return false;
  if (diskFull_) {
    failWith(os::ERROR_DISK_FULL);
    return false;
  }
  const std::u16string parent = parentOf(key(path));
  FakeFile* dir = parent.empty() ? nullptr : findFile(parent);
  if (!dir || !dir->isDirectory()) return false;
  createFileEntry(std::u16string(path), os::FILE_ATTRIBUTE_DIRECTORY);
  return true;
}

bool FakeWindows::createAdminOnlyDirectory(std::u16string_view path) {
  std::lock_guard l(m_);
  if (!createDirectory(path)) return false;
  // Windows 9x has no file security, so there the folder is made like any other. The lookup cannot
  // fail, as createDirectory has just added the entry under the same lock.
  if (version_.platformId != os::kPlatformWin9x) findFile(path)->security = adminOnlySecurity();
  return true;
}

// A handle to a file or folder itself, for its attributes and security. It cannot be read or
// written, but it counts in heldOpen and so blocks deleting and moving.
Handle FakeWindows::openObject(std::u16string_view path) {
  std::lock_guard l(m_);
  FakeFile* f = findFile(path);
  if (!f) return failWith(os::ERROR_FILE_NOT_FOUND);
  if (f->locked) return failWith(os::ERROR_SHARING_VIOLATION);
  auto object = std::make_shared<HandleObject>();
  object->kind = HandleObject::Kind::object;
  object->fileKey = key(path);
  return newHandle(object);
}

std::uint32_t FakeWindows::objectAttributes(Handle object) {
  std::lock_guard l(m_);
  HandleObject* o = handle(object);
  if (!o || o->kind != HandleObject::Kind::object) return os::INVALID_FILE_ATTRIBUTES;
  const auto it = files_.find(o->fileKey);
  return it == files_.end() ? os::INVALID_FILE_ATTRIBUTES : it->second.attributes;
}

std::optional<os::ObjectSecurity> FakeWindows::objectSecurity(Handle object) {
  std::lock_guard l(m_);
  HandleObject* o = handle(object);
  if (!o || o->kind != HandleObject::Kind::object || version_.platformId == os::kPlatformWin9x) return std::nullopt;
  const auto it = files_.find(o->fileKey);
  if (it == files_.end()) return std::nullopt;
  return it->second.security.value_or(systemSecurity());
}

// -------------------------------------------------------------------------- backup
// BackupRead delivers the file as a sequence of WIN32_STREAM_ID records: the main data
// (BACKUP_DATA, no name) and each alternate stream (BACKUP_ALTERNATE_DATA, named
// ":name:$DATA"), each record followed by its name and its data.
bool FakeWindows::backupRead(os::ProcAddress fn, Handle file, void* buffer, std::uint32_t count,
                             std::uint32_t& bytesRead, bool abort, std::uintptr_t& context) {
  std::lock_guard l(m_);
  bytesRead = 0;
  if (procName(fn) != "BackupRead") return false;
  HandleObject* o = handle(file);
  if (!o || o->kind != HandleObject::Kind::file) return false;
  // Ends the session and drops the built stream; the next call on the same handle would build it
  // anew from the start.
  if (abort) {
    o->backup.clear();
    o->backupData.clear();
    o->backupStarted = false;
    context = 0;
    return true;
  }
  if (backupFails_) {
    setLastError(os::ERROR_CALL_NOT_IMPLEMENTED);  // Wine's answer
    return false;
  }
  // The first call builds the whole backup stream, and later calls only hand out pieces of it.
  // Changes to the file after that do not show in the backup.
  if (!o->backupStarted) {
    const auto it = files_.find(o->fileKey);
    if (it == files_.end()) return false;
    const FakeFile& f = it->second;
    if (f.zeroTail) return false;  // its unstored bytes are not copied into the backup stream
    if (!f.isDirectory()) {
      os::appendStreamRecordHead(o->backup, os::BACKUP_DATA, f.data.size(), u"");
      // The record's head is already appended, so this range covers the data alone. backupSeek
      // uses these ranges to stay within one stream's data.
      o->backupData.emplace_back(o->backup.size(), o->backup.size() + f.data.size());
      o->backup.insert(o->backup.end(), f.data.begin(), f.data.end());
    }
    for (const auto& [name, data] : f.streams) {
      const std::u16string fullName = u":" + name + u":$DATA";
      os::appendStreamRecordHead(o->backup, os::BACKUP_ALTERNATE_DATA, data.size(), fullName);
      o->backupData.emplace_back(o->backup.size(), o->backup.size() + data.size());
      o->backup.insert(o->backup.end(), data.begin(), data.end());
    }
    o->backupStarted = true;
    o->backupPosition = 0;
    // Any nonzero value would mark the session as begun; backupSeek refuses a context of 0.
    context = file;
  }
  // At the end of the stream n is 0 and the call still succeeds: true with no bytes read tells the
  // caller that the backup is complete.
  const std::size_t n = std::min<std::size_t>(count, o->backup.size() - o->backupPosition);
  if (n) std::memcpy(buffer, o->backup.data() + o->backupPosition, n);
  o->backupPosition += n;
  bytesRead = static_cast<std::uint32_t>(n);
  return true;
}

bool FakeWindows::backupSeek(os::ProcAddress fn, Handle file, std::uint64_t count, std::uint64_t& seeked,
                             std::uintptr_t& context) {
  std::lock_guard l(m_);
  seeked = 0;
  if (procName(fn) != "BackupSeek" || backupFails_) return false;
  HandleObject* o = handle(file);
  if (!o || o->kind != HandleObject::Kind::file || !o->backupStarted || context == 0) return false;
  // Seeking stays within the data of the current stream.
  for (auto [start, end] : o->backupData) {
    if (o->backupPosition >= start && o->backupPosition <= end) {
      // The step stops at the end of the current data. With 90 bytes left, seeking 200 moves 90,
      // reports 90 in `seeked` and returns false, as BackupSeek does when it meets the next
      // header. From within a header no range matches and nothing moves.
      const std::uint64_t step = std::min<std::uint64_t>(count, end - o->backupPosition);
      o->backupPosition += static_cast<std::size_t>(step);
      seeked = step;
      return step == count;
    }
  }
  return false;
}

// -------------------------------------------------------------------- private profiles

std::string FakeWindows::profileText(std::u16string_view file) {
  FakeFile* f = findFile(file);
  if (!f || f->isDirectory()) return {};
  return std::string(f->data.begin(), f->data.end());
}

void FakeWindows::setProfileText(std::u16string_view file, const std::string& text) {
  FakeFile* f = findFile(file);
  if (!f) f = &createFileEntry(std::u16string(file), os::FILE_ATTRIBUTE_ARCHIVE);
  // Replaces the main data as a whole; an existing file keeps its attributes and streams.
  f->data.assign(text.begin(), text.end());
}

std::uint32_t FakeWindows::getPrivateProfileSectionNames(std::u16string_view file, std::size_t capacity,
                                                         std::u16string& buffer) {
  std::lock_guard l(m_);
  buffer.clear();
  if (!findFile(file)) return 0;
  return os::profileSectionNames(profileText(file), capacity, buffer);
}

std::uint32_t FakeWindows::getPrivateProfileSection(std::u16string_view section, std::u16string_view file,
                                                    std::size_t capacity, std::u16string& buffer) {
  std::lock_guard l(m_);
  buffer.clear();
  if (!findFile(file)) return 0;
  return os::profileSection(profileText(file), section, capacity, buffer);
}

bool FakeWindows::writePrivateProfileString(std::u16string_view section, std::u16string_view key,
                                            std::u16string_view value, std::u16string_view file) {
  std::lock_guard l(m_);
  FakeFile* f = findFile(file);
  if (f && (f->locked || f->isDirectory() || (f->attributes & os::FILE_ATTRIBUTE_READONLY))) return false;
  if (!f) {
    // The parameter `key` hides the method of that name, hence `this->`. The folder must exist
    // already, because createFileEntry in setProfileText would otherwise add it.
    const std::u16string parent = parentOf(this->key(file));
    FakeFile* dir = parent.empty() ? nullptr : findFile(parent);
    if (!dir || !dir->isDirectory()) return false;
  }
  setProfileText(file, os::profileWithString(profileText(file), section, key, value));
  return true;
}

}  // namespace purgant::fake
