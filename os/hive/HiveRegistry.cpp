/*
 * Answers registry calls from offline hive files. A call turns its handle and subkey into a
 * logical path (logical), maps that path to places in hives (locate), narrows them to the readable
 * hives that hold the key (present), and then reads or changes those. An open handle stands for a
 * path and no hive state, so it is mapped afresh when used and follows later changes and a new
 * profile binding. Calls that use the handle maps or the binding hold m_ throughout; the private
 * helpers count on that and must not lock it again. Merged contents are cached per handle and
 * stamped with generation_, which has to move on after a change.
 */
#include "os/hive/HiveRegistry.h"

#include <algorithm>
#include <cstdio>

#include "base/Bytes.h"
#include "base/Text.h"

namespace purgant::hive {

using os::KeyHandle;
using os::RegResult;

namespace {

// Root handles lie far above 0x1000, where nextHandle_ starts, so isRoot tells them from opened
// keys by range alone, with no entry in keys_.
constexpr KeyHandle kRootBase = 0x80000000u;
// A handle in this range is cast to RootKey unchecked; one that locate has no case for ends in its
// default and gets no places.
constexpr std::size_t kRoots = 16;

bool isRoot(KeyHandle h) { return h >= kRootBase && h < kRootBase + kRoots; }

// A `from` at or past the end gives the empty path, which is the hive's own root: tail({SOFTWARE},
// 1) is {}, while tail({SOFTWARE, Classes}, 1) is {Classes}.
KeyPath tail(const KeyPath& path, std::size_t from) {
  return from >= path.size() ? KeyPath{} : KeyPath(path.begin() + static_cast<std::ptrdiff_t>(from), path.end());
}

KeyPath prefixed(KeyPath head, const KeyPath& rest) {
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

// The worst of several hives' answers to one change.
RegResult worse(RegResult a, RegResult b) {
  // Ranks, not enum values, decide the order. On equal rank the earlier answer stays, so of two
  // answers of rank 3 the first hive's is reported.
  const auto rank = [](RegResult r) {
    switch (r) {
      case RegResult::ok: return 0;
      case RegResult::notFound: return 1;
      case RegResult::accessDenied: return 2;
      default: return 3;
    }
  };
  return rank(b) > rank(a) ? b : a;
}

}  // namespace

// Handles already open follow the new binding, since they hold logical paths; moving generation_
// on discards what was merged under the old one. An index past the last profile matches none.
void HiveRegistry::bindCurrentUser(std::optional<std::size_t> profile) {
  std::lock_guard l(m_);
  boundProfile_ = profile;
  ++generation_;
}

KeyHandle HiveRegistry::rootKey(os::RootKey root) { return kRootBase + static_cast<KeyHandle>(root); }

// Builds a path without asking whether the key exists. A handle to HKEY_LOCAL_MACHINE\Software
// with "Microsoft\Windows" gives {Software, Microsoft, Windows}; an empty subkey gives the
// handle's own key. Nothing is returned for a handle that is neither a root nor open.
std::optional<HiveRegistry::LogicalKey> HiveRegistry::logical(KeyHandle parent, std::u16string_view subkey) {
  LogicalKey key;
  if (isRoot(parent)) {
    key.root = static_cast<os::RootKey>(parent - kRootBase);
  } else {
    const auto it = keys_.find(parent);
    if (it == keys_.end()) return std::nullopt;
    key = it->second;
  }
  const KeyPath more = splitKeyPath(subkey);
  key.path.insert(key.path.end(), more.begin(), more.end());
  return key;
}

std::optional<std::u16string> HiveRegistry::currentControlSet() const {
  Hive* system = hives_.system();
  if (!system || !system->readable()) return std::nullopt;
  const auto current = system->value({u"Select"}, u"Current");
  // The size is checked before le32 reads four bytes from the data.
  if (!current || current->type != os::REG_DWORD || current->data.size() != 4) return std::nullopt;
  char name[32];
  // The number is padded to three digits: 1 gives ControlSet001, 12 gives ControlSet012. Even a
  // ten-digit value needs 21 bytes with its terminator, within the 32.
  std::snprintf(name, sizeof name, "ControlSet%03u", static_cast<unsigned>(bytes::le32(current->data.data())));
  return widen(name);
}

void HiveRegistry::placeInProfile(const Profile& profile, const KeyPath& path, std::vector<Place>& places) const {
  // Software alone stays in the user hive; from Software\Classes on, both names are dropped, so
  // Software\Classes\.txt becomes .txt at the root of the classes hive.
  if (profile.classes && path.size() >= 2 && equalsNoCase(path[0], u"Software") && equalsNoCase(path[1], u"Classes")) {
    places.push_back({profile.classes, tail(path, 2)});
  } else {
    places.push_back({profile.user, path});
  }
}

// Maps names without testing that the key is there; present does that. The order of the places
// carries meaning: queryValue answers from the first that has the value, and createInFirst cuts
// the list to its first entry.
HiveRegistry::Located HiveRegistry::locate(const LogicalKey& key) const {
  Located out;
  const KeyPath& path = key.path;
  const auto& profiles = hives_.profiles();
  const auto bound = [&](std::size_t i) { return !boundProfile_ || *boundProfile_ == i; };
  // SYSTEM's CurrentControlSet as the control set it stands for (left as it is while the
  // hive cannot be read, so that the place still names the hive).
  const auto systemPlace = [&](KeyPath rest) {
    // With Current at 1, {CurrentControlSet, Services} becomes {ControlSet001, Services}. If
    // SYSTEM is readable but names no usable set, no place is added, so opening the key answers
    // notFound and not unreadable.
    if (!rest.empty() && equalsNoCase(rest[0], u"CurrentControlSet")) {
      if (const auto set = currentControlSet()) rest[0] = *set;
      else if (hives_.system()->readable()) return;
    }
    out.places.push_back({hives_.system(), std::move(rest)});
  };

  switch (key.root) {
    // A first name that matches neither hive leaves the places empty without being a listing:
    // openKey then answers notFound and createKey accessDenied.
    case os::RootKey::localMachine:
      if (path.empty()) {
        out.listing = true;
        if (hives_.software()) out.listed.push_back(u"SOFTWARE");
        if (hives_.system()) out.listed.push_back(u"SYSTEM");
      } else if (equalsNoCase(path[0], u"SOFTWARE") && hives_.software()) {
        out.places.push_back({hives_.software(), tail(path, 1)});
      } else if (equalsNoCase(path[0], u"SYSTEM") && hives_.system()) {
        systemPlace(tail(path, 1));
      }
      break;
    case os::RootKey::currentConfig:
      // Going through systemPlace lets the CurrentControlSet put in front here be resolved like
      // one the caller named.
      if (hives_.system()) systemPlace(prefixed({u"CurrentControlSet", u"Hardware Profiles", u"Current"}, path));
      break;
    case os::RootKey::users:
      if (path.empty()) {
        out.listing = true;
        if (hives_.defaultUser()) out.listed.push_back(u".DEFAULT");
        for (const auto& profile : profiles) {
          out.listed.push_back(profile.name);
          if (profile.classes) out.listed.push_back(profile.name + u"_Classes");
        }
      } else if (equalsNoCase(path[0], u".DEFAULT") && hives_.defaultUser()) {
        out.places.push_back({hives_.defaultUser(), tail(path, 1)});
      } else {
        for (const auto& profile : profiles) {
          if (equalsNoCase(path[0], profile.name)) {
            placeInProfile(profile, tail(path, 1), out.places);
            break;
          }
          // Reaches the same hive as <SID>\Software\Classes does through placeInProfile, but with
          // one name to drop instead of two.
          if (profile.classes && equalsNoCase(path[0], profile.name + u"_Classes")) {
            out.places.push_back({profile.classes, tail(path, 1)});
            break;
          }
        }
      }
      break;
    case os::RootKey::currentUser:
      for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (bound(i)) placeInProfile(profiles[i], path, out.places);
      }
      break;
    case os::RootKey::classesRoot:
      if (hives_.software()) out.places.push_back({hives_.software(), prefixed({u"Classes"}, path)});
      for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (bound(i) && profiles[i].classes) out.places.push_back({profiles[i].classes, path});
      }
      // Without this, createKey would write a new class into the profiles' classes hives as well.
      out.createInFirst = true;
      break;
    default: break;
  }
  return out;
}

