// Registry primitives of the cleaning: keys and values named by a root name
// ("HKEY_LOCAL_MACHINE"), a subkey path and a value name, and the removal of start-up
// entries that mention a file.  A value or key is recorded in the quarantine (name, type,
// data; a key with its whole subtree) before it is deleted or replaced; a replacement whose
// original cannot be recorded is not made.  Every change asked for goes into the scan's
// record with its outcome ("not applied offline" where the registry answers that it is not
// available: a volume scanned from outside Windows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clean/Quarantine.h"
#include "engine/ScanStatistics.h"
#include "os/Os.h"

namespace purgant {

enum class RegistryResult : int {
  cannotOpen = -1,    // the key could not be opened or closed
  failed = 0,         // the system refused the change
  done = 1,           // changed
  notDone = 2,        // nothing changed: not found, not matching, or refused
  badArguments = 5,   // no such root, or a required name missing
  alreadyExists = 6,  // createKey: the key was there already
};

// One value of a registry listing.
struct RegistryValue {
  std::u16string name;  // up to 259 characters
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;  // up to 520 bytes
  // The name did not fit in the listing's buffer and is left empty (not the default value).
  bool nameOmitted = false;
  // The data did not fit (and the name did): it is left empty, to be read by name.
  bool dataOmitted = false;
};

// The text of REG_SZ data as stored: up to its first NUL, without relying on one being
// there, and ignoring a dangling odd byte.
std::u16string registryText(const std::vector<std::uint8_t>& data);

class Registry {
 public:
  Registry(os::Os& os, Quarantine& quarantine) : os_(os), quarantine_(quarantine) {}

  // A run that only scans (Cleaning::registryStep): every change is looked up as it would be
  // made (the key opened, the value or key read) and recorded as skipped ("scan only")
  // instead of made; nothing is kept, nothing changes.
  void setPreview(bool on) { preview_ = on; }

  std::optional<os::KeyHandle> rootKeyFromName(const std::u16string& rootName);
  // "DWORD" and "BINARY" (any case); REG_SZ for anything else and for none.
  static std::uint32_t valueTypeFromName(const std::u16string* typeName);
  // The values of a key (nothing when it cannot be opened or holds none).
  // `failure`: the registry's answer when the key could not be opened or listed.
  std::optional<std::vector<RegistryValue>> enumerateValues(const std::u16string& rootName,
                                                            const std::u16string& subkey,
                                                            os::RegResult* failure = nullptr);
  // The names of a root's subkeys (nothing when there are none).
  std::optional<std::vector<std::u16string>> enumerateSubkeys(const std::u16string& rootName,
                                                              os::RegResult* failure = nullptr);
  RegistryResult deleteValue(ScanStatistics& statistics, const std::u16string& rootName, const std::u16string& subkey,
                             const std::u16string& valueName);
  RegistryResult deleteKey(ScanStatistics& statistics, const std::u16string& rootName, const std::u16string& subkey);
  RegistryResult createKey(ScanStatistics& statistics, const std::u16string& rootName, const std::u16string& subkey);
  // Adds a value unless one of that name exists; data "DWORD" is a decimal number, "BINARY"
  // hexadecimal text, anything else a string.
  RegistryResult addValue(ScanStatistics& statistics, const std::u16string& rootName, const std::u16string& subkey,
                          const std::u16string* valueName, const std::u16string* dataType, const std::u16string* data);
  // Replaces a value's data when it equals `oldValue` (strings ignoring case, numbers by
  // value) and differs from `newValue`.
  RegistryResult replaceValue(ScanStatistics& statistics, const std::u16string& rootName, const std::u16string* subkey,
                              const std::u16string* valueName, const std::u16string& oldValue,
                              const std::u16string& newValue);
  // Deletes every REG_SZ start-up entry (Run, RunOnce, RunServices... of the machine and of
  // every user profile) whose command contains `text`, ignoring case.
  RegistryResult removeRunEntries(ScanStatistics& statistics, const std::u16string& text);
  // Deletes the REG_SZ values of one key whose data contains `text`, ignoring case (data
  // too long for a listing is read whole: padding a command hides nothing).  False
  // when a deletion failed; a key that cannot be listed is passed over (and recorded as not
  // searched where the registry is not available).
  bool removeEntriesContaining(ScanStatistics& statistics, const std::u16string& rootName,
                               const std::u16string& subkey, const std::u16string& text);

  // A value's whole content; nothing when it cannot be read (`missing` set when there is
  // no such value).
  std::optional<RegistryValueRecord> readValue(os::KeyHandle key, const std::u16string& name, bool* missing = nullptr);
  // A key with every value and subkey below it; nothing when it cannot be opened or read
  // (`missing` set when there is no such key).
  std::optional<RegistryKeyRecord> readTree(os::KeyHandle parent, const std::u16string& subkey,
                                            bool* missing = nullptr);

 private:
  // The name of the value `name` of `key`, and of the key `subkey` below `root`, as the
  // registry spells it (it ignores case and keeps it), for the journal: a restore gives each
  // back under its own name.  `name` or the last name of `subkey` where it cannot be listed.
  std::u16string valueSpelling(os::KeyHandle key, const std::u16string& name);
  std::u16string keySpelling(os::KeyHandle root, const std::u16string& subkey);
  // `hives`: where the step was taken, found before a deletion (afterwards the key or value
  // is gone); without it the registry is asked when the step is recorded.
  void addStep(ScanStatistics& statistics, ActionItem action, const std::u16string& root, const std::u16string& key,
               const std::vector<std::u16string>* hives = nullptr);
  void recordStep(ScanStatistics& statistics, ActionKind kind, ActionOutcome outcome, const std::u16string& root,
                  const std::u16string& key, const std::u16string* value = nullptr,
                  const std::vector<std::u16string>* hives = nullptr);
  // The hive files of an offline Windows that hold `key` of `root` (and its value `value`).
  std::vector<std::u16string> hivesOf(const std::u16string& root, const std::u16string& key,
                                      const std::u16string* value);
  void recordSearchNotApplied(ScanStatistics& statistics, os::RegResult answer, const std::u16string& root,
                              const std::u16string& key, const std::u16string& text);

  // In a preview, records the step that would be made as skipped ("scan only"), and answers
  // as if it had been made.
  RegistryResult skipStep(ScanStatistics& statistics, ActionKind kind, const std::u16string& root,
                          const std::u16string& key, const std::u16string* value = nullptr);

  os::Os& os_;
  Quarantine& quarantine_;
  bool preview_ = false;
};

}  // namespace purgant
