// The registry of the Windows purgant-scan cleans: the hives of its volume (os/hive) found
// through what the volume gives (hive::VolumeFiles: a FolderVolume for a folder, the volume's
// own reader for an image), answering the offline system's registry calls.
//
// Kept and journaled: before the first change to a hive, the hive file as it is is kept in
// the quarantine (a `hive` entry, completed after each change with what the run left); each
// value replaced or deleted and each key deleted is an entry of its own naming the hive,
// with the hive's own key (HKEY_LOCAL_MACHINE\Software\..., HKEY_USERS\<SID>\...), so that
// a restore puts it back into that hive and no other.  Values and keys the cleaning adds are
// not entries, as in the Windows program, whose restore leaves them: the hive's entry says
// the run added to it, and a restore then undoes its entries one by one instead of writing
// the kept hive back whole (which holds the hive without them).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "clean/Quarantine.h"
#include "os/hive/HiveRegistry.h"
#include "os/hive/HiveSet.h"

namespace purgant::offline {

class VolumeRegistry : public hive::HiveChangeListener {
 public:
  // The hives of `volume`, whose root is the drive `drive` ("C:") of the offline Windows.
  VolumeRegistry(std::unique_ptr<hive::VolumeFiles> volume, const hive::HiveLayout& layout, std::u16string drive);
  ~VolumeRegistry() override;
  VolumeRegistry(const VolumeRegistry&) = delete;
  VolumeRegistry& operator=(const VolumeRegistry&) = delete;

  os::RegistryApi& registry() { return registry_; }
  const hive::HiveSet& hives() const { return hives_; }
  // From now on every change is kept and journaled in `quarantine` (which must outlive the
  // changes); without it (a restore) changes are made unrecorded.
  void keepIn(Quarantine& quarantine);
  // The cleaning is over: the entry of each hive it changed is completed with what the run
  // left, fingerprinted once per hive rather than after each change (reading and hashing the
  // whole hive each time).  Until then an entry holds the kept original: after a run that did
  // not get here (a crash), the hive no longer matches it and a restore undoes its entries
  // one by one.
  void finish();
  // A hive's file as the offline system names it ("C:\Windows\System32\config\SOFTWARE").
  std::u16string windowsPath(const hive::Hive& hive) const;
  // The root and key that stand for the top of a hive: HKEY_LOCAL_MACHINE Software or System,
  // HKEY_USERS .DEFAULT, <SID> or <SID>_Classes.
  std::pair<std::u16string, std::u16string> keyOf(const hive::Hive& hive) const;

  bool keepOriginal(const hive::Hive& hive, const hive::HiveFile& original) override;
  void changed(const hive::Hive& hive, const hive::HiveChange& change) override;

 private:
  std::unique_ptr<hive::VolumeFiles> volume_;
  hive::HiveSet hives_;
  hive::HiveRegistry registry_;
  Quarantine* quarantine_ = nullptr;
  struct Kept {
    ChangeTicket ticket;
    bool changed = false;  // since the entry was last completed
  };
  std::map<const hive::Hive*, Kept> kept_;
};

}  // namespace purgant::offline