// Keeps the order of the places. An empty result can mean that the key is absent or that its hives
// cannot be read; callers tell these apart with anyReadable.
std::vector<HiveRegistry::Place> HiveRegistry::present(const Located& located) {
  std::vector<Place> out;
  for (const auto& place : located.places) {
    if (place.hive->readable() && place.hive->hasKey(place.path)) out.push_back(place);
  }
  return out;
}

// False also when there are no places at all, so callers that answer notFound for an unmapped key
// test for that separately.
bool HiveRegistry::anyReadable(const Located& located) {
  return std::any_of(located.places.begin(), located.places.end(),
                     [](const Place& place) { return place.hive->readable(); });
}

// A listing level has no places, so it yields nothing here even when a hive listed under it is
// unreadable.
std::vector<std::string> HiveRegistry::problems(KeyHandle parent, std::u16string_view subkey) {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  const auto key = logical(parent, subkey);
  if (!key) return out;
  for (const auto& place : locate(*key).places) {
    if (!place.hive->readable()) out.push_back(place.hive->displayPath() + ": " + place.hive->problem());
  }
  return out;
}

std::string HiveRegistry::whyUnavailable(KeyHandle parent, std::u16string_view subkey) {
  std::lock_guard l(m_);
  std::string why;
  const auto key = logical(parent, subkey);
  if (!key) return why;
  for (const auto& place : locate(*key).places) {
    const std::string& problem = place.hive->problem();
    // A readable hive has an empty problem and is passed over. Two profiles that fail for the same
    // reason give that reason once.
    if (problem.empty() || why.find(problem) != std::string::npos) continue;
    why += (why.empty() ? "" : "; ") + problem;
  }
  return why;
}

