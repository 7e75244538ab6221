#include "os/hive/Hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <hivex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "base/Bytes.h"
#include "base/Text.h"

namespace purgant::hive {

// Owns one open libhivex handle and closes it on destruction. It is held through unique_ptr, since
// a copy would close the same handle twice.
struct Hive::Handle {
  explicit Handle(hive_h* h) : h(h) {}
  ~Handle() { hivex_close(h); }
  hive_h* h;
};

namespace {

// Memory libhivex hands out, freed with free().
struct Freed {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using CBuffer = std::unique_ptr<T, Freed>;

std::string errorText(int error) { return error ? std::strerror(error) : "no reason given"; }

bool isAscii(std::u16string_view text) {
  for (const char16_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::u16string nodeName(hive_h* h, hive_node_h node) {
  // A zero length falls back to strlen here. valueName has no such fallback, because an empty name
  // is normal for a key's default value.
  const std::size_t length = hivex_node_name_len(h, node);
  const CBuffer<char> name(hivex_node_name(h, node));
  if (!name) return {};
  return fromUtf8(std::string_view(name.get(), length ? length : std::strlen(name.get())));
}

// Cell offsets in a hive's records count from its first bin, 4 KiB into the file.
constexpr std::size_t kBins = 0x1000;

// Whether the cell at the file offset `at`, whose size field holds `sizeField`, is in use
// (its size negative), 8-byte aligned, of at least `least` bytes and wholly inside a file
// of `fileSize` bytes.
bool cellFits(std::size_t at, std::int32_t sizeField, std::size_t least, std::uint64_t fileSize) {
  if (at < kBins || at % 8 != 0) return false;
  const std::int64_t size = -static_cast<std::int64_t>(sizeField);
  return size >= static_cast<std::int64_t>(least) && bytes::within(at, static_cast<std::uint64_t>(size), fileSize);
}

// The cells of a hive file read where they lie, a few bytes each, rather than the file whole.
class HiveCells {
 public:
  explicit HiveCells(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~HiveCells() {
    if (fd_ >= 0) ::close(fd_);
  }
  HiveCells(const HiveCells&) = delete;
  HiveCells& operator=(const HiveCells&) = delete;

  // The first `count` bytes (its size field first) of the cell in use at `at` that holds at
  // least that many (cellFits); nothing otherwise.
  std::optional<std::vector<std::uint8_t>> cell(std::size_t at, std::size_t count) const {
    std::uint8_t head[4] = {};
    if (fd_ < 0 || !bytes::within(at, sizeof head, size_) || !readAt(at, head, sizeof head) ||
        !cellFits(at, static_cast<std::int32_t>(bytes::le32(head)), count, size_)) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> out(count);
    if (!readAt(at, out.data(), count)) return std::nullopt;
    return out;
  }

 private:
  bool readAt(std::size_t at, std::uint8_t* into, std::size_t count) const {
    return ::pread(fd_, into, count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
  }
  int fd_;
  std::uint64_t size_ = 0;
};

// A value's name as its record in the hive file `file` stores it: Latin-1 bytes or UTF-16
// code units, whatever they hold.  For the names libhivex gives no text of (UTF-16 that is
// not valid); its value handles are the offsets of the records' cells in the file.
std::optional<std::u16string> storedValueName(const std::string& file, hive_value_h value) {
  constexpr std::size_t kHead = 4 + 0x14;  // the cell's size, then the record up to its name
  const HiveCells cells(file);
  const auto head = cells.cell(value, kHead);
  if (!head || (*head)[4] != 'v' || (*head)[5] != 'k') return std::nullopt;
  const std::size_t length = bytes::le16(head->data() + 6);
  const auto record = cells.cell(value, kHead + length);
  if (!record) return std::nullopt;
  const std::uint8_t* name = record->data() + kHead;
  std::u16string out;
  if (bytes::le16(head->data() + 4 + 0x10) & 1) {
    out.assign(name, name + length);
  } else {
    if (length % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < length; i += 2) out.push_back(static_cast<char16_t>(bytes::le16(name + i)));
  }
  return out;
}

// A value's name: libhivex's text of it, counted (a NUL inside is kept), or as stored where
// libhivex gives none.
std::optional<std::u16string> valueName(hive_h* h, hive_value_h value, const std::string& file) {
  const std::size_t length = hivex_value_key_len(h, value);
  const CBuffer<char> name(hivex_value_key(h, value));
  if (!name) return storedValueName(file, value);
  return fromUtf8(std::string_view(name.get(), length));
}

// Whether libhivex writes `name` back exactly: it takes names as C strings of UTF-8, so one
// with a NUL inside or of UTF-16 that is not valid would come out as another name.
bool writableName(std::u16string_view name) {
  return name.find(u'\0') == std::u16string_view::npos && fromUtf8(toValidUtf8(name)) == name;
}

// A value's type and data as stored, in the hive file `file`.  The type is taken as the 32
// bits libhivex stores, whatever they are (it writes them into its enumeration's storage).
std::optional<os::RegistryEntry> readEntry(hive_h* h, hive_value_h value, const std::string& file) {
  hive_type type{};
  std::size_t length = 0;
  const CBuffer<char> data(hivex_value_value(h, value, &type, &length));
  if (!data) return std::nullopt;
  auto name = valueName(h, value, file);
  if (!name) return std::nullopt;
  os::RegistryEntry entry;
  entry.name = std::move(*name);
  static_assert(sizeof(type) == sizeof(entry.type));
  std::memcpy(&entry.type, &type, sizeof(entry.type));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.get());
  entry.data.assign(bytes, bytes + length);
  return entry;
}

// The same value in libhivex's form; the strings point into `name` and `entry`.
hive_set_value setValueOf(const std::string& name, const os::RegistryEntry& entry) {
  hive_set_value v{};
  // libhivex declares these fields as plain char pointers, hence the casts. Both arguments must
  // outlive the returned struct.
  v.key = const_cast<char*>(name.c_str());
  std::memcpy(&v.t, &entry.type, sizeof(entry.type));
  v.len = entry.data.size();
  v.value = const_cast<char*>(reinterpret_cast<const char*>(entry.data.data()));
  return v;
}

// 1601-01-01 to 1970-01-01 in a FILETIME's 100-nanosecond steps.
constexpr std::uint64_t kFileTimeOfUnixEpoch = 116444736000000000ULL;

// The whole file at `path` (a hive libhivex has open), or nothing.
std::optional<std::vector<std::uint8_t>> fileBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t block[1 << 16];
  ssize_t n = 0;
  while ((n = ::read(fd, block, sizeof block)) > 0) out.insert(out.end(), block, block + n);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && done == bytes.size();
}

// Whether a cell in use of at least `least` bytes starts at the file offset `at` of `hive`.
bool cellInUse(const std::vector<std::uint8_t>& hive, std::size_t at, std::size_t least) {
  return bytes::within(at, 4, hive.size()) &&
         cellFits(at, static_cast<std::int32_t>(bytes::le32(&hive[at])), least, hive.size());
}

// Whether libhivex can delete the key whose cell is at `node` without writing outside the
// hive: it lowers the count of the key's security record, and where that was the record's
// last user, it links the record's neighbours in their chain to each other through offsets
// it does not check.  So the record and both neighbours must be security records ("sk",
// up to their count) inside the file; a key with none is sound.
bool securityRecordSound(const HiveCells& cells, std::size_t node) {
  constexpr std::size_t kNkFields = 0x38, kSkFields = 0x18;
  const auto key = cells.cell(node, kNkFields);
  if (!key) return false;
  const std::uint32_t sk = bytes::le32(key->data() + 0x30);
  if (sk == 0xFFFFFFFF) return true;
  const auto record = [&](std::size_t at) {
    auto fields = cells.cell(at, kSkFields);
    if (fields && ((*fields)[4] != 's' || (*fields)[5] != 'k')) fields.reset();
    return fields;
  };
  const auto own = record(std::size_t{sk} + kBins);
  return own && record(std::size_t{bytes::le32(own->data() + 8)} + kBins) &&
         record(std::size_t{bytes::le32(own->data() + 12)} + kBins);
}

// The hive's bytes with the value whose cell is at `value` taken out of the value list of
// the key whose cell is at `node` (libhivex's handles are the cells' offsets in the file),
// as Windows deletes a value: the list loses the entry, the key counts one value fewer and
// is stamped with `now` (a FILETIME), and the base block's sequence numbers, time and
// checksum are those of a new, complete write.  The value's own cells are left, no longer
// referenced.  Nothing when the records are not where and what they should be.
std::optional<std::vector<std::uint8_t>> withoutValue(std::vector<std::uint8_t> hive, std::size_t node,
                                                      std::size_t value, std::uint64_t now) {
  const auto cellAt = [&](std::size_t at, std::size_t least) { return cellInUse(hive, at, least); };
  if (hive.size() < kBins) return std::nullopt;
  if (!cellAt(node, 0x30) || hive[node + 4] != 'n' || hive[node + 5] != 'k') return std::nullopt;
  const std::uint32_t count = bytes::le32(&hive[node + 0x28]);
  const std::size_t list = std::size_t{bytes::le32(&hive[node + 0x2C])} + kBins;
  if (count == 0 || count > (hive.size() / 4) || !cellAt(list, 4 + std::size_t{count} * 4)) return std::nullopt;
  std::size_t found = count;
  for (std::size_t i = 0; i < count && found == count; ++i) {
    if (std::size_t{bytes::le32(&hive[list + 4 + 4 * i])} + kBins == value) found = i;
  }
  if (found == count) return std::nullopt;
  std::copy(hive.begin() + static_cast<std::ptrdiff_t>(list + 4 + 4 * (found + 1)),
            hive.begin() + static_cast<std::ptrdiff_t>(list + 4 + 4 * std::size_t{count}),
            hive.begin() + static_cast<std::ptrdiff_t>(list + 4 + 4 * found));
  bytes::put32(&hive[list + 4 + 4 * (std::size_t{count} - 1)], 0);
  bytes::put32(&hive[node + 0x28], count - 1);
  if (count == 1) bytes::put32(&hive[node + 0x2C], 0xFFFFFFFF);
  bytes::put64(&hive[node + 8], now);
  // The base block: both sequence numbers one further (equal: a write that was finished).
  const std::uint32_t sequence = bytes::le32(&hive[4]) + 1;
  bytes::put32(&hive[4], sequence);
  bytes::put32(&hive[8], sequence);
  for (std::uint64_t stamp = now;; ++stamp) {
    bytes::put64(&hive[12], stamp);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 0x1FC; i += 4) sum ^= bytes::le32(&hive[i]);
    // Windows stores 0 and 0xFFFFFFFF as 1 and 0xFFFFFFFE, which libhivex would not take:
    // another moment's stamp gives a sum both read alike.
    if (sum == 0 || sum == 0xFFFFFFFF) continue;
    bytes::put32(&hive[0x1FC], sum);
    return hive;
  }
}

std::u16string joinKey(const KeyPath& key) {
  std::u16string out;
  for (const auto& part : key) {
    if (!out.empty()) out += u'\\';
    out += part;
  }
  return out;
}

}  // namespace

// Empty pieces are dropped, so leading, trailing and doubled backslashes do no harm: A\\B gives A
// and B. An empty path gives no parts, which find takes as the root.
KeyPath splitKeyPath(std::u16string_view path) {
  KeyPath parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    // When no backslash is left, end is the path's size, so start moves one past it and the loop
    // stops.
    start = end + 1;
  }
  return parts;
}

// Decodes UTF-8 without ever failing: a byte that starts no valid sequence becomes the character
// of the same number. The bytes C3 A9 give (3 << 6) | 0x29 = U+00E9, and a lone E9 gives U+00E9
// too.
std::u16string fromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t extra = lead >= 0xF0 && lead < 0xF8 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // Without this, leads from F8 up would pass the E0 test above and count as the start of three
    // bytes.
    if (lead >= 0xF8 || (lead >= 0x80 && lead < 0xC0)) extra = 0;
    std::uint32_t code = extra == 3 ? lead & 0x07u : extra == 2 ? lead & 0x0Fu : extra == 1 ? lead & 0x1Fu : lead;
    bool valid = lead < 0x80 || extra > 0;
    // i + extra is the index of the sequence's last byte, so a sequence that ends exactly at the
    // end of the text is still accepted.
    if (extra > 0 && i + extra < text.size()) {
      for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<std::uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80) valid = false;
        code = (code << 6) | (next & 0x3Fu);
      }
      // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
      static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
      if (code < kLeast[extra] || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) valid = false;
    } else if (extra > 0) {
      valid = false;
    }
    if (!valid) {
      // Only the lead byte is consumed, so the bytes after it are decoded afresh: C3 41 gives
      // U+00C3 and then A.
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    appendUtf16(out, code);
    i += extra + 1;
  }
  return out;
}

