// The hives of an offline Windows, found on its volume without regard to case:
// config/SOFTWARE, config/SYSTEM and config/DEFAULT under the system folder, and each
// profile's NTUSER.DAT with its UsrClass.dat where there is one.
//
// Profiles are the folders that ProfileList names (the ProfileImagePath of each
// SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\<SID>), in its order, then
// every other folder of the profile folders ("Users", "Documents and Settings") that holds
// an NTUSER.DAT, named by the folder since no SID is known for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/hive/Hive.h"
#include "os/hive/VolumeFiles.h"

namespace purgant::hive {

struct HiveLayout {
  // The system folder, e.g. {"Windows", "System32"} (matched without regard to case).
  VolumePath systemFolder;
  // The folders that hold profile folders.
  std::vector<VolumePath> profileFolders = {{"Users"}, {"Documents and Settings"}};
};

struct Profile {
  std::u16string name;  // its SID, or its folder's name when no SID names it
  bool sidKnown = false;
  VolumePath folder;
  Hive* user = nullptr;     // NTUSER.DAT
  Hive* classes = nullptr;  // UsrClass.dat, or none
};

class HiveSet {
 public:
  HiveSet(VolumeFiles& volume, const HiveLayout& layout);

  Hive* software() const { return software_; }
  Hive* system() const { return system_; }
  Hive* defaultUser() const { return default_; }
  const std::vector<Profile>& profiles() const { return profiles_; }
  // Every hive found, readable or not.
  std::vector<Hive*> all() const;
  void setListener(HiveChangeListener* listener);

 private:
  Hive* add(const VolumePath& file);
  void findProfiles(VolumeFiles& volume, const HiveLayout& layout, const VolumePath& windowsFolder);

  VolumeFiles& volume_;
  std::vector<std::unique_ptr<Hive>> hives_;
  Hive* software_ = nullptr;
  Hive* system_ = nullptr;
  Hive* default_ = nullptr;
  std::vector<Profile> profiles_;
};

// `path` as the volume spells it, each name found without regard to case (an exact match
// first); nothing when a level is missing.  The last name may be a file.
std::optional<VolumePath> findOnVolume(VolumeFiles& volume, const VolumePath& path);

}  // namespace purgant::hive
