// What the quarantine will be told of the changes made to hives, so that each can be kept
// and undone: before the first change to a hive, the hive file as it was (to keep whole);
// after each change placed in the file, what changed, naming the hive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/RegistryApi.h"
#include "os/hive/VolumeFiles.h"

namespace purgant::hive {

class Hive;

struct HiveChange {
  enum class Kind { valueSet, valueDeleted, keyCreated, keyDeleted };
  Kind kind = Kind::valueSet;
  std::u16string key;        // below the hive's root, names joined by backslashes
  std::u16string valueName;  // for value changes
  std::optional<os::RegistryEntry> before;  // the value as it was (none: it was not there)
  std::optional<os::RegistryEntry> after;   // the value as it is now (none: deleted)
  std::vector<os::RegistryEntry> values;    // keyDeleted: the key's values as they were (a
                                            // key is deleted only once it has no subkeys)
};

class HiveChangeListener {
 public:
  virtual ~HiveChangeListener() = default;
  // Once per hive and run, before its first change: `original` reads the hive file as it is
  // on the volume now.  False: the hive could not be kept, and the change is not made.
  virtual bool keepOriginal(const Hive& hive, const HiveFile& original) = 0;
  // A change now in the hive file on the volume.
  virtual void changed(const Hive& hive, const HiveChange& change) = 0;
};

}  // namespace purgant::hive
