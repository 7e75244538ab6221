/*
 * Builds the set of hives once, in the constructor: the three system hives under the system folder
 * first, then the user hives of each profile. The order matters because findProfiles reads
 * ProfileList out of software_, which has to be set by then. Each file goes through add, which
 * resolves its name on the volume and puts the Hive into hives_; software_, the other plain
 * pointers and those in profiles_ only borrow from there. What is missing leaves a null pointer or
 * no profile, not an error.
 */
#include "os/hive/HiveSet.h"

#include <algorithm>

#include "base/Bytes.h"
#include "base/Text.h"

namespace purgant::hive {

namespace {

// Relative to the root of the SOFTWARE hive, so it has no SOFTWARE level.
const KeyPath kProfileList = {u"Microsoft", u"Windows NT", u"CurrentVersion", u"ProfileList"};
const std::vector<VolumePath> kClassesFiles = {
    {"AppData", "Local", "Microsoft", "Windows", "UsrClass.dat"},
    {"Local Settings", "Application Data", "Microsoft", "Windows", "UsrClass.dat"},
};

// A ProfileImagePath ("%SystemDrive%\Users\bob", "C:\Documents and Settings\bob",
// "%SystemRoot%\ServiceProfiles\LocalService") as a path on the volume.
std::optional<VolumePath> profileFolderOf(std::u16string_view text, const VolumePath& windowsFolder) {
  // With windowsFolder {Windows}, %SystemRoot%\ServiceProfiles\LocalService becomes {Windows,
  // ServiceProfiles, LocalService}, while C:\Users\bob becomes {Users, bob}: the first part only
  // selects the starting folder, and a drive letter is not compared with anything.
  const KeyPath parts = splitKeyPath(text);
  if (parts.empty()) return std::nullopt;
  VolumePath path;
  const std::u16string& first = parts.front();
  if (equalsNoCase(first, u"%SystemDrive%") || (first.size() == 2 && first[1] == u':')) {
  } else if (equalsNoCase(first, u"%SystemRoot%") || equalsNoCase(first, u"%windir%")) {
    path = windowsFolder;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == u"." || parts[i] == u"..") return std::nullopt;
    path.push_back(toValidUtf8(parts[i]));
  }
  return path;
}

bool samePath(const VolumePath& a, const VolumePath& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const std::string& x, const std::string& y) { return equalsNoCase(fromUtf8(x), fromUtf8(y)); });
}

VolumePath joined(VolumePath base, const VolumePath& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

}  // namespace

std::optional<VolumePath> findOnVolume(VolumeFiles& volume, const VolumePath& path) {
  VolumePath found;
  for (const auto& wanted : path) {
    const auto entries = volume.list(found);
    if (!entries) return std::nullopt;
    const VolumeEntry* match = nullptr;
    // The scan goes on after a match in another case, since an exact one may still follow: with
    // users and Users both listed, asking for Users gives Users whichever comes first.
    for (const auto& entry : *entries) {
      if (entry.name == wanted) {
        match = &entry;
        break;
      }
      if (!match && equalsNoCase(fromUtf8(entry.name), fromUtf8(wanted))) match = &entry;
    }
    if (!match) return std::nullopt;
    found.push_back(match->name);
  }
  return found;
}

HiveSet::HiveSet(VolumeFiles& volume, const HiveLayout& layout) : volume_(volume) {
  const auto system = findOnVolume(volume, layout.systemFolder);
  VolumePath windowsFolder;
  if (system) {
    software_ = add(joined(*system, {"config", "SOFTWARE"}));
    system_ = add(joined(*system, {"config", "SYSTEM"}));
    default_ = add(joined(*system, {"config", "DEFAULT"}));
    // The parent of the system folder: {Windows, System32} gives {Windows}. An empty path has no
    // last name to drop, and end() - 1 would be out of range.
    windowsFolder.assign(system->begin(), system->end() - (system->empty() ? 0 : 1));
  }
  findProfiles(volume, layout, windowsFolder);
}

Hive* HiveSet::add(const VolumePath& file) {
  const auto found = findOnVolume(volume_, file);
  if (!found) return nullptr;
  hives_.push_back(std::make_unique<Hive>(volume_, *found));
  return hives_.back().get();
}

void HiveSet::findProfiles(VolumeFiles& volume, const HiveLayout& layout, const VolumePath& windowsFolder) {
  auto addProfile = [&](std::u16string name, bool sidKnown, const VolumePath& folder) {
    // The first profile to claim a folder keeps it, so the SID pass, which runs first, prevents a
    // second entry under the folder's name.
    for (const auto& known : profiles_) {
      if (samePath(known.folder, folder)) return;
    }
    Hive* user = add(joined(folder, {"NTUSER.DAT"}));
    if (!user) return;
    Hive* classes = nullptr;
    for (const auto& file : kClassesFiles) {
      if ((classes = add(joined(folder, file)))) break;
    }
    profiles_.push_back({std::move(name), sidKnown, folder, user, classes});
  };

  // The profiles Windows knows, by SID.
  if (software_ && software_->readable()) {
    for (const auto& sid : software_->subkeys(kProfileList).value_or(std::vector<std::u16string>{})) {
      KeyPath key = kProfileList;
      key.push_back(sid);
      const auto image = software_->value(key, u"ProfileImagePath");
      if (!image || (image->type != os::REG_SZ && image->type != os::REG_EXPAND_SZ)) continue;
      const auto folder = profileFolderOf(bytes::utf16le(image->data), windowsFolder);
      if (!folder) continue;
      if (const auto found = findOnVolume(volume, *folder)) addProfile(sid, true, *found);
    }
  }
  // Every other folder with a user hive, by its name.
  for (const auto& root : layout.profileFolders) {
    const auto folder = findOnVolume(volume, root);
    if (!folder) continue;
    auto entries = volume.list(*folder).value_or(std::vector<VolumeEntry>{});
    // Sorted so that the order of these profiles does not depend on how the volume lists them.
    std::sort(entries.begin(), entries.end(), [](const VolumeEntry& a, const VolumeEntry& b) { return a.name < b.name; });
    for (const auto& entry : entries) {
      if (entry.folder) addProfile(fromUtf8(entry.name), false, joined(*folder, {entry.name}));
    }
  }
}

// In the order found: the system hives, then each profile's NTUSER.DAT followed by its
// UsrClass.dat.
std::vector<Hive*> HiveSet::all() const {
  std::vector<Hive*> out;
  for (const auto& hive : hives_) out.push_back(hive.get());
  return out;
}

void HiveSet::setListener(HiveChangeListener* listener) {
  for (const auto& hive : hives_) hive->setListener(listener);
}

}  // namespace purgant::hive