// Takes no lock, because hivesOf calls it while holding m_.
std::u16string HiveRegistry::windowsPath(const Hive& hive) const {
  std::u16string path = drive_;
  for (const std::string& name : hive.file()) path += u"\\" + fromUtf8(name);
  return path;
}

std::vector<std::u16string> HiveRegistry::hivesOf(KeyHandle parent, std::u16string_view subkey,
                                                  const std::u16string* value) {
  std::lock_guard l(m_);
  const auto key = logical(parent, subkey);
  if (!key) return {};
  const Located located = locate(*key);
  if (located.listing) return {};
  const std::vector<Place> places = present(located);
  std::vector<Place> chosen;
  // Hives that hold the value come first, matching setValue, which replaces a value where it
  // already is.
  if (value) {
    for (const Place& place : places) {
      if (place.hive->value(place.path, *value)) chosen.push_back(place);
    }
  }
  if (chosen.empty()) {
    // Falls back to the hives that hold the key, then to all it maps to, unreadable ones included.
    // The cut to one place is made for a new value or a new key; an existing key asked for without
    // a value keeps all its holders, since deleteKey acts on each of them.
    chosen = places.empty() ? located.places : places;
    if (located.createInFirst && (value || places.empty()) && chosen.size() > 1) chosen.resize(1);
  }
  std::vector<std::u16string> out;
  for (const Place& place : chosen) {
    std::u16string path = windowsPath(*place.hive);
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

// Numbers are not given back by closeKey, so a closed handle does not come to mean another key.
// Opening one key twice gives two handles, each to be closed.
KeyHandle HiveRegistry::newHandle(LogicalKey key) {
  const KeyHandle handle = nextHandle_++;
  keys_.emplace(handle, std::move(key));
  return handle;
}

RegResult HiveRegistry::openKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t, KeyHandle& out) {
  std::lock_guard l(m_);
  out = 0;
  const auto key = logical(parent, subkey);
  if (!key) return RegResult::failed;
  const Located located = locate(*key);
  // One readable hive without the key is enough for notFound; unreadable is kept for a key whose
  // hives all failed to load. On failure `out` stays 0.
  if (!located.listing && present(located).empty()) {
    return anyReadable(located) || located.places.empty() ? RegResult::notFound : RegResult::unreadable;
  }
  out = newHandle(*key);
  return RegResult::ok;
}

RegResult HiveRegistry::createKey(KeyHandle parent, std::u16string_view subkey, std::uint32_t, KeyHandle& out,
                                  bool& created) {
  std::lock_guard l(m_);
  out = 0;
  created = false;
  const auto key = logical(parent, subkey);
  // The subkey must name something, so a root or an open key cannot be "created" through an empty
  // path.
  if (!key || splitKeyPath(subkey).empty()) return RegResult::failed;
  const Located located = locate(*key);
  if (!located.listing) {
    std::vector<Place> targets;
    for (const auto& place : located.places) {
      if (place.hive->readable()) targets.push_back(place);
    }
    // For HKEY_CLASSES_ROOT a key found in one hive is not added to another. For HKEY_CURRENT_USER
    // the targets stay whole, so profiles that lack the key gain it.
    if (located.createInFirst && !present(located).empty()) targets.clear();  // opened where it is
    else if (located.createInFirst && targets.size() > 1) targets.resize(1);
    if (targets.empty() && present(located).empty()) {
      return located.places.empty() ? RegResult::accessDenied : RegResult::unreadable;
    }
    RegResult result = RegResult::ok;
    for (const auto& place : targets) {
      bool made = false;
      result = worse(result, place.hive->createKey(place.path, made));
      created = created || made;
    }
    if (created) ++generation_;
    // The key is looked up again after the attempts: if one profile's hive refuses and another
    // holds the key, the caller still gets a handle and ok.
    if (result != RegResult::ok && present(located).empty()) return result;
  }
  out = newHandle(*key);
  return RegResult::ok;
}

RegResult HiveRegistry::closeKey(KeyHandle key) {
  std::lock_guard l(m_);
  if (isRoot(key)) return RegResult::ok;
  // The cache entry goes with the handle, or contents_ would grow with keys that can no longer be
  // asked for.
  contents_.erase(key);
  return keys_.erase(key) ? RegResult::ok : RegResult::failed;
}

std::optional<HiveRegistry::Contents> HiveRegistry::contents(KeyHandle handle) {
  const auto cached = contents_.find(handle);
  // A different generation means that something changed since the merge, so it is built anew.
  if (cached != contents_.end() && cached->second.generation == generation_) return cached->second;
  const auto key = logical(handle, {});
  if (!key) return std::nullopt;
  const Located located = locate(*key);
  Contents merged;
  merged.generation = generation_;
  if (located.listing) {
    merged.subkeys = located.listed;
  } else {
    const auto places = present(located);
    // Reached when the key was deleted after it was opened; the handle itself remains until
    // closeKey.
    if (places.empty()) return std::nullopt;
    for (const auto& place : places) {
      // The first hive's spelling wins: {Run} followed by {run, Setup} merges to {Run, Setup}.
      for (auto& name : place.hive->subkeys(place.path).value_or(std::vector<std::u16string>{})) {
        const bool known = std::any_of(merged.subkeys.begin(), merged.subkeys.end(),
                                       [&](const std::u16string& other) { return equalsNoCase(other, name); });
        if (!known) merged.subkeys.push_back(std::move(name));
      }
      for (auto& value : place.hive->values(place.path).value_or(std::vector<os::RegistryEntry>{})) {
        // Keeping the first hive's value agrees with queryValue, which also stops at the first
        // hive that has the name.
        const bool known = std::any_of(merged.values.begin(), merged.values.end(),
                                       [&](const os::RegistryEntry& other) { return equalsNoCase(other.name, value.name); });
        if (!known) merged.values.push_back(std::move(value));
      }
    }
  }
  contents_[handle] = merged;
  return merged;
}

RegResult HiveRegistry::queryInfoKey(KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) {
  std::lock_guard l(m_);
  const auto merged = contents(key);
  if (!merged) return RegResult::failed;
  subkeys = static_cast<std::uint32_t>(merged->subkeys.size());
  values = static_cast<std::uint32_t>(merged->values.size());
  return RegResult::ok;
}

RegResult HiveRegistry::enumValue(KeyHandle key, std::uint32_t index, std::size_t nameCapacity,
                                  std::size_t dataCapacity, os::RegistryEntry& out) {
  std::lock_guard l(m_);
  out = {};
  const auto merged = contents(key);
  if (!merged) return RegResult::failed;
  // The index counts in the merged list, which is rebuilt after a change: once value 0 is deleted,
  // the former value 1 answers to index 0.
  if (index >= merged->values.size()) return RegResult::noMoreItems;
  const auto& value = merged->values[index];
  out.type = value.type;
  // The name's capacity counts its terminator, so "Run" needs 4; the data's does not. If one of
  // them does not fit, the type and the one that fits are still filled in.
  const bool nameFits = value.name.size() + 1 <= nameCapacity;
  const bool dataFits = value.data.size() <= dataCapacity;
  if (nameFits) out.name = value.name;
  if (dataFits) out.data = value.data;
  return nameFits && dataFits ? RegResult::ok : RegResult::moreData;
}

RegResult HiveRegistry::enumKey(KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::u16string& out) {
  std::lock_guard l(m_);
  out.clear();
  const auto merged = contents(key);
  if (!merged) return RegResult::failed;
  if (index >= merged->subkeys.size()) return RegResult::noMoreItems;
  if (merged->subkeys[index].size() + 1 > nameCapacity) return RegResult::moreData;
  out = merged->subkeys[index];
  return RegResult::ok;
}

// `refused` is written only when nothing is returned. The Located goes back along with the places
// because setValue needs createInFirst.
std::optional<HiveRegistry::Reached> HiveRegistry::reach(KeyHandle key, RegResult onListing, RegResult& refused) {
  const auto logicalKey = logical(key, {});
  if (!logicalKey) {
    refused = RegResult::failed;
    return std::nullopt;
  }
  Reached reached{locate(*logicalKey), {}};
  if (reached.located.listing) {
    refused = onListing;
    return std::nullopt;
  }
  reached.places = present(reached.located);
  if (reached.places.empty()) {
    // The handle was opened earlier, so a key now missing from readable hives is failed, not
    // notFound.
    refused = anyReadable(reached.located) ? RegResult::failed : RegResult::unreadable;
    return std::nullopt;
  }
  return reached;
}

RegResult HiveRegistry::queryValue(KeyHandle key, std::u16string_view name, std::size_t capacity, std::uint32_t& type,
                                   std::vector<std::uint8_t>& data) {
  std::lock_guard l(m_);
  data.clear();
  RegResult refused = RegResult::failed;
  const auto reached = reach(key, RegResult::notFound, refused);
  if (!reached) return refused;
  for (const auto& place : reached->places) {
    auto value = place.hive->value(place.path, name);
    if (!value) continue;
    // The type is given even when the data is too large. The first hive with the value settles the
    // answer; later ones are not tried for a smaller one.
    type = value->type;
    if (value->data.size() > capacity) return RegResult::moreData;
    data = std::move(value->data);
    return RegResult::ok;
  }
  return RegResult::notFound;
}

RegResult HiveRegistry::setValue(KeyHandle key, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                                 std::size_t size) {
  std::lock_guard l(m_);
  RegResult refused = RegResult::failed;
  const auto reached = reach(key, RegResult::accessDenied, refused);
  if (!reached) return refused;
  std::vector<Place> targets;
  for (const auto& place : reached->places) {
    if (place.hive->value(place.path, name)) targets.push_back(place);
  }
  if (targets.empty()) {
    targets = reached->places;
    // reach has returned at least one place, so this resize can only shorten the list and never
    // adds a Place with a null hive.
    if (reached->located.createInFirst) targets.resize(1);
  }
  const os::RegistryEntry entry{std::u16string(name), type, std::vector<std::uint8_t>(data, data + size)};
  RegResult result = RegResult::ok;
  // A failure does not stop the loop: the remaining hives are still changed and the worst answer
  // is returned.
  for (const auto& place : targets) result = worse(result, place.hive->setValue(place.path, entry));
  // Moved on even after a failure, since some of the hives may have changed.
  ++generation_;
  return result;
}

RegResult HiveRegistry::deleteValue(KeyHandle key, std::u16string_view name) {
  std::lock_guard l(m_);
  RegResult refused = RegResult::failed;
  const auto reached = reach(key, RegResult::notFound, refused);
  if (!reached) return refused;
  bool found = false;
  RegResult result = RegResult::ok;
  for (const auto& place : reached->places) {
    // Hives without the value are skipped so that their notFound does not spoil the ok of those
    // that had it.
    if (!place.hive->value(place.path, name)) continue;
    found = true;
    result = worse(result, place.hive->deleteValue(place.path, name));
  }
  ++generation_;
  return found ? result : RegResult::notFound;
}

RegResult HiveRegistry::deleteKey(KeyHandle parent, std::u16string_view subkey) {
  std::lock_guard l(m_);
  const auto key = logical(parent, subkey);
  if (!key || splitKeyPath(subkey).empty()) return RegResult::failed;
  const Located located = locate(*key);
  if (located.listing) return RegResult::accessDenied;
  const auto places = present(located);
  if (places.empty()) {
    return anyReadable(located) || located.places.empty() ? RegResult::notFound : RegResult::unreadable;
  }
  RegResult result = RegResult::ok;
  // Hives are handled one by one: if the key has subkeys in the second of two profiles, it is gone
  // from the first and the answer is accessDenied.
  for (const auto& place : places) result = worse(result, place.hive->deleteKey(place.path));
  ++generation_;
  return result;
}

}  // namespace purgant::hive
