// The registry part of the seam over the hives of an offline Windows (HiveSet).
//
// The Windows keys map onto the hives:
//   HKEY_LOCAL_MACHINE\Software            SOFTWARE
//   HKEY_LOCAL_MACHINE\System              SYSTEM; its CurrentControlSet is the control set
//                                          that Select\Current names (ControlSet00N)
//   HKEY_CURRENT_CONFIG                    SYSTEM, CurrentControlSet\Hardware Profiles\Current
//   HKEY_USERS\.DEFAULT                    DEFAULT
//   HKEY_USERS\<SID>, <SID>_Classes        one profile's NTUSER.DAT, UsrClass.dat (<SID> is
//                                          the folder's name where no SID is known)
//   HKEY_CURRENT_USER                      every profile's NTUSER.DAT (offline there is no
//                                          current user), or one (bindCurrentUser)
//   HKEY_CLASSES_ROOT                      SOFTWARE\Classes, then each profile's UsrClass.dat
// and in a profile, Software\Classes is its UsrClass.dat where it has one, as on Windows.
// HKEY_LOCAL_MACHINE and HKEY_USERS themselves list the hives they hold and cannot change.
//
// A key that stands for several hives (HKEY_CURRENT_USER, HKEY_CLASSES_ROOT) answers
// reads with what the hives hold together: subkeys and values listed once by name, in hive
// order, a value read from the first hive that has it.  A change applies to each hive
// that holds the key: a value set where it is (everywhere the key is when no hive holds
// it), a value or key deleted wherever it is.  A new key of HKEY_CLASSES_ROOT goes to
// SOFTWARE\Classes, as on Windows; one of HKEY_CURRENT_USER to every profile.  Reads that
// test data before a change in one profile should go through HKEY_USERS\<SID>.
//
// A hive that cannot be read takes part in nothing: an operation that reaches only such
// hives answers RegResult::unreadable, and `problems` says why ("hive unreadable: ...") for
// the report.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/RegistryApi.h"
#include "os/hive/HiveSet.h"

namespace purgant::hive {

class HiveRegistry : public os::RegistryApi {
 public:
  // `drive` ("C:") is the drive whose root the hives' volume is, for naming their files.
  explicit HiveRegistry(HiveSet& hives, std::u16string drive = {}) : hives_(hives), drive_(std::move(drive)) {}

  // A hive's file as the offline system names it ("C:\Windows\System32\config\SOFTWARE").
  std::u16string windowsPath(const Hive& hive) const;

  // HKEY_CURRENT_USER (and the profiles' part of HKEY_CLASSES_ROOT) as one profile's
  // hives (an index into HiveSet::profiles), or every profile's (nothing).
  void bindCurrentUser(std::optional<std::size_t> profile);
  // For each unreadable hive that `subkey` of `parent` maps to: "<hive file>: hive
  // unreadable: <reason>".
  std::vector<std::string> problems(os::KeyHandle parent, std::u16string_view subkey);
  // The problems of those hives without their file names ("hive unreadable: <reason>"), one
  // per reason, for the scan's record.
  std::string whyUnavailable(os::KeyHandle parent, std::u16string_view subkey) override;
  // The hives that hold the key (and the value), else those a change would go to: a value
  // set where the key is (SOFTWARE only for a new value of HKEY_CLASSES_ROOT), a key created
  // where it maps to; the unreadable ones among them too.
  std::vector<std::u16string> hivesOf(os::KeyHandle parent, std::u16string_view subkey,
                                      const std::u16string* value) override;

  os::KeyHandle rootKey(os::RootKey root) override;
  os::RegResult openKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access,
                        os::KeyHandle& out) override;
  os::RegResult createKey(os::KeyHandle parent, std::u16string_view subkey, std::uint32_t access, os::KeyHandle& out,
                          bool& created) override;
  os::RegResult closeKey(os::KeyHandle key) override;
  os::RegResult queryInfoKey(os::KeyHandle key, std::uint32_t& subkeys, std::uint32_t& values) override;
  os::RegResult enumValue(os::KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::size_t dataCapacity,
                          os::RegistryEntry& out) override;
  os::RegResult enumKey(os::KeyHandle key, std::uint32_t index, std::size_t nameCapacity, std::u16string& out) override;
  os::RegResult queryValue(os::KeyHandle key, std::u16string_view name, std::size_t capacity, std::uint32_t& type,
                           std::vector<std::uint8_t>& data) override;
  os::RegResult setValue(os::KeyHandle key, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                         std::size_t size) override;
  os::RegResult deleteValue(os::KeyHandle key, std::u16string_view name) override;
  os::RegResult deleteKey(os::KeyHandle parent, std::u16string_view subkey) override;

 private:
  // A logical key: its root and the names below it.
  struct LogicalKey {
    os::RootKey root = os::RootKey::localMachine;
    KeyPath path;
  };
  // One hive's part of a logical key.
  struct Place {
    Hive* hive = nullptr;
    KeyPath path;
  };
  // Where a logical key lives: a level that only lists hives (`listing`), or its places.
  struct Located {
    bool listing = false;
    std::vector<std::u16string> listed;  // what a listing level holds
    std::vector<Place> places;
    bool createInFirst = false;  // a new key goes to the first place only
  };
  // The merged contents of a key, kept while nothing changes.
  struct Contents {
    std::uint64_t generation = 0;
    std::vector<std::u16string> subkeys;
    std::vector<os::RegistryEntry> values;
  };

  std::optional<LogicalKey> logical(os::KeyHandle parent, std::u16string_view subkey);
  Located locate(const LogicalKey& key) const;
  void placeInProfile(const Profile& profile, const KeyPath& path, std::vector<Place>& places) const;
  std::optional<std::u16string> currentControlSet() const;
  // The places whose hive is readable and holds the key.
  static std::vector<Place> present(const Located& located);
  static bool anyReadable(const Located& located);
  std::optional<Contents> contents(os::KeyHandle key);
  // The hives that hold an open key, for an operation on its values; nothing, and the
  // answer in `refused`, for a level that lists hives (`onListing`) or a key no readable
  // hive holds.
  struct Reached {
    Located located;
    std::vector<Place> places;
  };
  std::optional<Reached> reach(os::KeyHandle key, os::RegResult onListing, os::RegResult& refused);
  os::KeyHandle newHandle(LogicalKey key);

  HiveSet& hives_;
  std::u16string drive_;
  std::mutex m_;
  std::optional<std::size_t> boundProfile_;
  std::map<os::KeyHandle, LogicalKey> keys_;
  std::map<os::KeyHandle, Contents> contents_;
  os::KeyHandle nextHandle_ = 0x1000;
  std::uint64_t generation_ = 1;  // moves on with every change
};

}  // namespace purgant::hive