Hive::Hive(VolumeFiles& volume, VolumePath file) : volume_(volume), file_(std::move(file)) { load(); }

// Defined here because destroying the unique_ptr needs Handle to be a complete type.
Hive::~Hive() = default;

std::string Hive::displayPath() const {
  std::string out;
  for (const auto& part : file_) out += (out.empty() ? "" : "/") + part;
  return out;
}

void Hive::fail(std::string reason) {
  hive_.reset();
  problem_ = "hive unreadable: " + std::move(reason);
}

// Serves both as first load and as undo. It replaces the handle, so node numbers found before the
// call must not be used after it.
void Hive::load() {
  hive_.reset();
  problem_.clear();
  opened_ = volume_.open(file_);
  if (!opened_) return fail("the file cannot be opened");
  stamp_ = opened_->stamp();
  // The write flag is needed for the later edits and for hivex_commit.
  std::string reason = examine(opened_->hivexPath(), HIVEX_OPEN_WRITE, hive_);
  if (!reason.empty()) fail(std::move(reason));
}

std::string Hive::examine(const std::string& path, int flags, std::unique_ptr<Handle>& out) {
  out.reset();
  // The base block first: libhivex reads a dirty hive without a word.
  std::uint8_t base[512] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "the file cannot be opened";
  std::size_t got = 0;
  while (got < sizeof base) {
    const ssize_t n = ::read(fd, base + got, sizeof base - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof base || std::memcmp(base, "regf", 4) != 0) return "no hive base block";
  const std::uint32_t primary = bytes::le32(base + 4);
  const std::uint32_t secondary = bytes::le32(base + 8);
  if (primary != secondary) {
    return "dirty, its sequence numbers " + std::to_string(primary) + " and " + std::to_string(secondary) +
           " differ (the rest of its last write is in its .LOG1/.LOG2 files)";
  }

  errno = 0;
  hive_h* h = hivex_open(path.c_str(), flags);
  if (!h) return "libhivex cannot open it (" + errorText(errno) + ")";
  auto handle = std::make_unique<Handle>(h);

  // Every key once, no deeper than Windows nests, every value readable.
  const hive_node_h root = hivex_root(h);
  if (!root) return "no root key";
  std::unordered_set<hive_node_h> seen{root};
  std::vector<std::pair<hive_node_h, std::size_t>> pending{{root, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    errno = 0;
    const CBuffer<char> name(hivex_node_name(h, node));
    if (!name) return "a key name cannot be read (" + errorText(errno) + ")";
    const CBuffer<hive_value_h> values(hivex_node_values(h, node));
    if (!values) return "the value list of a key cannot be read (" + errorText(errno) + ")";
    for (const hive_value_h* v = values.get(); *v; ++v) {
      if (!readEntry(h, *v, path)) return "a value cannot be read (" + errorText(errno) + ")";
    }
    const CBuffer<hive_node_h> children(hivex_node_children(h, node));
    if (!children) return "the subkey list of a key cannot be read (" + errorText(errno) + ")";
    for (const hive_node_h* c = children.get(); *c; ++c) {
      if (!seen.insert(*c).second) return "a key is reached twice (a cycle in its keys)";
      if (depth + 1 > kMaxKeyDepth) return "keys nested deeper than " + std::to_string(kMaxKeyDepth);
      pending.emplace_back(*c, depth + 1);
    }
  }
  out = std::move(handle);
  return {};
}

// Finds a direct subkey without regard to case. The hive must be loaded, since hive_ is used
// unchecked.
std::optional<Hive::Node> Hive::child(Node parent, std::u16string_view name) const {
  hive_h* h = hive_->h;
  if (isAscii(name)) {
    // libhivex matches ASCII names without regard to case itself.
    errno = 0;
    const hive_node_h found = hivex_node_get_child(h, parent, toValidUtf8(name).c_str());
    if (found) return found;
    // A zero result with errno still 0 means no such child. With errno set the lookup itself
    // failed, and the full scan below is tried instead.
    if (errno == 0) {
      // Not found by its own rule; a name stored with other letters may still match ours.
      const CBuffer<hive_node_h> children(hivex_node_children(h, parent));
      if (!children) return std::nullopt;
      for (const hive_node_h* c = children.get(); *c; ++c) {
        const std::u16string candidate = nodeName(h, *c);
        // Names that are all ASCII were already ruled out by libhivex, so only the others are
        // compared.
        if (!isAscii(candidate) && equalsNoCase(candidate, name)) return *c;
      }
      return std::nullopt;
    }
  }
  const CBuffer<hive_node_h> children(hivex_node_children(h, parent));
  if (!children) return std::nullopt;
  for (const hive_node_h* c = children.get(); *c; ++c) {
    if (equalsNoCase(nodeName(h, *c), name)) return *c;
  }
  return std::nullopt;
}

// An empty path gives the root. An unreadable hive and a missing key both give nullopt.
std::optional<Hive::Node> Hive::find(const KeyPath& key) const {
  if (!hive_) return std::nullopt;
  Node node = hivex_root(hive_->h);
  for (const auto& part : key) {
    const auto next = child(node, part);
    if (!next) return std::nullopt;
    node = *next;
  }
  return node;
}

bool Hive::hasKey(const KeyPath& key) const { return find(key).has_value(); }

// A key without subkeys gives an empty list; nullopt means the key or its list could not be had.
std::optional<std::vector<std::u16string>> Hive::subkeys(const KeyPath& key) const {
  const auto node = find(key);
  if (!node) return std::nullopt;
  const CBuffer<hive_node_h> children(hivex_node_children(hive_->h, *node));
  if (!children) return std::nullopt;
  std::vector<std::u16string> names;
  for (const hive_node_h* c = children.get(); *c; ++c) names.push_back(nodeName(hive_->h, *c));
  return names;
}

std::optional<std::vector<os::RegistryEntry>> Hive::values(const KeyPath& key) const {
  const auto node = find(key);
  if (!node) return std::nullopt;
  const CBuffer<hive_value_h> list(hivex_node_values(hive_->h, *node));
  if (!list) return std::nullopt;
  std::vector<os::RegistryEntry> out;
  for (const hive_value_h* v = list.get(); *v; ++v) {
    auto entry = readEntry(hive_->h, *v, opened_->hivexPath());
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<os::RegistryEntry> Hive::value(const KeyPath& key, std::u16string_view name) const {
  const auto all = values(key);
  if (!all) return std::nullopt;
  for (auto& entry : *all) {
    if (equalsNoCase(entry.name, name)) return std::move(entry);
  }
  return std::nullopt;
}

// Must come before the node lookup of a change, because it may reload the hive and so replace the
// handle.
bool Hive::prepareChange() {
  if (!readable()) return false;
  const auto now = volume_.stamp(file_);
  if (!now) {
    fail("the file is gone");
    return false;
  }
  if (*now != stamp_) load();  // changed by someone else: build on what is there now
  if (!readable()) return false;
  if (listener_ && !originalKept_) {
    // Runs after the reload, so the listener is given the file as it is now. If it refuses, the
    // change is dropped and the next one asks again.
    if (!listener_->keepOriginal(*this, *opened_)) return false;
    originalKept_ = true;
  }
  return true;
}

bool Hive::commit() {
  // The new file is read back whole before it takes the old one's place: a hive that
  // libhivex wrote but cannot read again never reaches the volume.
  const auto replacement = volume_.replacement(file_);
  std::unique_ptr<Handle> check;
  // The order matters: write the new file, examine it, and only then replace the old one. The
  // first step that fails skips the rest.
  if (!replacement || hivex_commit(hive_->h, replacement->hivexPath().c_str(), 0) != 0 ||
      !examine(replacement->hivexPath(), 0, check).empty() || !volume_.replace(file_, *replacement)) {
    load();  // the file is as it was: so is the hive
    return false;
  }
  // The stamp must be that of the new file, or the next prepareChange would take this write for
  // someone else's.
  opened_ = volume_.open(file_);
  if (!opened_) {
    fail("the file cannot be opened after a change");
    return false;
  }
  stamp_ = opened_->stamp();
  return true;
}

bool Hive::removeFromList(Node node, std::u16string_view name) {
  const std::string path = opened_->hivexPath();
  std::optional<hive_value_h> value;
  if (const CBuffer<hive_value_h> list(hivex_node_values(hive_->h, node)); list) {
    for (const hive_value_h* v = list.get(); *v && !value; ++v) {
      if (const auto listed = valueName(hive_->h, *v, path); listed && equalsNoCase(*listed, name)) value = *v;
    }
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100) +
                   kFileTimeOfUnixEpoch;
  auto current = value ? fileBytes(path) : std::nullopt;
  const auto changed = current ? withoutValue(std::move(*current), node, *value, now) : std::nullopt;
  // As a commit: the new file is read back whole before it takes the old one's place.
  const auto replacement = changed ? volume_.replacement(file_) : nullptr;
  std::unique_ptr<Handle> check;
  const bool done = replacement && writeFile(replacement->hivexPath(), *changed) &&
                    examine(replacement->hivexPath(), 0, check).empty() && volume_.replace(file_, *replacement);
  load();
  return done && readable();
}

void Hive::notify(HiveChange change) {
  if (listener_) listener_->changed(*this, change);
}

os::RegResult Hive::setValue(const KeyPath& key, const os::RegistryEntry& entry) {
  if (!prepareChange()) return os::RegResult::failed;
  const auto node = find(key);
  if (!node) return os::RegResult::notFound;
  auto all = values(key);
  if (!all) return os::RegResult::failed;
  // libhivex writes every value of the key anew: none may come out under another name.
  if (!writableName(entry.name) ||
      !std::all_of(all->begin(), all->end(), [](const os::RegistryEntry& v) { return writableName(v.name); })) {
    return os::RegResult::failed;
  }
  auto before = value(key, entry.name);
  // An existing value keeps its name as spelled, as on Windows.
  os::RegistryEntry stored = entry;
  if (before) stored.name = before->name;
  const std::string name = toValidUtf8(stored.name);
  const hive_set_value v = setValueOf(name, stored);
  if (hivex_node_set_value(hive_->h, *node, &v, 0) != 0) {
    load();
    return os::RegResult::failed;
  }
  if (!commit()) return os::RegResult::failed;
  notify({HiveChange::Kind::valueSet, joinKey(key), stored.name, std::move(before), stored});
  return os::RegResult::ok;
}

os::RegResult Hive::deleteValue(const KeyPath& key, std::u16string_view name) {
  if (!prepareChange()) return os::RegResult::failed;
  const auto node = find(key);
  if (!node) return os::RegResult::notFound;
  auto all = values(key);
  if (!all) return os::RegResult::failed;
  std::optional<os::RegistryEntry> before;
  std::vector<os::RegistryEntry> kept;
  for (auto& entry : *all) {
    if (!before && equalsNoCase(entry.name, name)) before = std::move(entry);
    else kept.push_back(std::move(entry));
  }
  if (!before) return os::RegResult::notFound;
  // libhivex has no call that deletes one value: the key's values are set again without it.
  // Where one of them has a name libhivex would write as another, the value is taken out of
  // the key's list in the file itself instead, and the others stay exactly as they are.
  if (!std::all_of(kept.begin(), kept.end(), [](const os::RegistryEntry& v) { return writableName(v.name); })) {
    if (!removeFromList(*node, before->name)) return os::RegResult::failed;
    notify({HiveChange::Kind::valueDeleted, joinKey(key), before->name, std::move(before), std::nullopt});
    return os::RegResult::ok;
  }
  std::vector<std::string> names;
  names.reserve(kept.size());
  for (const auto& entry : kept) names.push_back(toValidUtf8(entry.name));
  std::vector<hive_set_value> set;
  for (std::size_t i = 0; i < kept.size(); ++i) set.push_back(setValueOf(names[i], kept[i]));
  if (hivex_node_set_values(hive_->h, *node, set.size(), set.data(), 0) != 0) {
    load();
    return os::RegResult::failed;
  }
  if (!commit()) return os::RegResult::failed;
  notify({HiveChange::Kind::valueDeleted, joinKey(key), before->name, std::move(before), std::nullopt});
  return os::RegResult::ok;
}

os::RegResult Hive::createKey(const KeyPath& key, bool& created) {
  created = false;
  // An existing key is a success that leaves `created` false and does not touch the file.
  if (find(key)) return readable() ? os::RegResult::ok : os::RegResult::failed;
  if (key.size() > kMaxKeyDepth || !prepareChange()) return os::RegResult::failed;
  Node node = hivex_root(hive_->h);
  for (const auto& part : key) {
    if (const auto next = child(node, part)) {
      node = *next;
      continue;
    }
    if (part.empty()) {
      // Parts before this one may already have been added in memory; reloading drops them.
      load();
      return os::RegResult::failed;
    }
    const hive_node_h added = hivex_node_add_child(hive_->h, node, toValidUtf8(part).c_str());
    if (!added) {
      load();
      return os::RegResult::failed;
    }
    node = added;
    created = true;
  }
  // Reached when the reload in prepareChange brought in a key that was missing before, so there is
  // nothing to write.
  if (!created) return os::RegResult::ok;
  if (!commit()) {
    created = false;
    return os::RegResult::failed;
  }
  // One notification with the full path, even when several levels were added.
  notify({HiveChange::Kind::keyCreated, joinKey(key), {}, std::nullopt, std::nullopt});
  return os::RegResult::ok;
}

os::RegResult Hive::deleteKey(const KeyPath& key) {
  if (!readable()) return os::RegResult::failed;
  if (key.empty()) return os::RegResult::accessDenied;
  // Refused before the hive is kept for a change that will not be made (and asked again
  // below, on the hive as it is once read again).
  if (const auto found = find(key); !found) {
    return os::RegResult::notFound;
  } else if (hivex_node_nr_children(hive_->h, *found) != 0) {
    return os::RegResult::accessDenied;
  }
  if (!prepareChange()) return os::RegResult::failed;
  const auto node = find(key);
  if (!node) return os::RegResult::notFound;
  if (hivex_node_nr_children(hive_->h, *node) != 0) return os::RegResult::accessDenied;
  auto values = this->values(key);
  if (!values) return os::RegResult::failed;
  // A hive is read whole before a change is made in it, but libhivex's deletion relies on
  // records no reading touches: they are checked in the file (which holds what libhivex has
  // read: every change is committed or dropped).
  if (!securityRecordSound(HiveCells(opened_->hivexPath()), *node)) {
    return os::RegResult::failed;
  }
  // Told as the hive spells it, so that a restore makes the key again under its own name.
  KeyPath spelled;
  for (Node at = *node; at && at != hivex_root(hive_->h); at = hivex_node_parent(hive_->h, at)) {
    spelled.insert(spelled.begin(), nodeName(hive_->h, at));
  }
  if (hivex_node_delete_child(hive_->h, *node) != 0) {
    load();
    return os::RegResult::failed;
  }
  if (!commit()) return os::RegResult::failed;
  notify({HiveChange::Kind::keyDeleted, joinKey(spelled), {}, std::nullopt, std::nullopt, std::move(*values)});
  return os::RegResult::ok;
}

}  // namespace purgant::hive
