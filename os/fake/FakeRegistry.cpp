// FakeWindows: the registry.  Keys are found by name without regard to case; values keep
// their creation order; a key with subkeys cannot be deleted (as on the NT family).
#include <algorithm>

#include "base/Text.h"
#include "os/fake/FakeInternal.h"

namespace purgant::fake {

using os::KeyHandle;
using os::RegResult;

namespace {

// Keeps a registry in memory as one tree of FakeKey nodes per root, with children stored under
// upper-case names. An opened handle holds a root and a path instead of a node, and resolveKey
// walks that path again on each use, so a handle to a deleted key fails instead of dangling. Root
// handles are plain numbers, 16 values from this base on, and need no table entry. The calls that
// take a handle obey the deny flags of the keys, while those that take a root and a path set up or
// inspect the tree without them. All of them work under m_.
constexpr KeyHandle kRootBase = 0x80000000u;

// Empty parts are dropped, so "\A\\B\" gives A and B. An empty path gives no parts, which the
// walkers take as the starting key itself.
std::vector<std::u16string> splitKeyPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// An empty side adds no backslash, so a path below a root never starts with one because of the
// join.
std::u16string joinKeyPath(const std::u16string& parent, std::u16string_view sub) {
  if (parent.empty()) return std::u16string(sub);
  if (sub.empty()) return parent;
  return parent + u"\\" + std::u16string(sub);
}

// Low byte first, then a two-byte terminator: "A" becomes 41 00 00 00, and empty text becomes two
// zero bytes.
std::vector<std::uint8_t> wideBytes(const std::u16string& text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace

// A root is made on first use. Each lies in its own allocation, so its address stays the same when
// others are added.
FakeKey& FakeWindows::root(os::RootKey r) {
  auto& slot = roots_[r];
  if (!slot) slot = std::make_unique<FakeKey>();
  return *slot;
}

// Follows path from a given node, adding missing keys if create is set, else returning null at the
// first gap. One new part is enough to set created: with A present, "A\B" sets it, a second call
// does not. Deny flags are not looked at, so callers must check them.
FakeKey* FakeWindows::walkKey(FakeKey* from, std::u16string_view path, bool create, bool* created) {
  if (created) *created = false;
  FakeKey* node = from;
  for (const auto& part : splitKeyPath(path)) {
    const std::u16string upper = toUpper(part);
    auto it = node->children.find(upper);
    if (it == node->children.end()) {
      if (!create) return nullptr;
      auto child = std::make_unique<FakeKey>();
      // The first spelling is kept for enumKey; the upper-case form serves only for lookup.
      child->name = part;
      it = node->children.emplace(upper, std::move(child)).first;
      // childOrder must list the same keys as children, because enumKey takes its index from here
      // and looks the name up there.
      node->childOrder.push_back(upper);
      if (created) *created = true;
    }
    node = it->second.get();
  }
  return node;
}

// Returns null for an unknown handle, one of another kind, or a key that has since been deleted.
// The caller must hold m_ for as long as it uses the node.
FakeKey* FakeWindows::resolveKey(KeyHandle h) {
  if (h >= kRootBase && h < kRootBase + 16) return &root(static_cast<os::RootKey>(h - kRootBase));
  HandleObject* o = handle(h);
  if (!o || o->kind != HandleObject::Kind::key) return nullptr;
  return walkKey(&root(o->root), o->keyPath, false, nullptr);
}

// Creates whatever part of the path is missing and returns the last key; an empty path gives the
// root.
FakeKey& FakeWindows::addKey(os::RootKey r, const std::u16string& path) {
  std::lock_guard l(m_);
  return *walkKey(&root(r), path, true, nullptr);
}

// Never creates the key asked for; a missing one gives null.
FakeKey* FakeWindows::key(os::RootKey r, const std::u16string& path) {
  std::lock_guard l(m_);
  return walkKey(&root(r), path, false, nullptr);
}

void FakeWindows::setValue(os::RootKey r, const std::u16string& path, const std::u16string& name, std::uint32_t type,
                           std::vector<std::uint8_t> data) {
  std::lock_guard l(m_);
  FakeKey* k = walkKey(&root(r), path, true, nullptr);
  // A value that exists under any casing is overwritten in place, keeping its position and its
  // first spelling.
  for (auto& v : k->values) {
    if (equalsNoCase(v.name, name)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  k->values.push_back({name, type, std::move(data)});
}

void FakeWindows::setString(os::RootKey r, const std::u16string& path, const std::u16string& name,
                            const std::u16string& text, std::uint32_t type) {
  // Takes no lock of its own, since setValue does the whole change under m_.
  setValue(r, path, name, type, wideBytes(text));
}

std::optional<os::RegistryEntry> FakeWindows::value(os::RootKey r, const std::u16string& path,
                                                    const std::u16string& name) {
  std::lock_guard l(m_);
  FakeKey* k = walkKey(&root(r), path, false, nullptr);
  if (!k) return std::nullopt;
  for (auto& v : k->values) {
    // Hands back a copy, so later changes to the key do not reach it.
    if (equalsNoCase(v.name, name)) return v;
  }
  return std::nullopt;
}

KeyHandle FakeWindows::rootKey(os::RootKey r) { return kRootBase + static_cast<KeyHandle>(r); }

namespace {
// The key path (below its root) and root a handle stands for.
}  // namespace

// Checks denyOpen on each key passed on the way down, but not on the parent, which is already
// open. The walk stops at the first problem, so a missing key below a denied one reports access
// denied. An empty subkey gives a second handle to the parent.
RegResult FakeWindows::openKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t, KeyHandle& out) {
  std::lock_guard l(m_);
  out = 0;
  FakeKey* p = resolveKey(parent);
  if (!p) return RegResult::failed;
  FakeKey* node = p;
  for (const auto& part : splitKeyPath(subkey)) {
    const auto it = node->children.find(toUpper(part));
    if (it == node->children.end()) return RegResult::notFound;
    node = it->second.get();
    if (node->denyOpen) return RegResult::accessDenied;
  }
  auto object = std::make_shared<HandleObject>();
  object->kind = HandleObject::Kind::key;
  // The new handle stores its path from the root, not from the parent, so it keeps working after
  // the parent handle is closed.
  if (parent >= kRootBase && parent < kRootBase + 16) {
    object->root = static_cast<os::RootKey>(parent - kRootBase);
    object->keyPath = std::u16string(subkey);
  } else {
    // Cannot be null: resolveKey accepted this parent above and it is no root, so it is a key
    // handle in the table.
    HandleObject* po = handle(parent);
    object->root = po->root;
    object->keyPath = joinKeyPath(po->keyPath, subkey);
  }
  out = newHandle(object);
  return RegResult::ok;
}

RegResult FakeWindows::createKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t access, KeyHandle& out,
                                 bool& created) {
  std::lock_guard l(m_);
  out = 0;
  created = false;
  FakeKey* p = resolveKey(parent);
  if (!p) return RegResult::failed;
  if (subkey.empty()) return RegResult::failed;
  // Looked up first without creating, so that created stays false for an existing key and nothing
  // is added before the access check.
  FakeKey* existing = walkKey(p, subkey, false, nullptr);
  if (!existing) {
    // The nearest existing ancestor must allow writing.
    FakeKey* node = p;
    // For "A\B\C" with only A present, the loop stops at A, and A's denyWrite decides for both new
    // keys.
    for (const auto& part : splitKeyPath(subkey)) {
      const auto it = node->children.find(toUpper(part));
      if (it == node->children.end()) break;
      node = it->second.get();
    }
    if (node->denyWrite) return RegResult::accessDenied;
    walkKey(p, subkey, true, &created);
  } else if (existing->denyOpen) {
    return RegResult::accessDenied;
  }
  // Runs with m_ still held and locks it again, so m_ has to be a mutex that its owner may lock
  // repeatedly.
  return openKey(parent, subkey, access, out);
}

RegResult FakeWindows::closeKey(KeyHandle k) {
  std::lock_guard l(m_);
  // Closing a root succeeds and does nothing, so callers need not tell roots from opened keys.
  if (k >= kRootBase && k < kRootBase + 16) return RegResult::ok;
  HandleObject* o = handle(k);
  if (!o || o->kind != HandleObject::Kind::key) return RegResult::failed;
  // Drops only the handle; the key and other handles to it stay.
  handles_.erase(k);
  return RegResult::ok;
}

RegResult FakeWindows::queryInfoKey(KeyHandle k, std::uint32_t& subkeys, std::uint32_t& values) {
  std::lock_guard l(m_);
  FakeKey* node = resolveKey(k);
  if (!node) return RegResult::failed;
  subkeys = static_cast<std::uint32_t>(node->children.size());
  values = static_cast<std::uint32_t>(node->values.size());
  return RegResult::ok;
}

// The index follows creation order, and deleting a value moves the later ones down by one. Name
// and data are judged apart: whichever fits is filled in, and moreData tells that the other did
// not.
RegResult FakeWindows::enumValue(KeyHandle k, std::uint32_t index, std::size_t nameCapacity, std::size_t dataCapacity,
                                 os::RegistryEntry& out) {
  std::lock_guard l(m_);
  out = {};
  FakeKey* node = resolveKey(k);
  if (!node) return RegResult::failed;
  if (index >= node->values.size()) return RegResult::noMoreItems;
  const auto& v = node->values[index];
  out.type = v.type;
  // The extra place is for the terminator: "Path" needs a nameCapacity of 5. The data is measured
  // in bytes as stored.
  const bool nameFits = v.name.size() + 1 <= nameCapacity;
  const bool dataFits = v.data.size() <= dataCapacity;
  if (nameFits) out.name = v.name;
  if (dataFits) out.data = v.data;
  return nameFits && dataFits ? RegResult::ok : RegResult::moreData;
}

RegResult FakeWindows::enumKey(KeyHandle k, std::uint32_t index, std::size_t nameCapacity, std::u16string& out) {
  std::lock_guard l(m_);
  out.clear();
  FakeKey* node = resolveKey(k);
  if (!node) return RegResult::failed;
  if (index >= node->childOrder.size()) return RegResult::noMoreItems;
  // Goes through childOrder because children is ordered for lookup, not by creation.
  const std::u16string& name = node->children.at(node->childOrder[index])->name;
  if (name.size() + 1 > nameCapacity) return RegResult::moreData;
  out = name;
  return RegResult::ok;
}

RegResult FakeWindows::queryValue(KeyHandle k, std::u16string_view name, std::size_t capacity, std::uint32_t& type,
                                  std::vector<std::uint8_t>& data) {
  std::lock_guard l(m_);
  data.clear();
  FakeKey* node = resolveKey(k);
  if (!node) return RegResult::failed;
  for (const auto& v : node->values) {
    if (!equalsNoCase(v.name, name)) continue;
    // Set before the size check, so the caller learns the type even when the data does not fit.
    // The data is then left empty.
    type = v.type;
    if (v.data.size() > capacity) return RegResult::moreData;
    data = v.data;
    return RegResult::ok;
  }
  return RegResult::notFound;
}

RegResult FakeWindows::setValue(KeyHandle k, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                                std::size_t size) {
  std::lock_guard l(m_);
  FakeKey* node = resolveKey(k);
  if (!node) return RegResult::failed;
  // Only this key's own flag counts, not those of its ancestors.
  if (node->denyWrite) return RegResult::accessDenied;
  std::vector<std::uint8_t> bytes(data, data + size);
  for (auto& v : node->values) {
    if (equalsNoCase(v.name, name)) {
      v.type = type;
      v.data = std::move(bytes);
      return RegResult::ok;
    }
  }
  node->values.push_back({std::u16string(name), type, std::move(bytes)});
  return RegResult::ok;
}

RegResult FakeWindows::deleteValue(KeyHandle k, std::u16string_view name) {
  std::lock_guard l(m_);
  FakeKey* node = resolveKey(k);
  if (!node) return RegResult::failed;
  const auto it = std::find_if(node->values.begin(), node->values.end(),
                               [&](const os::RegistryEntry& v) { return equalsNoCase(v.name, name); });
  // Checked before denyWrite, so a missing value in a write-protected key is reported as not
  // found.
  if (it == node->values.end()) return RegResult::notFound;
  if (node->denyWrite) return RegResult::accessDenied;
  node->values.erase(it);
  return RegResult::ok;
}

RegResult FakeWindows::deleteKey(KeyHandle parent, std::u16string_view subkey) {
  std::lock_guard l(m_);
  FakeKey* p = resolveKey(parent);
  if (!p) return RegResult::failed;
  const auto parts = splitKeyPath(subkey);
  if (parts.empty()) return RegResult::failed;
  FakeKey* holder = p;
  // Walks to the key that holds the last part. For "A\B\C" it passes A and B and leaves C for the
  // lookup below.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto it = holder->children.find(toUpper(parts[i]));
    if (it == holder->children.end()) return RegResult::notFound;
    holder = it->second.get();
  }
  const std::u16string last = toUpper(parts.back());
  const auto it = holder->children.find(last);
  if (it == holder->children.end()) return RegResult::notFound;
  // Refuses a key that still has subkeys, so callers must delete from the bottom up. Values do not
  // prevent deletion. Both the key and its holder must allow writing.
  if (!it->second->children.empty() || it->second->denyWrite || holder->denyWrite) return RegResult::accessDenied;
  holder->children.erase(it);
  // The name must leave both containers; a leftover entry here would make the lookup in enumKey
  // throw.
  holder->childOrder.erase(std::find(holder->childOrder.begin(), holder->childOrder.end(), last));
  return RegResult::ok;
}

}  // namespace purgant::fake
